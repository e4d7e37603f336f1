#include "module/narrow_path.h"

#include <climits>
#include <cstring>
#include <cwchar>

namespace bmpbinary {

namespace {

// Every character takes at least one byte, so a longer wide string cannot
// fit; checking first keeps the scratch buffer a fixed size.
constexpr std::size_t kMaxWideLength = kPathBufferSize - 1;

// Appends the encoding of one wide character (or '?') at out; returns the
// number of bytes written.
std::size_t EncodeCharacter(wchar_t c, char* out, std::mbstate_t* state) {
    const std::size_t n = std::wcrtomb(out, c, state);
    if (n == static_cast<std::size_t>(-1)) {
        *state = std::mbstate_t{};
        *out = '?';
        return 1;
    }
    return n;
}

} // namespace

PathStatus ConvertToNarrowPath(const wchar_t* wide, NarrowPath* narrow) {
    narrow->text[0] = '\0';
    if (wide == nullptr) {
        return PathStatus::kNull;
    }
    const std::size_t length = std::wcslen(wide);
    if (length > kMaxWideLength) {
        return PathStatus::kTooLong;
    }
    // Room for the locale's longest character for each wide character, plus
    // the terminator and any shift sequence before it.
    char scratch[(kMaxWideLength + 2) * MB_LEN_MAX];
    std::mbstate_t state{};
    std::size_t used = 0;
    for (std::size_t i = 0; i <= length; ++i) {
        used += EncodeCharacter(wide[i], scratch + used, &state);
    }
    // used counts the terminator, which wcrtomb wrote last.
    if (used > kPathBufferSize) {
        return PathStatus::kTooLong;
    }
    std::memcpy(narrow->text, scratch, used);
    return PathStatus::kOk;
}

} // namespace bmpbinary
