#include "module/output_file.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <ctime>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace bmpbinary {

namespace {

// Link chains longer than this are refused, as the kernel does.
constexpr int kMaxLinkHops = 40;
constexpr int kMaxNameAttempts = 100;
constexpr std::size_t kMaxBaseNameInTemporary = 128;

std::string DirectoryOf(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string BaseNameOf(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Follows symbolic links so that the file they point to is replaced, as
// opening the link for writing would, and not the link itself.
bool ResolveLinks(const std::string& path, std::string* resolved, int* error) {
    std::string current = path;
    for (int hop = 0; hop < kMaxLinkHops; ++hop) {
        struct stat st {};
        if (lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
            *resolved = current; // missing files are created; other errors show up on open
            return true;
        }
        char target[PATH_MAX];
        const ssize_t n = readlink(current.c_str(), target, sizeof target - 1);
        if (n < 0) {
            *error = errno;
            return false;
        }
        target[n] = '\0';
        if (target[0] == '/') {
            current = target;
        } else {
            current = DirectoryOf(current) + "/" + target;
        }
    }
    *error = ELOOP;
    return false;
}

std::string TemporaryName(const std::string& target) {
    static std::atomic<unsigned> counter{0};
    const unsigned long salt = static_cast<unsigned long>(std::time(nullptr)) ^
                               (static_cast<unsigned long>(counter.fetch_add(1)) << 20);
    // A shortened base name keeps the temporary name within NAME_MAX.
    return DirectoryOf(target) + "/." + BaseNameOf(target).substr(0, kMaxBaseNameInTemporary) +
           "." + std::to_string(getpid()) + "." + std::to_string(salt) + ".tmp";
}

// Creates the temporary file. A new file gets 0666 less the umask, as any
// newly created file does; an existing target's permission bits and owner
// carry over to its replacement.
int CreateTemporary(const std::string& target, const struct stat* existing, std::string* tempPath) {
    const mode_t mode = existing != nullptr ? 0600 : 0666;
    for (int attempt = 0; attempt < kMaxNameAttempts; ++attempt) {
        std::string name = TemporaryName(target);
        const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd >= 0) {
            if (existing != nullptr) {
                // Best effort: only a privileged caller can give the file away.
                (void)fchown(fd, existing->st_uid, existing->st_gid);
                (void)fchmod(fd, existing->st_mode & 07777);
            }
            *tempPath = std::move(name);
            return fd;
        }
        if (errno != EEXIST) {
            return -1;
        }
    }
    errno = EEXIST;
    return -1;
}

} // namespace

OutputFile::~OutputFile() {
    if (stream != nullptr) {
        std::fclose(stream);
    }
    if (!tempPath.empty()) {
        unlink(tempPath.c_str());
    }
}

bool OpenOutputFile(const char* path, OutputFile* file, OutputError* error) {
    error->path = path;
    if (!ResolveLinks(path, &file->targetPath, &error->error)) {
        return false;
    }
    struct stat st {};
    const bool exists = stat(file->targetPath.c_str(), &st) == 0;
    if (exists && S_ISDIR(st.st_mode)) {
        error->error = EISDIR;
        return false;
    }
    // An existing file that could not be opened for writing is not replaced.
    if (exists && faccessat(AT_FDCWD, file->targetPath.c_str(), W_OK, AT_EACCESS) != 0) {
        error->error = errno;
        return false;
    }
    if (exists && !S_ISREG(st.st_mode)) {
        file->stream = std::fopen(file->targetPath.c_str(), "wb");
        if (file->stream == nullptr) {
            error->error = errno;
            return false;
        }
        return true;
    }
    const int fd = CreateTemporary(file->targetPath, exists ? &st : nullptr, &file->tempPath);
    if (fd < 0) {
        error->error = errno;
        error->path = DirectoryOf(file->targetPath);
        return false;
    }
    file->stream = fdopen(fd, "wb");
    if (file->stream == nullptr) {
        error->error = errno;
        close(fd);
        return false;
    }
    return true;
}

bool CommitOutputFile(OutputFile* file, OutputError* error) {
    error->path = file->targetPath;
    std::FILE* stream = file->stream;
    file->stream = nullptr;
    // fclose reports the errors of the final flush.
    if (std::fclose(stream) != 0) {
        error->error = errno;
        return false;
    }
    if (file->tempPath.empty()) {
        return true;
    }
    if (std::rename(file->tempPath.c_str(), file->targetPath.c_str()) != 0) {
        error->error = errno;
        return false;
    }
    file->tempPath.clear();
    return true;
}

} // namespace bmpbinary
