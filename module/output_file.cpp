// SPDX-License-Identifier: MIT
#include "module/output_file.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <ctime>

#include "bmpbinary.h"
#include "module/output_file_platform.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace bmpbinary {

namespace output_platform {

#if !defined(_WIN32)

namespace {

// Link chains longer than this are refused, as the kernel does.
constexpr int kMaxLinkHops = 40;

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

} // namespace

NativeString DirectoryOf(const NativeString& path) {
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

NativeString SiblingPrefix(const NativeString& path) {
    return DirectoryOf(path) + "/";
}

NativeString BaseNameOf(const NativeString& path) {
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool ExamineTarget(const NativeChar* path, Target* target, int* error) {
    if (!ResolveLinks(path, &target->path, error)) {
        return false;
    }
    struct stat st {};
    target->exists = stat(target->path.c_str(), &st) == 0;
    target->regular = !target->exists || S_ISREG(st.st_mode);
    if (target->exists && S_ISDIR(st.st_mode)) {
        *error = EISDIR;
        return false;
    }
    // An existing file that could not be opened for writing is not replaced.
    if (target->exists && faccessat(AT_FDCWD, target->path.c_str(), W_OK, AT_EACCESS) != 0) {
        *error = errno;
        return false;
    }
    target->permissions = static_cast<unsigned>(st.st_mode & 07777);
    target->owner = static_cast<unsigned>(st.st_uid);
    target->group = static_cast<unsigned>(st.st_gid);
    return true;
}

unsigned long CurrentProcessId() {
    return static_cast<unsigned long>(getpid());
}

// A new file gets 0666 less the umask, as any newly created file does; an
// existing target's permission bits and owner carry over to its replacement.
int CreateExclusive(const NativeString& name, const Target& target) {
    const mode_t mode = target.exists ? 0600 : 0666;
    const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0 && target.exists) {
        // Best effort: only a privileged caller can give the file away.
        (void)fchown(fd, static_cast<uid_t>(target.owner), static_cast<gid_t>(target.group));
        (void)fchmod(fd, static_cast<mode_t>(target.permissions));
    }
    return fd;
}

std::FILE* StreamOfDescriptor(int fd) {
    std::FILE* stream = fdopen(fd, "wb");
    if (stream == nullptr) {
        const int error = errno;
        close(fd);
        errno = error;
    }
    return stream;
}

bool ReplaceTarget(const NativeString& finished, const NativeString& target, int* error) {
    if (std::rename(finished.c_str(), target.c_str()) != 0) {
        *error = errno;
        return false;
    }
    return true;
}

void RemoveFile(const NativeString& path) {
    unlink(path.c_str());
}

#endif // !_WIN32

} // namespace output_platform

namespace {

using namespace output_platform;

constexpr int kMaxNameAttempts = 100;
// A shortened base name keeps the temporary name within the longest name a
// folder entry may have.
constexpr std::size_t kMaxBaseNameInTemporary = 128;

// ASCII text as a native string.
NativeString Native(const std::string& ascii) {
    return NativeString(ascii.begin(), ascii.end());
}

NativeString TemporaryName(const NativeString& target) {
    static std::atomic<unsigned> counter{0};
    const unsigned long salt = static_cast<unsigned long>(std::time(nullptr)) ^
                               (static_cast<unsigned long>(counter.fetch_add(1)) << 20);
    std::string suffix(1, '.');
    suffix.append(std::to_string(CurrentProcessId())).append(1, '.');
    suffix.append(std::to_string(salt)).append(".tmp");
    return SiblingPrefix(target) + Native(".") +
           BaseNameOf(target).substr(0, kMaxBaseNameInTemporary) + Native(suffix);
}

// Creates the temporary sibling under a name no other call is using.
int CreateTemporary(const Target& target, NativeString* tempPath) {
    for (int attempt = 0; attempt < kMaxNameAttempts; ++attempt) {
        NativeString name = TemporaryName(target.path);
        const int fd = CreateExclusive(name, target);
        if (fd >= 0) {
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
        RemoveFile(tempPath);
    }
}

bool OpenOutputFile(const NativeChar* path, OutputFile* file, OutputError* error) {
    error->path = DisplayPath(path);
    Target target;
    if (!ExamineTarget(path, &target, &error->error)) {
        return false;
    }
    file->targetPath = target.path;
    file->targetName = DisplayPath(target.path);
    if (!target.regular) {
        file->stream = OpenNativeFile(target.path.c_str(), "wb");
        if (file->stream == nullptr) {
            error->error = errno;
            return false;
        }
        return true;
    }
    const int fd = CreateTemporary(target, &file->tempPath);
    if (fd < 0) {
        error->error = errno;
        error->path = DisplayPath(DirectoryOf(target.path));
        return false;
    }
    file->stream = StreamOfDescriptor(fd);
    if (file->stream == nullptr) {
        error->error = errno;
        return false;
    }
    return true;
}

bool OpenOutputFile(const NativeChar* path, unsigned flags, OutputFile* file, OutputError* error) {
    error->result = BMPBINARY_ERROR_CREATE_OUTPUT;
    if ((flags & kOutputNoReplace) != 0) {
        if (std::FILE* existing = OpenNativeFile(path, "rb")) {
            std::fclose(existing);
            error->result = BMPBINARY_ERROR_OUTPUT_EXISTS;
            error->error = EEXIST;
            error->path = DisplayPath(path);
            return false;
        }
    }
    return OpenOutputFile(path, file, error);
}

bool WriteOutputFile(OutputFile* file, const void* data, std::size_t size, int* error) {
    errno = 0;
    if (std::fwrite(data, 1, size, file->stream) != size) {
        *error = errno != 0 ? errno : EIO;
        return false;
    }
    return true;
}

bool CommitOutputFile(OutputFile* file, OutputError* error) {
    error->result = BMPBINARY_ERROR_WRITE_OUTPUT;
    error->path = file->targetName;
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
    if (!ReplaceTarget(file->tempPath, file->targetPath, &error->error)) {
        return false;
    }
    file->tempPath.clear();
    return true;
}

} // namespace bmpbinary
