/* SPDX-License-Identifier: MIT */
// Small fixtures shared by the tests: temporary folders, BMP files built in
// memory, and capture of a file descriptor's output.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace bmpbinary_test {

using Bytes = std::vector<std::uint8_t>;

struct Rgb {
    std::uint8_t red;
    std::uint8_t green;
    std::uint8_t blue;
};

// A fresh folder, removed with its contents when the object goes.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string File(const std::string& name) const { return path_ + "/" + name; }
    // Names of the entries in the folder, sorted.
    std::vector<std::string> Entries() const;

  private:
    std::string path_;
};

// The 24-bit pixels (blue, green, red) of the colours first to first +
// count - 1 into the start of pixels, each colour's low byte its blue: a
// run of the 2^24 colours for the tests that check every one.
void FillColourRun(std::uint32_t first, std::uint32_t count, Bytes* pixels);

// The 54 header bytes of a bottom-up 24-bit BMP of the given size.
Bytes MakeHeaders(std::int32_t width, std::int32_t height);
// A whole 24-bit BMP whose pixel (x, y) in file order is colour(x, y).
Bytes MakeBMP(std::int32_t width, std::int32_t height,
              const std::function<Rgb(int x, int y)>& colour);

// Paths given as std::filesystem::path so that wide names work on Windows.
void WriteFile(const std::filesystem::path& path, const Bytes& bytes);
Bytes ReadFile(const std::filesystem::path& path);
bool FileExists(const std::filesystem::path& path);

void PutLE32(Bytes& bytes, std::size_t offset, std::uint32_t value);

// Collects what is written to file descriptor fd (1 or 2) while it lives.
class CaptureFd {
  public:
    explicit CaptureFd(int fd);
    ~CaptureFd();
    CaptureFd(const CaptureFd&) = delete;
    CaptureFd& operator=(const CaptureFd&) = delete;
    // Stops capturing and returns what was written.
    std::string Finish();

  private:
    int fd_;
    int saved_ = -1;
    std::string file_;
};

// A new file for reading and writing, removed when closed (tmpfile). Wine's
// tmpfile hands two processes started at once the same file.
std::FILE* OpenScratchFile();

// Text as a POSIX system writes it: CR LF line ends become LF on Windows.
std::string ToUnixLineEnds(std::string text);
// The lines of text without their line breaks; a last line without one counts.
std::vector<std::string> Lines(const std::string& text);

// True when file permissions do not stop this process.
bool RunningAsRoot();

#if !defined(_WIN32)
// Runs body in a child process, as user and group when this process is root
// (as itself otherwise, unless asThatUserOnly), and returns what body
// returned, or INT32_MIN when the child could not be made or give up its
// privileges. The child's standard output and error go to /dev/null.
std::int32_t RunInChild(const std::function<std::int32_t()>& body, unsigned user, unsigned group,
                        bool asThatUserOnly);
#endif

// A file the build names for the tests, such as the module: given as it
// stands, or on Windows by its name, found in the test program's folder.
std::string FileBesideTest(const std::string& path);

// A shared library loaded by path as a host loads it: dlopen or LoadLibrary.
// On failure returns null and sets *error.
void* LoadModule(const std::string& path, std::string* error);
void* FindSymbol(void* module, const char* name);
void UnloadModule(void* module);

} // namespace bmpbinary_test
