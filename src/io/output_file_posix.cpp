// SPDX-License-Identifier: MIT
// The output file on POSIX systems. The path is looked up by the kernel,
// never resolved here, and held by a descriptor that gives no access to the
// file (O_PATH), which then tells what the path is and where the file really
// lies:
//  - not a regular file (a pipe, a device): written directly;
//  - a regular file: a temporary file is made in the folder proven to hold
//    it, after checking that a rename in that folder can replace it, and put
//    in its place at commit;
//  - missing: made in the folder the path names, and linked in at commit;
//  - a dangling symbolic link: its target is created through the link, with
//    the kernel's checks, and then replaced as an existing file.
//
// Its divisions, in the order the file keeps, each under a "// ---- N."
// heading:
//  1. Flags, limits and records: open flags, retry limits, the descriptor
//     owner, what a status call tells
//  2. Where the file really lies: the folder and name the kernel shows for an open file
//  3. What killed calls left: their temporary files, removed on a first visit to a folder
//  4. The temporary file: whether a rename can replace the target; making the file
//  5. What the replacement keeps: owner, permission bits, extended attributes, ACLs
//  6. Failures and discarding: the error record; removing what an uncommitted call made
//  7. Opening, by what the path leads to: a regular file, a dangling link,
//     nothing yet, a pipe or a device
//  8. Committing: the finished file linked, renamed or exchanged into place
//  9. The functions of output_file.h: writing and committing
#include "io/output_file.h"
#include "io/output_file_platform.h"

#if !defined(_WIN32)

#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#endif

#include "bmpbinary.h"
#include "io/posix_calls.h"

namespace bmpbinary {

namespace {

using output_detail::Discard;

// ---- 1. Flags, limits and records ----

#if defined(O_PATH)
constexpr int kFolderFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;
#else
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif

// O_NOCTTY: a terminal given as the output must not become the process's
// controlling terminal.
constexpr int kProbeFlags = O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;

// A path that changes between two of the calls below is looked at again a
// few times before the call gives up.
constexpr int kMaxAttempts = 4;
constexpr int kMaxNameAttempts = 100;
// A shortened base name keeps the temporary name within the longest name a
// folder entry may have.
constexpr std::size_t kMaxBaseNameInTemporary = 128;

// Owns a descriptor until it is released.
struct Descriptor {
    int fd = -1;
    explicit Descriptor(int value) : fd(value) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() { CloseDescriptor(fd); }
    int Release() {
        const int value = fd;
        fd = -1;
        return value;
    }
};

// What one status call tells of a file.
struct FileStatus {
    mode_t mode = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t links = 0;
    bool mountRoot = false;    // a mount point: a file bind-mounted onto another
    bool noNewEntries = false; // append-only or immutable: no entry may be replaced
};

void FromStat(const struct stat& st, FileStatus* status) {
    status->mode = st.st_mode;
    status->uid = st.st_uid;
    status->gid = st.st_gid;
    status->device = static_cast<std::uint64_t>(st.st_dev);
    status->inode = static_cast<std::uint64_t>(st.st_ino);
    status->links = static_cast<std::uint64_t>(st.st_nlink);
}

// One statx where the system has it: it also tells mount points apart, which
// fstat cannot for a file bind-mounted within one file system.
bool StatusOf(int fd, FileStatus* status) {
#if defined(__linux__) && defined(STATX_BASIC_STATS)
    struct statx sx {};
    constexpr unsigned kMask =
        STATX_TYPE | STATX_MODE | STATX_UID | STATX_GID | STATX_INO | STATX_NLINK;
    if (statx(fd, "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT, kMask, &sx) == 0) {
        status->mode = sx.stx_mode;
        status->uid = sx.stx_uid;
        status->gid = sx.stx_gid;
        status->device = makedev(sx.stx_dev_major, sx.stx_dev_minor);
        status->inode = sx.stx_ino;
        status->links = sx.stx_nlink;
        const std::uint64_t known = sx.stx_attributes_mask;
        const std::uint64_t set = sx.stx_attributes & known;
#if defined(STATX_ATTR_MOUNT_ROOT)
        status->mountRoot = (set & STATX_ATTR_MOUNT_ROOT) != 0;
#endif
        status->noNewEntries = (set & (STATX_ATTR_APPEND | STATX_ATTR_IMMUTABLE)) != 0;
        return true;
    }
    if (errno != ENOSYS) {
        return false;
    }
#endif
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        return false;
    }
    FromStat(st, status);
    return true;
}

// ---- 2. Where the file really lies ----

// Where an output path's folder ends: the folder as given (or "."), and the
// name in it. A path that ends in '/' names a folder, so it has no name.
void SplitPath(const std::string& path, std::string* folder, std::string* name) {
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) {
        folder->assign(1, '.');
        name->assign(path);
        return;
    }
    folder->assign(path, 0, slash == 0 ? 1 : slash); // "/name" lies in "/"
    name->assign(path, slash + 1);
}

bool IsFile(const struct stat& st, const FileStatus& file) {
    return static_cast<std::uint64_t>(st.st_dev) == file.device &&
           static_cast<std::uint64_t>(st.st_ino) == file.inode;
}

// Whether the entry name of the open folder is the file itself (not a link
// to it), looked up through the folder's descriptor.
bool FolderHoldsFile(int dirFd, const std::string& name, const FileStatus& file) {
    struct stat st {};
    return fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && IsFile(st, file);
}

// The name under which the kernel shows an open descriptor.
struct DescriptorName {
    char text[32];
    explicit DescriptorName(int fd) { std::snprintf(text, sizeof text, "/proc/self/fd/%d", fd); }
};

// An unnamed file is linked in through its /proc/self/fd name: without
// /proc only a privileged caller could link it, so it is not used then.
bool UnnamedFilesCanBeLinked() {
    static const bool available = access("/proc/self/fd", X_OK) == 0;
    return available;
}

// The real location of the open file: /proc/self/fd names it with every link
// resolved. Without /proc the path is resolved here and must lead to the very
// file opened; the kernel has already allowed following its links.
bool RealLocationOf(int fd, const char* given, const FileStatus& opened, std::string* real) {
    char buffer[PATH_MAX];
    const ssize_t n = readlink(DescriptorName(fd).text, buffer, sizeof buffer);
    if (n > 0 && static_cast<std::size_t>(n) < sizeof buffer && buffer[0] == '/') {
        real->assign(buffer, static_cast<std::size_t>(n));
        return true;
    }
    if (n == static_cast<ssize_t>(sizeof buffer)) {
        errno = ENAMETOOLONG;
        return false;
    }
    std::unique_ptr<char, decltype(&std::free)> resolved(realpath(given, nullptr), &std::free);
    if (!resolved) {
        return false;
    }
    struct stat st {};
    if (stat(resolved.get(), &st) != 0) {
        return false;
    }
    if (!IsFile(st, opened)) {
        errno = EAGAIN; // it moved meanwhile
        return false;
    }
    real->assign(resolved.get());
    return true;
}

// Opens the folder that holds the open file, and names the file in it. Where
// the path's last component is the file itself, not a link, that is the
// path's own folder (links in the folder's path are resolved by opening
// it); else the file's real location is looked up. On failure *folder is
// the folder that could not be opened, or empty.
bool LocateOpenFile(int fd, const char* path, const FileStatus& opened, OutputFile* file,
                    std::string* folder) {
    SplitPath(path, folder, &file->name);
    file->dirFd = OpenAt(AT_FDCWD, folder->c_str(), kFolderFlags);
    if (file->dirFd >= 0 && FolderHoldsFile(file->dirFd, file->name, opened)) {
        return true;
    }
    CloseDescriptor(file->dirFd);
    file->dirFd = -1;
    std::string real;
    if (!RealLocationOf(fd, path, opened, &real)) {
        folder->clear();
        return false;
    }
    SplitPath(real, folder, &file->name);
    file->dirFd = OpenAt(AT_FDCWD, folder->c_str(), kFolderFlags);
    if (file->dirFd < 0) {
        return false;
    }
    // The folder was opened by a path that another user may have changed
    // since the file was opened: only a folder proven to hold the very file
    // opened is written in, else a rename could replace a file elsewhere.
    if (!FolderHoldsFile(file->dirFd, file->name, opened)) {
        CloseDescriptor(file->dirFd);
        file->dirFd = -1;
        errno = EAGAIN;
        return false;
    }
    return true;
}

// ---- 3. What killed calls left ----

// The process id in a temporary name of this module's own pattern,
// ".NAME.PID.SALT.tmp" with NAME at most kMaxBaseNameInTemporary bytes;
// 0 for any other name.
pid_t PidOfTemporaryName(const char* entry) {
    const std::string name(entry);
    constexpr char kSuffix[] = ".tmp";
    const std::size_t suffix = sizeof kSuffix - 1;
    if (name.size() < 1 + 1 + 1 + 1 + 1 + 1 + suffix || name[0] != '.' ||
        name.compare(name.size() - suffix, suffix, kSuffix) != 0) {
        return 0;
    }
    // Two runs of digits, each after a dot, before the suffix.
    std::size_t end = name.size() - suffix;
    std::size_t runs[2][2] = {};
    for (auto& run : runs) {
        std::size_t start = end;
        while (start > 0 && name[start - 1] >= '0' && name[start - 1] <= '9') {
            --start;
        }
        if (start == end || end - start > 20 || start < 2 || name[start - 1] != '.') {
            return 0;
        }
        run[0] = start;
        run[1] = end;
        end = start - 1;
    }
    const std::size_t base = end - 1; // NAME lies in [1, end)
    if (base == 0 || base > kMaxBaseNameInTemporary) {
        return 0;
    }
    const std::string pid = name.substr(runs[1][0], runs[1][1] - runs[1][0]);
    if (pid.size() > 9 || pid[0] == '0') {
        return 0;
    }
    return static_cast<pid_t>(std::stol(pid));
}

// Whether the entry is a temporary file that a killed call of this module
// left: its name is of the module's pattern, it is a regular file with one
// name, owned by the caller, and the process that made it has gone. Links
// are never followed; nothing of another user's is touched.
bool IsLeftByDeadCall(int dirFd, const char* entry) {
    const pid_t pid = PidOfTemporaryName(entry);
    if (pid <= 0 || pid == getpid()) {
        return false;
    }
    struct stat st {};
    if (fstatat(dirFd, entry, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        st.st_uid != geteuid() || st.st_nlink != 1) {
        return false;
    }
    return kill(pid, 0) != 0 && errno == ESRCH;
}

// Removes what killed calls of this module left in the folder.
void RemoveTemporariesOfDeadCalls(int dirFd) {
    const int listing = OpenAt(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0) {
        return; // a folder that may be written but not read is left alone
    }
    DIR* folder = fdopendir(listing);
    if (folder == nullptr) {
        CloseDescriptor(listing);
        return;
    }
    std::vector<std::string> stale;
    while (const dirent* entry = readdir(folder)) {
        if (entry->d_name[0] == '.' && IsLeftByDeadCall(dirFd, entry->d_name)) {
            stale.emplace_back(entry->d_name);
        }
    }
    closedir(folder);
    for (const std::string& name : stale) {
        unlinkat(dirFd, name.c_str(), 0);
    }
}

// A folder's identity: device, inode and, where the file system tells it,
// its birth time, so that a new folder that reuses an inode is told apart.
using FolderIdentity = std::array<std::uint64_t, 4>;

bool IdentityOf(int dirFd, FolderIdentity* identity) {
#if defined(__linux__) && defined(STATX_BTIME)
    struct statx sx {};
    if (statx(dirFd, "", AT_EMPTY_PATH, STATX_INO | STATX_BTIME, &sx) == 0) {
        const bool born = (sx.stx_mask & STATX_BTIME) != 0;
        *identity = {makedev(sx.stx_dev_major, sx.stx_dev_minor), sx.stx_ino,
                     born ? static_cast<std::uint64_t>(sx.stx_btime.tv_sec) : 0,
                     born ? sx.stx_btime.tv_nsec : 0};
        return true;
    }
#endif
    struct stat st {};
    if (fstat(dirFd, &st) != 0) {
        return false;
    }
    *identity = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino), 0,
                 0};
    return true;
}

// Whether the folder is one that this process has not looked through
// lately: each folder is looked through once while it is among the last
// kRemembered folders visited, so that a batch into one folder reads it
// once, not once a file. Kept in place, since a call releases every block
// it allocates.
// The folder this thread last asked about is known without the lock, which
// the workers of a batch would otherwise take for every file. Initial-exec,
// as tCallCancel is, so that the slot allocates nothing.
thread_local FolderIdentity tLastFolder __attribute__((tls_model("initial-exec"))) = {};

bool FirstVisitOf(int dirFd) {
    constexpr std::size_t kRemembered = 256;
    static std::mutex lock;
    static FolderIdentity visited[kRemembered];
    static std::size_t next = 0;
    FolderIdentity identity{};
    if (!IdentityOf(dirFd, &identity)) {
        return false;
    }
    if (identity == tLastFolder) {
        return false;
    }
    tLastFolder = identity;
    const std::lock_guard<std::mutex> guard(lock);
    for (const FolderIdentity& known : visited) {
        if (known == identity) {
            return false;
        }
    }
    visited[next] = identity;
    next = (next + 1) % kRemembered;
    return true;
}

// A later call into the folder removes what a killed one left there; the
// first output that a process writes into a folder looks through it.
void TidyFolderOnFirstVisit(int dirFd) {
    try {
        if (FirstVisitOf(dirFd)) {
            RemoveTemporariesOfDeadCalls(dirFd);
        }
    } catch (const std::exception&) {
        // Best effort: memory for the names is all that may run out here.
    }
}

// ---- 4. The temporary file ----

// Whether a rename in folder can replace target; else errno says why, so
// that the call fails with BMPBINARY_ERROR_CREATE_OUTPUT before writing
// rather than after.
bool RenameCanReplace(const FileStatus& target, const FileStatus& folder) {
    if (target.device != folder.device || target.mountRoot) {
        errno = EBUSY; // a mount point cannot be renamed over
        return false;
    }
    if (folder.noNewEntries || target.noNewEntries) {
        errno = EPERM; // nor may an append-only or immutable file be renamed over
        return false;
    }
    // In a sticky folder only the file's owner, the folder's owner or a
    // privileged caller may replace an entry.
    if ((folder.mode & S_ISVTX) != 0) {
        const uid_t user = geteuid();
        if (user != 0 && user != target.uid && user != folder.uid) {
            errno = EPERM;
            return false;
        }
    }
    return true;
}

NativeString TemporaryName(const NativeString& name) {
    static std::atomic<unsigned> counter{0};
    const unsigned long salt = static_cast<unsigned long>(std::time(nullptr)) ^
                               (static_cast<unsigned long>(counter.fetch_add(1)) << 20);
    std::string temporary(1, '.');
    temporary.append(name, 0, kMaxBaseNameInTemporary).append(1, '.');
    temporary.append(std::to_string(static_cast<unsigned long>(getpid()))).append(1, '.');
    temporary.append(std::to_string(salt)).append(".tmp");
    return temporary;
}

bool TmpfileUnsupported(int error) {
    // EISDIR and EINVAL: a kernel or file system that does not know the flag.
    return error == EOPNOTSUPP || error == EISDIR || error == EINVAL;
}

// Tries fresh temporary names in the output's folder until make succeeds
// with one, or fails for a reason other than the name being taken; the name
// that served is kept in file->tempPath.
template <typename Make> bool WithFreshTemporaryName(OutputFile* file, Make make) {
    for (int attempt = 0; attempt < kMaxNameAttempts; ++attempt) {
        NativeString name = TemporaryName(file->name);
        if (make(name.c_str())) {
            file->tempPath = std::move(name);
            return true;
        }
        if (errno != EEXIST) {
            return false;
        }
    }
    errno = EEXIST;
    return false;
}

// The temporary file, unnamed where the file system allows. mode is as for
// open: 0666 less the umask for a new output.
bool CreateTemporary(OutputFile* file, mode_t mode) {
#if defined(O_TMPFILE)
    if (UnnamedFilesCanBeLinked()) {
        const int fd = OpenAt(file->dirFd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
        if (fd >= 0) {
            file->fd = fd;
            file->unnamed = true;
            return true;
        }
        if (!TmpfileUnsupported(errno)) {
            return false;
        }
    }
#endif
    return WithFreshTemporaryName(file, [file, mode](const char* name) {
        file->fd = OpenAt(file->dirFd, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        return file->fd >= 0;
    });
}

// ---- 5. What the replacement keeps ----

// The replacement keeps the target's owner, group and permission bits where
// the caller may give them (the owner only to a privileged caller); chown
// first, since it clears the set-user-ID bits.
void CarryOverOwnerAndMode(int fd, const FileStatus& target, const FileStatus& folder) {
    const gid_t newGroup = (folder.mode & S_ISGID) != 0 ? folder.gid : getegid();
    if (target.uid != geteuid() || target.gid != newGroup) {
        if (fchown(fd, target.uid, target.gid) != 0 && target.gid != newGroup &&
            fchown(fd, static_cast<uid_t>(-1), target.gid) != 0) {
            // Neither could be kept: the file stays the caller's, as a new one would.
        }
    }
    (void)fchmod(fd, target.mode & 07777);
}

#if defined(__linux__)

// One attribute list or value: on the stack when it fits, else on the heap.
class AttributeBuffer {
  public:
    char* data() { return heap_.empty() ? stack_ : heap_.data(); }
    std::size_t size() const { return heap_.empty() ? sizeof stack_ : heap_.size(); }
    void Grow(std::size_t size) { heap_.resize(size); }

  private:
    char stack_[4096];
    std::vector<char> heap_;
};

// get(buffer, capacity) as flistxattr or fgetxattr: the size, growing the
// buffer once when it is too small.
template <typename Get> ssize_t GetAttribute(AttributeBuffer* buffer, Get get) {
    ssize_t n = get(buffer->data(), buffer->size());
    if (n < 0 && errno == ERANGE) {
        const ssize_t needed = get(nullptr, 0);
        if (needed <= 0) {
            return needed;
        }
        buffer->Grow(static_cast<std::size_t>(needed));
        n = get(buffer->data(), buffer->size());
    }
    return n;
}

// Extended attributes, POSIX ACLs among them, carry over where the file
// system and the caller's rights allow. File capabilities do not: the kernel
// drops them whenever a file is written, so rewriting the target in place
// would not keep them either. The target is read by a name that leads to
// it, since the descriptor that located it may give no access to it.
void CopyExtendedAttributes(const char* from, int to) {
    try {
        AttributeBuffer names;
        const ssize_t listed = GetAttribute(
            &names, [from](char* list, std::size_t size) { return listxattr(from, list, size); });
        if (listed <= 0) {
            return;
        }
        AttributeBuffer value;
        for (const char* name = names.data(); name < names.data() + listed;
             name += std::strlen(name) + 1) {
            if (std::strcmp(name, "security.capability") == 0) {
                continue;
            }
            const ssize_t n = GetAttribute(&value, [from, name](char* data, std::size_t size) {
                return getxattr(from, name, data, size);
            });
            if (n >= 0) {
                (void)fsetxattr(to, name, value.data(), static_cast<std::size_t>(n), 0);
            }
        }
    } catch (const std::bad_alloc&) {
        // Best effort: the conversion does not fail for the attributes.
    }
}

#else

void CopyExtendedAttributes(const char*, int) {}

#endif

// ---- 6. Failures and discarding ----

bool Fail(OutputError* error, std::int32_t result, int errnoValue, const NativeString& path) {
    error->result = result;
    error->error = errnoValue;
    error->path = path;
    return false;
}

// Removes the empty file made for a dangling link, if it is still that file.
void RemoveCreatedTarget(const OutputFile& file) {
    struct stat st {};
    if (fstatat(file.dirFd, file.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(st.st_mode) && st.st_size == 0 &&
        static_cast<std::uint64_t>(st.st_dev) == file.device &&
        static_cast<std::uint64_t>(st.st_ino) == file.inode) {
        unlinkat(file.dirFd, file.name.c_str(), 0);
    }
}

} // namespace

namespace output_detail {

// Closes what is open and removes what the call made; the record is then as
// a default one.
void Discard(OutputFile* file) {
    CloseDescriptor(file->fd);
    file->fd = -1;
    if (file->dirFd >= 0) {
        if (!file->tempPath.empty()) {
            unlinkat(file->dirFd, file->tempPath.c_str(), 0);
        }
        if (file->createdTarget) {
            RemoveCreatedTarget(*file);
        }
        CloseDescriptor(file->dirFd);
        file->dirFd = -1;
    }
    file->name.clear();
    file->tempPath.clear();
    file->unnamed = false;
    file->createdTarget = false;
    file->direct = false;
    file->exists = false;
}

} // namespace output_detail

namespace {

// ---- 7. Opening ----

enum class Step {
    kDone,
    kFailed,
    kLookAgain, // the path changed between two calls
};

// The output cannot be created, for the reason errno gives; path is the
// output or its folder, whichever the reason concerns.
Step CannotCreate(OutputError* error, const NativeString& path) {
    Fail(error, BMPBINARY_ERROR_CREATE_OUTPUT, errno, path);
    return Step::kFailed;
}

// A regular file, open as probe: the temporary file goes into the folder
// that really holds it, if a rename there can replace it.
Step PrepareReplacement(const NativeChar* path, int probe, const FileStatus& target,
                        OutputFile* file, OutputError* error) {
    if (target.links == 0) {
        return Step::kLookAgain; // removed since it was opened
    }
    std::string folder;
    if (!LocateOpenFile(probe, path, target, file, &folder)) {
        // Another writer renamed its file over this one meanwhile, as a
        // second conversion to the same name commits: the file opened has
        // no name left to protect, and the path is looked at again.
        const int reason = errno;
        FileStatus now;
        if (StatusOf(probe, &now) && now.links == 0) {
            return Step::kLookAgain;
        }
        errno = reason;
        return CannotCreate(error, folder.empty() ? NativeString(path) : folder);
    }
    TidyFolderOnFirstVisit(file->dirFd);
    FileStatus folderStatus;
    if (!StatusOf(file->dirFd, &folderStatus)) {
        return CannotCreate(error, folder);
    }
    if (!RenameCanReplace(target, folderStatus)) {
        return CannotCreate(error, path);
    }
    if (!CreateTemporary(file, 0600)) {
        return CannotCreate(error, folder);
    }
    CarryOverOwnerAndMode(file->fd, target, folderStatus);
    CopyExtendedAttributes(UnnamedFilesCanBeLinked() ? DescriptorName(probe).text : path, file->fd);
    return Step::kDone;
}

// The path opened as fd (the probe): written directly unless it is a regular
// file. A descriptor opened without blocking is made blocking for writing.
Step OpenExisting(const NativeChar* path, Descriptor* opened, bool nonBlocking, bool created,
                  OutputFile* file, OutputError* error) {
    FileStatus status;
    if (!StatusOf(opened->fd, &status)) {
        return CannotCreate(error, path);
    }
    file->exists = !created;
    if (!S_ISREG(status.mode)) {
        if (nonBlocking && fcntl(opened->fd, F_SETFL, 0) != 0) {
            return CannotCreate(error, path);
        }
        file->fd = opened->Release();
        file->direct = true;
        return Step::kDone;
    }
    const Step step = PrepareReplacement(path, opened->fd, status, file, error);
    if (created && file->dirFd >= 0) {
        // From here on a failure removes the file made for the link.
        file->createdTarget = true;
        file->device = status.device;
        file->inode = status.inode;
    }
    return step;
}

// A dangling symbolic link: its target is created through it, so that the
// kernel decides whether the link may be followed, as for fopen.
Step CreateLinkTarget(const NativeChar* path, OutputFile* file, OutputError* error) {
    CloseDescriptor(file->dirFd); // the link's folder; the target's is found anew
    file->dirFd = -1;
    const int fd = OpenAt(AT_FDCWD, path, O_CREAT | kProbeFlags, 0666);
    if (fd < 0) {
        return errno == ENXIO ? Step::kLookAgain : CannotCreate(error, path);
    }
    Descriptor created(fd);
    return OpenExisting(path, &created, true, true, file, error);
}

// A path that names nothing yet. Its folder is held open, so the file is
// linked in where it was made whatever happens to the path meanwhile.
Step OpenMissing(const NativeChar* path, OutputFile* file, OutputError* error) {
    std::string folder;
    SplitPath(path, &folder, &file->name);
    if (file->name.empty()) {
        errno = EISDIR;
        return CannotCreate(error, path);
    }
    file->dirFd = OpenAt(AT_FDCWD, folder.c_str(), kFolderFlags);
    if (file->dirFd < 0) {
        return CannotCreate(error, folder);
    }
    TidyFolderOnFirstVisit(file->dirFd); // also when the output is then kept
    struct stat st {};
    if (fstatat(file->dirFd, file->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if ((file->flags & kOutputNoReplace) != 0) {
            Fail(error, BMPBINARY_ERROR_OUTPUT_EXISTS, EEXIST, path);
            return Step::kFailed;
        }
        return S_ISLNK(st.st_mode) ? CreateLinkTarget(path, file, error) : Step::kLookAgain;
    }
    if (errno != ENOENT) {
        return CannotCreate(error, path);
    }
    if (!CreateTemporary(file, 0666)) {
        return CannotCreate(error, folder);
    }
    return Step::kDone;
}

// Opens name for writing without creating or truncating it. A FIFO without
// a reader refuses the non-blocking open with ENXIO and is then opened
// blocking, as fopen would; a lease held by another process refuses it with
// EWOULDBLOCK, where fopen would wait for the lease to be broken.
int OpenForWriting(const char* name, bool* nonBlocking) {
    *nonBlocking = true;
    const int fd = OpenAt(AT_FDCWD, name, kProbeFlags);
    if (fd >= 0 || (errno != ENXIO && errno != EWOULDBLOCK)) {
        return fd;
    }
    *nonBlocking = false;
    return OpenAt(AT_FDCWD, name, O_WRONLY | O_CLOEXEC | O_NOCTTY);
}

#if defined(O_PATH)

// Whether the caller may write the located file, by the checks an open for
// writing makes (permissions, a read-only file system, a running program),
// without opening it for writing.
bool MayWrite(int located, const char* path) {
    const DescriptorName byProc(located);
    const char* name = UnnamedFilesCanBeLinked() ? byProc.text : path;
    return faccessat(AT_FDCWD, name, W_OK, AT_EACCESS) == 0;
}

// A pipe, FIFO or device that the path led to, opened for writing as the
// very object located: through its /proc name, or else by the path again
// and checked to be the same.
Step OpenLocatedDirectly(const NativeChar* path, int located, const FileStatus& status,
                         OutputFile* file, OutputError* error) {
    const DescriptorName byProc(located);
    bool nonBlocking = true;
    const int fd = OpenForWriting(UnnamedFilesCanBeLinked() ? byProc.text : path, &nonBlocking);
    if (fd < 0) {
        return errno == ENOENT ? Step::kLookAgain : CannotCreate(error, path);
    }
    Descriptor opened(fd);
    FileStatus now;
    if (!StatusOf(fd, &now)) {
        return CannotCreate(error, path);
    }
    if (now.device != status.device || now.inode != status.inode) {
        return Step::kLookAgain;
    }
    return OpenExisting(path, &opened, nonBlocking, false, file, error);
}

// A name that is nothing in its folder, neither a file nor a link, as a
// batch's outputs mostly are: the temporary file is made at once in the
// folder the path names, as OpenMissing would after the path had been looked
// up. That saves opening the path itself, which for a new name walks the
// whole path and takes the folder's lock. False, with nothing held, for a
// name that is there or a folder that fails: the path is then looked up, as
// the failure's message names what it stopped at.
bool MadeWhereNothingIs(const NativeChar* path, OutputFile* file, OutputError* error, Step* made) {
    std::string folder;
    SplitPath(path, &folder, &file->name);
    if (file->name.empty()) {
        return false;
    }
    file->dirFd = OpenAt(AT_FDCWD, folder.c_str(), kFolderFlags);
    struct stat st {};
    if (file->dirFd < 0 ||
        fstatat(file->dirFd, file->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ||
        errno != ENOENT) {
        CloseDescriptor(file->dirFd);
        file->dirFd = -1;
        return false;
    }
    TidyFolderOnFirstVisit(file->dirFd);
    *made = CreateTemporary(file, 0666) ? Step::kDone : CannotCreate(error, folder);
    return true;
}

// Locates what the path leads to with a descriptor that gives no access to
// it (O_PATH), so that an existing output is never open for writing: a
// regular file is replaced, not written, and only what is written directly
// is opened for writing. The kernel follows the links as for any open.
Step OpenPath(const NativeChar* path, OutputFile* file, OutputError* error) {
    if ((file->flags & kOutputNoReplace) != 0) {
        return OpenMissing(path, file, error); // no existing file is opened at all
    }
    if (Step made; MadeWhereNothingIs(path, file, error, &made)) {
        return made;
    }
    const int fd = OpenAt(AT_FDCWD, path, O_PATH | O_CLOEXEC);
    if (fd < 0) {
        return errno == ENOENT ? OpenMissing(path, file, error) : CannotCreate(error, path);
    }
    Descriptor located(fd);
    FileStatus status;
    if (!StatusOf(fd, &status)) {
        return CannotCreate(error, path);
    }
    if (!S_ISREG(status.mode)) {
        return OpenLocatedDirectly(path, fd, status, file, error);
    }
    if (!MayWrite(fd, path)) {
        return CannotCreate(error, path);
    }
    file->exists = true;
    return PrepareReplacement(path, fd, status, file, error);
}

#else

// Opens the path itself, without creating or truncating it, so that every
// check of opening it for writing applies.
Step OpenPath(const NativeChar* path, OutputFile* file, OutputError* error) {
    if ((file->flags & kOutputNoReplace) != 0) {
        return OpenMissing(path, file, error); // no existing file is opened at all
    }
    bool nonBlocking = true;
    const int fd = OpenForWriting(path, &nonBlocking);
    if (fd < 0) {
        return errno == ENOENT ? OpenMissing(path, file, error) : CannotCreate(error, path);
    }
    Descriptor probe(fd);
    return OpenExisting(path, &probe, nonBlocking, false, file, error);
}

#endif

} // namespace

namespace output_detail {

bool OpenOutput(const NativeChar* path, unsigned flags, OutputFile* file, OutputError* error) {
    file->targetPath = path;
    if (path[0] == '\0') {
        return Fail(error, BMPBINARY_ERROR_CREATE_OUTPUT, ENOENT, path);
    }
    for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
        Discard(file);
        file->flags = flags;
        switch (OpenPath(path, file, error)) {
        case Step::kDone:
            return true;
        case Step::kFailed:
            return false;
        case Step::kLookAgain:
            break;
        }
    }
    return Fail(error, BMPBINARY_ERROR_CREATE_OUTPUT, EAGAIN, path);
}

} // namespace output_detail

namespace {

// ---- 8. Committing ----

// Whether linkat may take the unnamed file by its descriptor (AT_EMPTY_PATH),
// which saves looking up its /proc/self/fd name. Older kernels allow that
// only to privileged callers; the first refusal turns it off.
std::atomic<bool> gLinkByDescriptor{true};

// Gives the unnamed file the name in its folder.
int LinkUnnamed(const OutputFile& file, const char* name) {
    if (gLinkByDescriptor.load(std::memory_order_relaxed)) {
        if (Retrying([&] { return linkat(file.fd, "", file.dirFd, name, AT_EMPTY_PATH); }) == 0) {
            return 0;
        }
        if (errno != ENOENT) {
            return -1;
        }
    }
    const DescriptorName source(file.fd);
    const int linked = Retrying(
        [&] { return linkat(AT_FDCWD, source.text, file.dirFd, name, AT_SYMLINK_FOLLOW); });
    if (linked == 0) {
        gLinkByDescriptor.store(false, std::memory_order_relaxed);
    }
    return linked;
}

// Links the unnamed file in under a fresh temporary name in its folder.
bool LinkUnderTemporaryName(OutputFile* file) {
    return WithFreshTemporaryName(
        file, [file](const char* name) { return LinkUnnamed(*file, name) == 0; });
}

#if defined(RENAME_NOREPLACE)
// renameat2 of the temporary name onto the output's name, in their folder.
int RenameTemporary(const OutputFile& file, unsigned how) {
    return Retrying([&] {
        return renameat2(file.dirFd, file.tempPath.c_str(), file.dirFd, file.name.c_str(), how);
    });
}
#endif

// The named temporary file, closed, put under the output's name without
// replacing anything; where the file system cannot rename that way, a hard
// link does the same.
bool PlaceWithoutReplacing(OutputFile* file) {
    const char* temp = file->tempPath.c_str();
    const char* name = file->name.c_str();
#if defined(RENAME_NOREPLACE)
    if (RenameTemporary(*file, RENAME_NOREPLACE) == 0) {
        file->tempPath.clear();
        return true;
    }
    if (errno != EINVAL && errno != ENOSYS) {
        return false;
    }
#endif
    if (Retrying([&] { return linkat(file->dirFd, temp, file->dirFd, name, 0); }) != 0) {
        return false;
    }
    return true; // the temporary name goes with the record
}

bool FailPlacement(OutputFile* file, OutputError* error) {
    const std::int32_t result = (errno == EEXIST && (file->flags & kOutputNoReplace) != 0)
                                    ? BMPBINARY_ERROR_OUTPUT_EXISTS
                                    : BMPBINARY_ERROR_WRITE_OUTPUT;
    return Fail(error, result, errno, file->targetPath);
}

// The complete file, under its temporary name, takes the output's place
// (an unnamed file once linked to that name, or a named one).
// Where the kernel can, the two names are exchanged and the old file is
// then removed under the temporary name: a rename over a large file frees
// its blocks within the rename, which on ext4 takes tens of milliseconds
// while the temporary name is visible; an exchange frees nothing. Else, or
// when the output has gone meanwhile, it is renamed over the output.
bool ExchangeIntoPlace(OutputFile* file) {
    const char* temp = file->tempPath.c_str();
    const char* name = file->name.c_str();
#if defined(RENAME_NOREPLACE) && defined(RENAME_EXCHANGE)
    if (RenameTemporary(*file, RENAME_EXCHANGE) == 0) {
        unlinkat(file->dirFd, temp, 0); // the old output now
        return true;
    }
    if (errno != EINVAL && errno != ENOSYS && errno != ENOENT) {
        return false;
    }
#endif
    return Retrying([&] { return renameat(file->dirFd, temp, file->dirFd, name); }) == 0;
}

// A new output is linked straight to its name, so a call killed at any point
// leaves nothing; an existing one is linked to a temporary name and
// exchanged with it, so only a call killed in the few microseconds between
// those steps, or before the old file is removed, can leave a file.
bool CommitUnnamed(OutputFile* file, OutputError* error) {
    bool replace = file->exists || file->createdTarget;
    bool linkedAsOutput = false;
    if (!replace) {
        if (LinkUnnamed(*file, file->name.c_str()) == 0) {
            linkedAsOutput = true;
        } else if (errno == EEXIST && (file->flags & kOutputNoReplace) == 0) {
            replace = true; // made meanwhile: replaced, as an existing output is
        } else {
            return FailPlacement(file, error);
        }
    }
    if (replace && !LinkUnderTemporaryName(file)) {
        return FailPlacement(file, error);
    }
    const int fd = file->fd;
    file->fd = -1;
    if (CloseDescriptor(fd) != 0) {
        const int closeError = errno;
        if (linkedAsOutput) {
            unlinkat(file->dirFd, file->name.c_str(), 0);
        }
        return Fail(error, BMPBINARY_ERROR_WRITE_OUTPUT, closeError, file->targetPath);
    }
    if (replace && !ExchangeIntoPlace(file)) {
        return FailPlacement(file, error);
    }
    file->tempPath.clear();
    return true;
}

bool CommitNamed(OutputFile* file, OutputError* error) {
    const int fd = file->fd;
    file->fd = -1;
    if (CloseDescriptor(fd) != 0) {
        return Fail(error, BMPBINARY_ERROR_WRITE_OUTPUT, errno, file->targetPath);
    }
    if ((file->flags & kOutputNoReplace) != 0) {
        return PlaceWithoutReplacing(file) || FailPlacement(file, error);
    }
    if (!ExchangeIntoPlace(file)) {
        return FailPlacement(file, error);
    }
    file->tempPath.clear();
    return true;
}

} // namespace

// ---- 9. The functions of output_file.h ----

bool WriteOutputFile(OutputFile* file, const void* data, std::size_t size, int* error) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    while (size > 0) {
        const ssize_t n = WriteRetrying(file->fd, bytes, size);
        if (n <= 0) {
            *error = n < 0 ? errno : EIO;
            return false;
        }
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool CommitOutputFile(OutputFile* file, OutputError* error) {
    bool committed = false;
    try {
        if (file->fd < 0) {
            Fail(error, BMPBINARY_ERROR_WRITE_OUTPUT, EBADF, file->targetPath);
        } else if (file->direct) {
            const int fd = file->fd;
            file->fd = -1;
            committed = CloseDescriptor(fd) == 0 ||
                        Fail(error, BMPBINARY_ERROR_WRITE_OUTPUT, errno, file->targetPath);
        } else if (file->unnamed) {
            committed = CommitUnnamed(file, error);
        } else {
            committed = CommitNamed(file, error);
        }
    } catch (const std::bad_alloc&) {
        // Naming the temporary file is all that allocates here.
        error->result = BMPBINARY_ERROR_OUT_OF_MEMORY;
        error->error = ENOMEM;
    }
    if (committed) {
        file->createdTarget = false; // replaced: it is the output now
    }
    Discard(file);
    return committed;
}

} // namespace bmpbinary

#endif // !_WIN32
