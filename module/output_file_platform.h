/* SPDX-License-Identifier: MIT */
// The system calls the output file is made of. module/output_file.cpp holds
// the sequence (temporary sibling, then rename) and the POSIX calls;
// module/output_file_win32.cpp holds the Windows ones.
#pragma once

#include <cstdio>

#include "module/output_file.h"

namespace bmpbinary::output_platform {

struct Target {
    NativeString path;    // the file to replace, links resolved where there are any
    bool exists = false;  // false: it is created
    bool regular = false; // replaced through a temporary sibling; else written directly
    // An existing file's permission bits and owner, which carry over (POSIX).
    unsigned permissions = 0;
    unsigned owner = 0;
    unsigned group = 0;
};

// Finds the file that path names and refuses what must not be replaced: a
// folder, or an existing file that could not be opened for writing. On
// failure sets *error (an errno value).
bool ExamineTarget(const NativeChar* path, Target* target, int* error);

// The folder holding path, as messages name it; the start of a sibling's
// name: the folder and its separator.
NativeString DirectoryOf(const NativeString& path);
NativeString SiblingPrefix(const NativeString& path);
NativeString BaseNameOf(const NativeString& path);

unsigned long CurrentProcessId();

// Creates name, which must not exist, for writing only, and returns its
// descriptor, or -1 with errno set (EEXIST when the name is taken).
int CreateExclusive(const NativeString& name, const Target& target);
// A stream over the descriptor, or null with errno set (the descriptor is
// then closed).
std::FILE* StreamOfDescriptor(int fd);

// Puts the finished file in place of the target in one step. On failure
// sets *error and leaves both files as they were.
bool ReplaceTarget(const NativeString& finished, const NativeString& target, int* error);
void RemoveFile(const NativeString& path);

} // namespace bmpbinary::output_platform
