// SPDX-License-Identifier: MIT
// Fuzzes the whole exported call: the bytes become an input file in a private
// folder, converted to a file beside it and, in place, onto itself. Beyond
// what the sanitizers catch, each call must refuse what the header parser
// refuses and nothing else, write a file of the size the layout implies that
// starts with the input's header bytes, and leave no other file behind.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "bmpbinary.h"
#include "format/bmp_layout.h"

namespace {

// Declared images larger than this are not converted: writing gigabytes of
// white rows finds nothing new and stalls the search. The tests convert the
// largest ones.
constexpr std::uint64_t kLargestConverted = 256u << 10;

std::string gDir;
int gReportFd = 2;
std::wstring gInput;
std::wstring gOutput;

std::wstring Wide(const std::string& s) {
    return std::wstring(s.begin(), s.end());
}

void Check(bool ok, const char* what) {
    if (!ok) {
        dprintf(gReportFd, "call_fuzzer: %s\n", what);
        std::abort();
    }
}

void RemoveFolder() {
    unlink((gDir + "/in.bmp").c_str());
    unlink((gDir + "/out.bmp").c_str());
    rmdir(gDir.c_str());
}

// What the headers say, as the module decides it; nullopt when refused.
bool LayoutOf(const std::uint8_t* data, std::size_t size, bmpbinary::BMPLayout* layout,
              bool* tooLarge) {
    char reason[160];
    const bmpbinary::LayoutStatus s =
        bmpbinary::ParseLayout(data, size, true, layout, reason, sizeof reason);
    *tooLarge = s == bmpbinary::LayoutStatus::kTooLarge;
    return s == bmpbinary::LayoutStatus::kOk;
}

std::uint64_t SizeOf(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : UINT64_MAX;
}

bool StartsWith(const std::string& path, const std::uint8_t* headers, std::size_t size) {
    std::uint8_t got[bmpbinary::kLongestHeaders];
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        return false;
    }
    const bool ok = std::fread(got, 1, size, f) == size && std::memcmp(got, headers, size) == 0;
    std::fclose(f);
    return ok;
}

int CountEntries() {
    DIR* d = opendir(gDir.c_str());
    int n = 0;
    for (dirent* e; (e = readdir(d)) != nullptr;) {
        n += std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0;
    }
    closedir(d);
    return n;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char pattern[] = "/tmp/bmpbinary-fuzz-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        std::perror("mkdtemp");
        std::exit(1);
    }
    gDir = pattern;
    gInput = Wide(gDir + "/in.bmp");
    gOutput = Wide(gDir + "/out.bmp");
    std::atexit(RemoveFolder);
    // Run with -close_fd_mask=3: the module's messages would bury the
    // fuzzer's own. This runs before libFuzzer closes standard error, so the
    // harness keeps a way to say why it stops.
    gReportFd = dup(2);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    close(null);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    bmpbinary::BMPLayout layout{};
    bool tooLarge = false;
    const bool accepted = LayoutOf(data, size, &layout, &tooLarge);
    const std::uint64_t outputSize = accepted ? bmpbinary::OutputSizeOf(layout, size) : 0;
    if (outputSize > kLargestConverted) {
        return -1; // keep it out of the corpus
    }
    const std::string in = gDir + "/in.bmp";
    const std::string out = gDir + "/out.bmp";
    std::FILE* f = std::fopen(in.c_str(), "wb");
    Check(f != nullptr && std::fwrite(data, 1, size, f) == size && std::fclose(f) == 0,
          "cannot write the input file");
    unlink(out.c_str());
    const std::int32_t threshold = size > 0 ? data[size - 1] : 128;

    const std::int32_t r = BMPBinary(gInput.c_str(), gOutput.c_str(), threshold);
    if (!accepted) {
        Check(r ==
                  (tooLarge ? BMPBINARY_ERROR_IMAGE_TOO_LARGE : BMPBINARY_ERROR_UNSUPPORTED_FORMAT),
              "a refused header was not refused");
        Check(SizeOf(out) == UINT64_MAX, "a refused call wrote its output");
        Check(SizeOf(in) == size, "a refused call changed its input");
        Check(CountEntries() == 1, "a refused call left a file behind");
        return 0;
    }
    Check(r == BMPBINARY_OK, "a call failed");
    Check(SizeOf(out) == outputSize, "the output has the wrong size");
    Check(StartsWith(out, data, static_cast<std::size_t>(layout.headersEnd)),
          "the output's headers differ from the input's");
    Check(CountEntries() == 2, "a call left a file behind");

    // In place: the input is replaced by the same result.
    Check(BMPBinary(gInput.c_str(), gInput.c_str(), threshold) == BMPBINARY_OK,
          "an in-place call failed");
    Check(SizeOf(in) == SizeOf(out), "the in-place output differs in size");
    Check(CountEntries() == 2, "an in-place call left a file behind");
    return 0;
}
