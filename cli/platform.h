// The operating-system calls the host makes beyond the C and C++ libraries
// (loading the module aside, which module_loader does): the standard
// descriptors, terminals, the processor count, the report file, and
// descriptor juggling for batches. A port replaces only this file's
// implementation.
#pragma once

#include <cstddef>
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

// Each returns -1 (or false) on failure with errno set.
int DuplicateDescriptor(int fd);
// Makes target refer to what source refers to.
bool ReplaceDescriptor(int source, int target);
bool OpenPipe(int* readEnd, int* writeEnd);
// A descriptor that discards what is written to it.
int OpenNullDevice();
void CloseDescriptor(int fd);

// Bytes read (0 at end of input), or -1 on error; retries when interrupted.
long ReadDescriptor(int fd, char* buffer, std::size_t size);
// Writes all of data; retries when interrupted.
bool WriteDescriptor(int fd, const char* data, std::size_t size);

} // namespace bmpbinary_cli
