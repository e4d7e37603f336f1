// SPDX-License-Identifier: MIT
#include "io/narrow_path.h"

#include <gtest/gtest.h>

#include <clocale>
#include <string>

#if defined(_WIN32)
#include <windows.h>
#endif

namespace bmpbinary {
namespace {

// Runs a conversion under a locale, restoring the previous one.
class UnderLocale {
  public:
    explicit UnderLocale(const char* name) {
        const char* current = std::setlocale(LC_ALL, nullptr);
        saved_ = current != nullptr ? current : "C";
        ok_ = std::setlocale(LC_ALL, name) != nullptr;
    }
    ~UnderLocale() { std::setlocale(LC_ALL, saved_.c_str()); }
    bool ok() const { return ok_; }

  private:
    std::string saved_;
    bool ok_ = false;
};

#if defined(_WIN32)

// The ANSI code page decides there, whatever the C library's locale says,
// and the system's own replacement character stands for what it lacks.
TEST(NarrowPath, AnsiCodePageWithTheSystemReplacement) {
    if (GetACP() != 1252) {
        GTEST_SKIP() << "expects code page 1252, not " << GetACP();
    }
    UnderLocale c("C");
    NarrowPath p;
    ASSERT_EQ(ConvertToNarrowPath(L"a\u00e9b\u5199.bmp", &p), PathStatus::kOk);
    EXPECT_STREQ(p.text, "a\xe9"
                         "b?.bmp");
}

// The limit is on the ANSI form's bytes, not on UTF-16 units.
TEST(NarrowPath, LimitCountsAnsiBytesNotUtf16Units) {
    NarrowPath p;
    std::wstring pairs;
    for (int i = 0; i < 150; ++i) {
        pairs += L"\U0001F600"; // one character, two units
    }
    const PathStatus status = ConvertToNarrowPath(pairs.c_str(), &p);
    const int bytes =
        WideCharToMultiByte(CP_ACP, 0, pairs.c_str(), -1, nullptr, 0, nullptr, nullptr);
    // Code pages differ on whether a pair becomes one '?' or two; either way
    // the length check must not refuse what fits.
    EXPECT_EQ(status, bytes <= 200 ? PathStatus::kOk : PathStatus::kTooLong) << bytes;
}

#else

TEST(NarrowPath, Utf8NeedsMoreThanTwoBytesPerCharacter) {
    UnderLocale utf8("C.UTF-8");
    if (!utf8.ok()) {
        GTEST_SKIP() << "no C.UTF-8 locale";
    }
    NarrowPath p;
    // Three bytes each in UTF-8: (n + 1) x 2 bytes would not hold them.
    ASSERT_EQ(ConvertToNarrowPath(L"\u5199\u771f\u5199\u771f.bmp", &p), PathStatus::kOk);
    EXPECT_STREQ(p.text, "\xe5\x86\x99\xe7\x9c\x9f\xe5\x86\x99\xe7\x9c\x9f.bmp");
    // 66 characters of 3 bytes and one ASCII byte: exactly 199 bytes.
    std::wstring fits(66, L'\u00e9' + 0x800);
    fits.push_back(L'x');
    ASSERT_EQ(ConvertToNarrowPath(fits.c_str(), &p), PathStatus::kOk);
    EXPECT_EQ(std::string(p.text).size(), 199u);
    std::wstring over = fits;
    over.push_back(L'y');
    EXPECT_EQ(ConvertToNarrowPath(over.c_str(), &p), PathStatus::kTooLong);
}

// Values past U+10FFFF are no characters; the C library's UTF-8 encoder
// would still write them (F4 90 80 80 for 0x110000, six bytes for
// 0x7FFFFFFF), and a negative wchar_t is as large once unsigned.
TEST(NarrowPath, ValuesBeyondUnicodeBecomeQuestionMarks) {
    UnderLocale utf8("C.UTF-8");
    if (!utf8.ok()) {
        GTEST_SKIP() << "no C.UTF-8 locale";
    }
    const wchar_t beyond[] = {L'a',
                              static_cast<wchar_t>(0x110000),
                              L'b',
                              static_cast<wchar_t>(0x7FFFFFFF),
                              static_cast<wchar_t>(-1),
                              static_cast<wchar_t>(0x10FFFF),
                              L'\0'};
    NarrowPath p;
    ASSERT_EQ(ConvertToNarrowPath(beyond, &p), PathStatus::kOk);
    EXPECT_STREQ(p.text, "a?b??\xf4\x8f\xbf\xbf");
}

TEST(NarrowPath, UnencodableCharactersBecomeQuestionMarks) {
    UnderLocale c("C");
    ASSERT_TRUE(c.ok());
    NarrowPath p;
    ASSERT_EQ(ConvertToNarrowPath(L"a\u00e9b\u5199.bmp", &p), PathStatus::kOk);
    EXPECT_STREQ(p.text, "a?b?.bmp");
}

#endif // _WIN32

TEST(NarrowPath, LengthLimitsAndEmptyAndNull) {
    NarrowPath p;
    EXPECT_EQ(ConvertToNarrowPath(std::wstring(199, L'a').c_str(), &p), PathStatus::kOk);
    EXPECT_EQ(std::string(p.text), std::string(199, 'a'));
    EXPECT_EQ(ConvertToNarrowPath(std::wstring(200, L'a').c_str(), &p), PathStatus::kTooLong);
    // Still named in messages, by its beginning.
    EXPECT_EQ(std::string(p.text), std::string(48, 'a') + "...");
    EXPECT_EQ(ConvertToNarrowPath(std::wstring(100000, L'a').c_str(), &p), PathStatus::kTooLong);
    EXPECT_EQ(ConvertToNarrowPath(L"", &p), PathStatus::kOk);
    EXPECT_STREQ(p.text, "");
    EXPECT_EQ(ConvertToNarrowPath(nullptr, &p), PathStatus::kNull);
    EXPECT_STREQ(p.text, "");
}

} // namespace
} // namespace bmpbinary
