// SPDX-License-Identifier: MIT
#include "test_support.h"

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include <fcntl.h>
#if defined(_WIN32)
#include <io.h>
#include <process.h>
#include <sys/stat.h>
#include <windows.h>
#else
#include <dlfcn.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace bmpbinary_test {

#if defined(_WIN32)

namespace {

// A name that no other test process running at the same time picks.
std::string UniqueName(const char* stem) {
    // The process id tells apart processes that run at once, and the counter tells apart names
    // made by one process within the same clock tick.
    static std::atomic<unsigned> counter{0};
    return std::string(stem) + std::to_string(_getpid()) + "-" + std::to_string(GetTickCount()) +
           "-" + std::to_string(++counter);
}

} // namespace

TempDir::TempDir() {
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::filesystem::path candidate =
            std::filesystem::temp_directory_path() / UniqueName("bmpbinary-test-");
        // A false result means the folder was already there, so the loop tries the next name;
        // taking it over would mix two tests' files. Other failures throw from this call.
        if (std::filesystem::create_directory(candidate)) {
            path_ = candidate.string();
            return;
        }
    }
    throw std::runtime_error("cannot create a temporary folder");
}

#else

TempDir::TempDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "bmpbinary-test-XXXXXX").string();
    // mkdtemp replaces the six X in place, so the pattern must be writable and holds the real path
    // afterwards.
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = pattern;
}

#endif

TempDir::~TempDir() {
    std::error_code ignored;
    // Tests may leave read-only folders behind; make them removable first.
    for (auto& entry : std::filesystem::recursive_directory_iterator(path_, ignored)) {
        // An entry is visited before the iterator steps into it, so a folder gets its owner's
        // rights back in time for its contents to be listed.
        if (entry.is_directory(ignored)) {
            std::filesystem::permissions(entry.path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ignored);
        }
    }
    std::filesystem::remove_all(path_, ignored);
}

std::vector<std::string> TempDir::Entries() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(path_)) {
        names.push_back(entry.path().filename().string());
    }
    // The directory iterator gives names in no particular order; sorted, they can be compared with
    // a fixed list.
    std::sort(names.begin(), names.end());
    return names;
}

// Overwrites four bytes that must already exist, lowest byte first: 2835 = 0x0B13 is stored as 13
// 0B 00 00.
void PutLE32(Bytes& bytes, std::size_t offset, std::uint32_t value) {
    for (std::size_t i = 0; i < 4; ++i) {
        bytes[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

namespace {
void PutLE16(Bytes& bytes, std::size_t offset, std::uint16_t value) {
    bytes[offset] = static_cast<std::uint8_t>(value);
    bytes[offset + 1] = static_cast<std::uint8_t>(value >> 8);
}
} // namespace

// Pixel i gets the low 24 bits of first + i, lowest byte first, so 255 gives FF 00 00 and 256
// gives 00 01 00. The buffer must already hold 3 * count bytes.
void FillColourRun(std::uint32_t first, std::uint32_t count, Bytes* pixels) {
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint32_t colour = first + i;
        (*pixels)[3 * std::size_t{i}] = static_cast<std::uint8_t>(colour);
        (*pixels)[3 * std::size_t{i} + 1] = static_cast<std::uint8_t>(colour >> 8);
        (*pixels)[3 * std::size_t{i} + 2] = static_cast<std::uint8_t>(colour >> 16);
    }
}

Bytes MakeHeaders(std::int32_t width, std::int32_t height) {
    // 14 bytes of file header and 40 of info header; fields not set below stay zero.
    Bytes h(54, 0);
    const auto w = static_cast<std::uint32_t>(width);
    // Adding w % 4 pads a row to a multiple of four, since 3w + w % 4 and 4w leave the same
    // remainder: width 5 gives 15 + 1 = 16, width 6 gives 18 + 2 = 20. A width or height of zero
    // or less counts as no pixel data, but is still written to the header as given.
    const std::uint32_t rowBytes = width > 0 ? 3u * w + w % 4 : 0;
    const std::uint32_t dataBytes = height > 0 ? rowBytes * static_cast<std::uint32_t>(height) : 0;
    h[0] = 'B';
    h[1] = 'M';
    PutLE32(h, 2, 54 + dataBytes);
    PutLE32(h, 10, 54);
    PutLE32(h, 14, 40);
    PutLE32(h, 18, static_cast<std::uint32_t>(width));
    PutLE32(h, 22, static_cast<std::uint32_t>(height));
    PutLE16(h, 26, 1);
    PutLE16(h, 28, 24);
    PutLE32(h, 34, dataBytes);
    PutLE32(h, 38, 2835);
    PutLE32(h, 42, 2835);
    return h;
}

// Asks for each colour in file order, so y = 0 is the row stored first, which is the bottom one
// under a positive height. If either side is zero or less, the result is the headers alone.
Bytes MakeBMP(std::int32_t width, std::int32_t height,
              const std::function<Rgb(int x, int y)>& colour) {
    Bytes bmp = MakeHeaders(width, height);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const Rgb c = colour(x, y);
            bmp.push_back(c.blue);
            bmp.push_back(c.green);
            bmp.push_back(c.red);
        }
        // Padding bytes in the input are arbitrary; the output's are 255.
        for (int p = 0; p < width % 4; ++p) {
            bmp.push_back(0xA5);
        }
    }
    return bmp;
}

void WriteFile(const std::filesystem::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    if (!out) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

Bytes ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + path.string());
    }
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Looks at a link itself and not at its target, so a dangling symbolic link counts as existing. A
// path that cannot be examined counts as absent.
bool FileExists(const std::filesystem::path& path) {
    std::error_code ignored;
    return std::filesystem::exists(std::filesystem::symlink_status(path, ignored));
}

#if defined(_WIN32)

CaptureFd::CaptureFd(int fd) : fd_(fd) {
    file_ = (std::filesystem::temp_directory_path() / UniqueName("bmpbinary-capture-")).string();
    const int target =
        _open(file_.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
    if (target < 0) {
        throw std::runtime_error("cannot create " + file_);
    }
    // Text still buffered belongs to the old destination and must leave before the descriptor is
    // switched.
    std::fflush(nullptr);
    saved_ = _dup(fd_);
    _dup2(target, fd_);
    _close(target);
}

#else

CaptureFd::CaptureFd(int fd) : fd_(fd) {
    char name[] = "/tmp/bmpbinary-capture-XXXXXX";
    const int target = mkstemp(name);
    if (target < 0) {
        throw std::runtime_error("mkstemp failed");
    }
    file_ = name;
    std::fflush(nullptr);
    // The old destination is kept under a second number before dup2 replaces it. The file stays
    // open through fd_ after target is closed.
    saved_ = dup(fd_);
    dup2(target, fd_);
    close(target);
}

#endif

CaptureFd::~CaptureFd() {
    Finish();
}

std::string CaptureFd::Finish() {
    // The first call leaves saved_ at -1, so the destructor does nothing after an explicit Finish,
    // and a second call returns an empty string.
    if (saved_ < 0) {
        return {};
    }
    // Must come before the descriptor is restored, or the last buffered text would miss the file.
    std::fflush(nullptr);
#if defined(_WIN32)
    _dup2(saved_, fd_);
    _close(saved_);
#else
    dup2(saved_, fd_);
    close(saved_);
#endif
    saved_ = -1;
    const Bytes bytes = ReadFile(file_);
    std::remove(file_.c_str());
    return ToUnixLineEnds(std::string(bytes.begin(), bytes.end()));
}

std::FILE* OpenScratchFile() {
#if defined(_WIN32)
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::filesystem::path name =
            std::filesystem::temp_directory_path() / UniqueName("bmpbinary-scratch-");
        // _O_EXCL refuses a name already in use, and _O_TEMPORARY deletes the file when its last
        // descriptor closes.
        const int fd = _wopen(name.c_str(), _O_RDWR | _O_CREAT | _O_EXCL | _O_BINARY | _O_TEMPORARY,
                              _S_IREAD | _S_IWRITE);
        if (fd >= 0) {
            return _fdopen(fd, "w+b");
        }
    }
    return nullptr;
#else
    return std::tmpfile();
#endif
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(text.substr(start, end - start));
    }
    // Only text after the last line feed is added here: "a\n" gives one line, while "a\n\nb" gives
    // "a", an empty line and "b".
    if (start < text.size()) {
        lines.push_back(text.substr(start));
    }
    return lines;
}

std::string ToUnixLineEnds(std::string text) {
#if defined(_WIN32)
    // Text-mode streams there end each line with CR LF.
    std::string::size_type at = 0;
    // After the erase, at stands on the LF and moves past it, so one CR goes per line end and a
    // lone CR stays.
    while ((at = text.find("\r\n", at)) != std::string::npos) {
        text.erase(at, 1);
        ++at;
    }
#endif
    return text;
}

bool RunningAsRoot() {
#if defined(_WIN32)
    return false; // permissions there are not bypassed by the user's identity
#else
    return geteuid() == 0;
#endif
}

std::string FileBesideTest(const std::string& path) {
#if defined(_WIN32)
    // The build passes file names only: the folder the tests run in is a
    // Windows path, which the build's own POSIX paths are not.
    wchar_t self[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
    const std::filesystem::path folder = std::filesystem::path(std::wstring(self, n)).parent_path();
    return (folder / path).string();
#else
    return path;
#endif
}

void* LoadModule(const std::string& path, std::string* error) {
#if defined(_WIN32)
    HMODULE module = LoadLibraryW(std::filesystem::path(path).wstring().c_str());
    if (module == nullptr) {
        *error = path + ": LoadLibrary failed with error " + std::to_string(GetLastError());
    }
    return reinterpret_cast<void*>(module);
#else
    // RTLD_NOW makes an unresolved function fail here, with a message, and not at its first call.
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
        *error = dlerror();
    }
    return module;
#endif
}

void* FindSymbol(void* module, const char* name) {
#if defined(_WIN32)
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(module), name));
#else
    return dlsym(module, name);
#endif
}

void UnloadModule(void* module) {
#if defined(_WIN32)
    FreeLibrary(static_cast<HMODULE>(module));
#else
    dlclose(module);
#endif
}

#if !defined(_WIN32)
// Runs body in a forked process and brings its result back through a pipe. Started as root, the
// child first becomes the given user and group; otherwise it runs body under the present user,
// unless asThatUserOnly forbids that. INT32_MIN stands for any failure to run it, so body should
// not return that value itself.
std::int32_t RunInChild(const std::function<std::int32_t()>& body, unsigned user, unsigned group,
                        bool asThatUserOnly) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        return INT32_MIN;
    }
    // The child inherits copies of unwritten buffers, and a flush there would write their text a
    // second time.
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        std::int32_t r = INT32_MIN;
        // The user id goes last: once it is given up, the process may no longer change its groups.
        const bool dropped = geteuid() == 0 && setgroups(0, nullptr) == 0 &&
                             setgid(static_cast<gid_t>(group)) == 0 &&
                             setuid(static_cast<uid_t>(user)) == 0;
        // A child that is still root after a failed switch skips body and reports INT32_MIN.
        if (dropped || (geteuid() != 0 && !asThatUserOnly)) {
            r = body();
        }
        (void)!write(fds[1], &r, sizeof r);
        // Ends the child without running the exit handlers and static destructors it inherited
        // from the test program.
        _exit(0);
    }
    // With the parent's own write end open, the read below would never see end of file if the
    // child died before writing.
    close(fds[1]);
    std::int32_t result = INT32_MIN;
    if (child < 0 || read(fds[0], &result, sizeof result) != static_cast<ssize_t>(sizeof result)) {
        result = INT32_MIN;
    }
    close(fds[0]);
    if (child > 0) {
        // Collects the finished child, which would otherwise remain as a zombie.
        waitpid(child, nullptr, 0);
    }
    return result;
}
#endif

} // namespace bmpbinary_test
