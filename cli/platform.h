/* SPDX-License-Identifier: MIT */
// The operating-system calls the host makes beyond the C and C++ libraries
// (loading the module and catching signals aside, which module_loader and
// interruption do): the standard descriptors, terminals, the processor
// count and the report file. A port replaces only this file's
// implementation.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

namespace bmpbinary_cli {

inline constexpr int kStdinDescriptor = 0;
inline constexpr int kStdoutDescriptor = 1;
inline constexpr int kStderrDescriptor = 2;

// Opens a placeholder on each of descriptors 0-2 that is closed, so that the
// first file the host opens cannot take the place of standard output or
// standard error. The placeholder fails every use, as the closed descriptor
// would have: the null device for writing on descriptor 0, a folder for
// reading on 1 and 2 (which /dev/stdout, opened for writing, refuses too).
// Called first thing.
void OpenClosedStandardDescriptors();

// Whether path names one of those placeholders (as /dev/stdout does once
// standard output was closed): it is no folder of the user's, though the
// placeholder is one.
bool IsStandardPlaceholder(const char* path);

bool IsTerminal(int fd);

// The width of the terminal on fd in columns, or 0 when unknown.
unsigned TerminalColumns(int fd);

// Processors this process may run on; at least 1.
unsigned CountProcessors();

// A file that lines are appended to, each with one write, so that processes
// sharing it never break into each other's lines. -1 on failure with errno
// set.
int OpenForAppending(const std::string& path);
// Writes data with one call; false (errno set) if it did not all go. A
// short write (a full disk) is undone, so that the file never ends in part
// of data; *cut is set when that was not possible.
bool WriteInOnePiece(int fd, const char* data, std::size_t size, bool* cut);
// Whether the file on fd is not empty and its last byte is not a line break
// (false when that cannot be known).
bool EndsMidLine(int fd);
// Takes an advisory lock on the file on fd that every bmpbinary process
// appending to it takes, so that none of them sees another's line half
// written. Waits about two seconds at most, because anyone who can open the
// file can hold its lock for ever; false when it was not taken (held too
// long, or not supported here, as over some network file systems).
bool LockForAppending(int fd);
// Whether LockForAppending is worth trying on fd at all: a regular file,
// on a system whose appends another reader can see half done.
bool CanLockForAppending(int fd);
void UnlockAfterAppending(int fd);

// Raises the soft limit on open descriptors to the hard one; returns the
// limit then in force, or 0 when there is none to heed.
std::size_t RaiseDescriptorLimit();
// The lowest descriptor number that is free: about how many are in use.
std::size_t LowestFreeDescriptor();

// All of standard input, read in binary. False on a read error (errno set).
bool ReadStandardInput(std::string* contents);

// A path that opens standard input, for the module's file door (POSIX
// systems only: Windows has none).
std::string StandardInputPath();
// Standard input as a stream of bytes (binary mode on Windows).
std::FILE* OpenStandardInputBinary();
// Whether output is "-" or names the file standard output is open on
// (/dev/stdout, or the very file it was redirected to).
bool IsStandardOutput(const std::string& output);

// Standard output ready for a picture's bytes (binary mode on Windows).
void PrepareStandardOutputBinary();

// close, or _close on Windows, for a descriptor the command opened itself.
void CloseFileDescriptor(int fd);

// Bytes read (0 at end of input), or -1 on error; retries when interrupted.
long ReadDescriptor(int fd, char* buffer, std::size_t size);
// Writes all of data; retries when interrupted, unless cancel is set (then
// false with errno EINTR).
bool WriteDescriptor(int fd, const char* data, std::size_t size,
                     const volatile int* cancel = nullptr);

} // namespace bmpbinary_cli
