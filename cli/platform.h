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

// Opens the null device on each of descriptors 0-2 that is closed, so that
// the first file the host opens cannot take the place of standard output or
// standard error. Called first thing.
void OpenClosedStandardDescriptors();

bool IsTerminal(int fd);

// The width of the terminal on fd in columns, or 0 when unknown.
unsigned TerminalColumns(int fd);

// Processors this process may run on; at least 1.
unsigned CountProcessors();

// A file that lines are appended to, each with one write, so that processes
// sharing it never break into each other's lines. -1 on failure with errno
// set.
int OpenForAppending(const std::string& path);
// Writes data with one call; false (errno set) if it did not all go.
bool WriteInOnePiece(int fd, const char* data, std::size_t size);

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

void CloseDescriptor(int fd);

// Bytes read (0 at end of input), or -1 on error; retries when interrupted.
long ReadDescriptor(int fd, char* buffer, std::size_t size);
// Writes all of data; retries when interrupted.
bool WriteDescriptor(int fd, const char* data, std::size_t size);

} // namespace bmpbinary_cli
