/* SPDX-License-Identifier: MIT */
// What the output-safety tests share: the names they use, the pictures and
// files they write, the whole life of an output file, and the module loaded
// as a host loads it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#if !defined(_WIN32)
#include <fcntl.h>
#include <unistd.h>
#endif

#include "bmpbinary.h"
#include "io/output_file.h"
#include "module_handle.h"
#include "pixels/gray_value.h"
#include "test_support.h"
#if !defined(_WIN32)
#include "fault_injection.h"
#endif

namespace bmpbinary_safety_test {

using bmpbinary::NativeString;
using bmpbinary::OutputError;
using bmpbinary::OutputFile;
using bmpbinary_test::Bytes;
using bmpbinary_test::CaptureFd;
using bmpbinary_test::FileExists;
using bmpbinary_test::MakeBMP;
using bmpbinary_test::MakeHeaders;
using bmpbinary_test::ReadFile;
using bmpbinary_test::Rgb;
using bmpbinary_test::TempDir;
using bmpbinary_test::WriteFile;
#if !defined(_WIN32)
using bmpbinary_test::kTemporaryKinds;
using bmpbinary_test::TemporaryKind;
using bmpbinary_test::UsingTemporaryKind;
#endif

// Tests write kOld first and kNew over it, then compare whole contents to tell an untouched output
// from a replaced one. WriteWhole drives the output functions directly, while
// OutputSafetyModule::Run makes a whole call of the loaded module on an input built by Picture.
// Expected recomputes that call's result from the same Colour, so the picture and the check must
// change together.
inline const Bytes kOld = {'o', 'l', 'd'};

inline const Bytes kNew = {'n', 'e', 'w', ' ', 'c', 'o', 'n', 't', 'e', 'n', 't'};

inline NativeString Native(const std::string& path) {
    return std::filesystem::path(path).native();
}

// The casts wrap modulo 256, so any coordinates give a defined colour: x = 100, y = 0 makes the
// first channel 500 - 256 = 244.
inline Rgb Colour(int x, int y) {
    return Rgb{static_cast<std::uint8_t>(x * 5 + y), static_cast<std::uint8_t>(x * 11),
               static_cast<std::uint8_t>(255 - y * 7)};
}

inline Bytes Picture(int width, int height) {
    return MakeBMP(width, height, Colour);
}

struct Written {
    bool opened = false;
    bool committed = false;
    // Set by the open or the commit that failed; a failed write is reported through EXPECT_TRUE
    // instead.
    OutputError error;
};

// Opens path, writes bytes and commits: the whole life of an output file.
inline Written WriteWhole(const std::string& path, const Bytes& bytes, unsigned flags = 0) {
    Written w;
    OutputFile file;
    w.opened = bmpbinary::OpenOutputFile(Native(path).c_str(), flags, &file, &w.error);
    if (!w.opened) {
        return w;
    }
    int error = 0;
    // EXPECT_TRUE, since ASSERT_TRUE returns no value and cannot be used in a function that
    // returns Written.
    EXPECT_TRUE(bmpbinary::WriteOutputFile(&file, bytes.data(), bytes.size(), &error)) << error;
    w.committed = bmpbinary::CommitOutputFile(&file, &w.error);
    return w;
}

class OutputSafetyModule : public bmpbinary_test::LoadedModuleTest {
  protected:
    struct Outcome {
        int32_t result;
        std::string out;
        std::string err;
    };
    static Outcome Run(const std::wstring& input, const std::wstring& output) {
        CaptureFd err(2);
        CaptureFd out(1);
        // Tests that compare the output with Expected must pass it this same threshold, 100.
        const int32_t result = convert_(input.c_str(), output.c_str(), 100);
        std::string o = out.Finish();
        return Outcome{result, o, err.Finish()};
    }

    // GoogleTest builds a new fixture object for each test, so no two tests share this folder.
    TempDir dir_;
};

#if !defined(_WIN32)

// Names of the entries of a folder, sorted.
inline std::vector<std::string> EntriesOf(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    // directory_iterator gives entries in no specified order, and callers compare with a fixed
    // list.
    std::sort(names.begin(), names.end());
    return names;
}

// Widens byte by byte without decoding, so it suits ASCII paths only.
inline std::wstring Wide(const std::string& s) {
    return std::wstring(s.begin(), s.end());
}

// What the module writes for Picture at a threshold.
inline Bytes Expected(int width, int height, int threshold) {
    Bytes expected = MakeHeaders(width, height);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const Rgb c = Colour(x, y);
            // A gray equal to the threshold becomes 255.
            const std::uint8_t v =
                bmpbinary::ComputeGray(c.blue, c.green, c.red) >= threshold ? 255 : 0;
            expected.insert(expected.end(), {v, v, v});
        }
        // Pads each row to a multiple of 4 bytes with 255, not 0. As 3 * width + width % 4 is such
        // a multiple, width 5 gives 15 + 1 = 16 and width 3 gives 9 + 3 = 12.
        expected.insert(expected.end(), static_cast<std::size_t>(width % 4), 255);
    }
    return expected;
}

// A kernel setting under /proc/sys, restored when the object goes.
class KernelSetting {
  public:
    explicit KernelSetting(std::string path) : path_(std::move(path)) { saved_ = Read(); }
    ~KernelSetting() {
        if (changed_) {
            Write(saved_);
        }
    }
    // A copy would write the saved value back a second time.
    KernelSetting(const KernelSetting&) = delete;
    KernelSetting& operator=(const KernelSetting&) = delete;

    // True when the setting has the value, set here if need be.
    bool Ensure(const std::string& value) {
        if (saved_ == value) {
            return true;
        }
        // Reads the value back, as a write that succeeds does not prove that the setting took it.
        changed_ = Write(value) && Read() == value;
        return changed_;
    }

  private:
    std::string Read() const {
        char buffer[64] = {};
        const int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            return {};
        }
        const ssize_t n = read(fd, buffer, sizeof buffer - 1);
        close(fd);
        // A failed read returns -1, which must not become a huge length; it gives an empty string
        // instead.
        std::string value(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
        // The kernel ends the value with a newline, so "1\n" must become "1" to match what Ensure
        // is given.
        while (!value.empty() && value.back() == '\n') {
            value.pop_back();
        }
        return value;
    }
    bool Write(const std::string& value) const {
        const int fd = open(path_.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) {
            return false;
        }
        // The value goes in one write, and a short count is a failure.
        const bool ok = write(fd, value.data(), value.size()) == static_cast<ssize_t>(value.size());
        close(fd);
        return ok;
    }

    std::string path_;
    std::string saved_;
    // Stays false when the setting already had the value, so the destructor then writes nothing.
    bool changed_ = false;
};

#endif // !_WIN32

} // namespace bmpbinary_safety_test
