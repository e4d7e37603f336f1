/* SPDX-License-Identifier: MIT */
// The operating-system calls the host makes beyond the C and C++ libraries
// (loading the module aside, which module_loader does): terminal detection,
// the processor count, and descriptor juggling for batches. A port replaces
// only this file's implementation.
#pragma once

#include <cstddef>

namespace bmpbinary_cli {

inline constexpr int kStdoutDescriptor = 1;
inline constexpr int kStderrDescriptor = 2;

bool IsTerminal(int fd);

// Processors this process may run on; at least 1.
unsigned CountProcessors();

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
