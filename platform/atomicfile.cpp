#include "platform/atomicfile.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace kvnplatform
{

bool WriteAll(int fd, const void* data, std::size_t length)
{
    const char* next = static_cast<const char*>(data);
    while (length > 0)
    {
        const ssize_t put = ::write(fd, next, length);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
        {
            if (put == 0)
                errno = EIO;
            return false;
        }
        next += put;
        length -= static_cast<std::size_t>(put);
    }
    return true;
}

namespace
{

// The folder that holds path, and path's last part.
std::string FolderOf(const std::string& path)
{
    const std::string::size_type slash = path.rfind('/');
    return slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
}
std::string LastPartOf(const std::string& path)
{
    const std::string::size_type slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// path up to and with its last slash ("" for a bare name).
std::string FolderPrefixOf(const std::string& path)
{
    const std::string::size_type slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// The longest ending CreateBeside gives a name: ".PID.N.XXXXXXXX.tmp".
constexpr std::size_t kLongestTemporaryEnding = 40;
constexpr std::size_t kLongestName = 255; // NAME_MAX of the usual file systems

// The part of a temporary's name before its ending, made from the name of the
// file it is written for: that name itself, or, where the name and the
// ending would not fit in a folder's name, its start and a checksum of the
// whole (the same for every writer of that name, so that it is found again).
std::string TemporaryStem(const std::string& name)
{
    if (name.size() + kLongestTemporaryEnding <= kLongestName)
        return name;
    std::uint32_t hash = 2166136261u; // FNV-1a
    for (unsigned char c : name)
        hash = (hash ^ c) * 16777619u;
    std::size_t keep = kLongestName - kLongestTemporaryEnding - 10;
    while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80)
        --keep; // never half a UTF-8 character
    char checksum[16];
    std::snprintf(checksum, sizeof checksum, "~%08x", static_cast<unsigned>(hash));
    return name.substr(0, keep) + checksum;
}

// A new file beside path, created exclusively; its name in temp. -1 on failure.
int CreateBeside(const std::string& path, mode_t mode, std::string& temp)
{
    static std::atomic<unsigned> sequence{0};
    thread_local std::minstd_rand random(std::random_device{}());
    const std::string start = FolderPrefixOf(path) + TemporaryStem(LastPartOf(path));
    for (int attempt = 0; attempt < 16; ++attempt)
    {
        char suffix[64];
        std::snprintf(suffix, sizeof suffix, ".%ld.%u.%08x.tmp", static_cast<long>(::getpid()), sequence++,
                      static_cast<unsigned>(random()));
        temp = start + suffix;
        const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    return -1;
}

// A write beyond the file-size limit (ulimit -f) raises SIGXFSZ, whose default
// ends the process and leaves the temporary behind. The size is known before
// the write: one over the limit fails with EFBIG, as a full disk would, and
// the signal's disposition, which programs started later inherit, is never
// changed.
bool FitsTheFileSizeLimit(std::size_t size)
{
    struct rlimit limit;
    if (::getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
        size <= static_cast<std::size_t>(limit.rlim_cur))
        return true;
    errno = EFBIG;
    return false;
}

// Whether name is base followed by the suffix CreateBeside gives:
// ".PID.N.XXXXXXXX.tmp".
bool IsTemporaryOf(const std::string& name, const std::string& base)
{
    if (name.size() <= base.size() || name.compare(0, base.size(), base) != 0)
        return false;
    const char* p = name.c_str() + base.size();
    auto digits = [&p](bool hex, std::size_t exactly)
    {
        std::size_t n = 0;
        while (hex ? std::isxdigit(static_cast<unsigned char>(*p))
                   : std::isdigit(static_cast<unsigned char>(*p)))
        {
            ++p;
            ++n;
        }
        return exactly ? n == exactly : n > 0;
    };
    return *p++ == '.' && digits(false, 0) && *p++ == '.' && digits(false, 0) && *p++ == '.' &&
           digits(true, 8) && std::strcmp(p, ".tmp") == 0;
}

// What stands at a lock file's name instead of a regular file, in words.
std::string KindOf(mode_t mode)
{
    if (S_ISDIR(mode))
        return "a folder";
    if (S_ISFIFO(mode))
        return "a FIFO";
    if (S_ISSOCK(mode))
        return "a socket";
    if (S_ISLNK(mode))
        return "a symbolic link";
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return "a device";
    return "something other than a regular file";
}

} // namespace

bool RenameNoReplace(const std::string& from, const std::string& to)
{
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP)
        return false;
    if (::link(from.c_str(), to.c_str()) == 0)
    {
        ::unlink(from.c_str());
        return true;
    }
    if (errno != EPERM && errno != ENOTSUP && errno != EOPNOTSUPP && errno != ENOSYS && errno != EMLINK)
        return false;
    const int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    struct stat placeholder;
    const bool known = ::fstat(fd, &placeholder) == 0;
    ::close(fd);
    if (::rename(from.c_str(), to.c_str()) == 0)
        return true;
    const int error = errno;
    // Only the empty file made here is taken back.
    struct stat there;
    if (known && ::lstat(to.c_str(), &there) == 0 && there.st_ino == placeholder.st_ino &&
        there.st_dev == placeholder.st_dev && there.st_size == 0)
        ::unlink(to.c_str());
    errno = error;
    return false;
}

bool SyncFolderOf(const std::string& path)
{
    const int fd = ::open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // A file system that cannot sync a folder (EINVAL) keeps its own order.
    const bool synced = ::fsync(fd) == 0 || errno == EINVAL || errno == EROFS;
    const int error = errno;
    ::close(fd);
    errno = error;
    return synced;
}

int OpenLockFile(const std::string& lockPath, int& error, std::string& cause)
{
    const std::string name = LastPartOf(lockPath);
    const int folderFd = ::open(FolderOf(lockPath).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat folder;
    if (folderFd < 0 || ::fstat(folderFd, &folder) != 0)
    {
        error = errno;
        cause = std::string("its folder cannot be opened: ") + std::strerror(error);
        if (folderFd >= 0)
            ::close(folderFd);
        return -1;
    }
    // Root's lock in a folder of another user's is that user's, who could not
    // take the lock on their own file otherwise; every other lock is its
    // maker's. Only these owners are trusted: a lock file of another user's
    // would let that user hold off this user's updates.
    const uid_t self = ::geteuid();
    const uid_t owner = self == 0 ? folder.st_uid : self;
    auto fail = [&](int fd, int code, const std::string& why)
    {
        if (fd >= 0)
            ::close(fd);
        ::close(folderFd);
        error = code;
        cause = why;
        return -1;
    };
    // O_NONBLOCK: a FIFO planted at the name must not hang the open; looked
    // at first so that nothing but a regular file is even opened.
    const int flags = O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    int fd = -1;
    bool made = false;
    for (int attempt = 0; attempt < 4 && fd < 0; ++attempt)
    {
        fd = ::openat(folderFd, name.c_str(), flags | O_CREAT | O_EXCL, 0600);
        made = fd >= 0;
        if (fd >= 0 || errno != EEXIST)
            break;
        struct stat there;
        if (::fstatat(folderFd, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(there.st_mode))
            return fail(-1, S_ISLNK(there.st_mode) ? ELOOP : EINVAL,
                        KindOf(there.st_mode) + " stands at its name, not a regular file");
        fd = ::openat(folderFd, name.c_str(), flags); // ENOENT: removed meanwhile, made again
        if (fd < 0 && errno != ENOENT)
            break;
    }
    if (fd < 0)
    {
        const int code = errno;
        return fail(-1, code,
                    code == ELOOP ? "a symbolic link stands at its name" : std::string(std::strerror(code)));
    }
    struct stat st;
    if (::fstat(fd, &st) != 0)
        return fail(fd, errno, std::strerror(errno));
    if (!S_ISREG(st.st_mode))
        return fail(fd, EINVAL, KindOf(st.st_mode) + " stands at its name, not a regular file");
    if (made && self == 0 && owner != 0 && ::fchown(fd, owner, folder.st_gid) == 0)
        st.st_uid = owner;
    if (st.st_nlink != 1)
        return fail(fd, EMLINK, "it has other names (hard links): it may be another file");
    if (st.st_uid != owner && st.st_uid != self)
        return fail(fd, EPERM,
                    "it belongs to user " + std::to_string(st.st_uid) + ", not to the folder's user");
    // A lock file others may read could be held by them (flock needs only a
    // read): made private again.
    if ((st.st_mode & 077) != 0 && ::fchmod(fd, st.st_mode & 0700) != 0)
        return fail(fd, errno, std::string("it cannot be made private: ") + std::strerror(errno));
    ::close(folderFd);
    return fd;
}

std::string DescribeProcess(pid_t holder)
{
    if (holder <= 0)
        return "another process";
    const std::string number = "process " + std::to_string(holder);
    std::ifstream comm("/proc/" + std::to_string(holder) + "/comm");
    if (!comm)
        return number + " (ended; a process it started shares the lock)";
    std::string name;
    std::getline(comm, name);
    const std::string named = number + (name.empty() ? std::string() : " (" + name + ")");
    // Another thread, or another open of the lock file, of the very process
    // that waits.
    return holder == ::getpid() ? named + ", this process itself" : named;
}

namespace
{

// How much of /proc a search for a lock's live holder may read: enough for a
// desktop's processes, bounded where thousands run.
constexpr int kMostProcessesLookedAt = 4096;
constexpr int kMostDescriptorsLookedAt = 65536;

enum class Holds
{
    Yes,
    No,
    Unknown, // its descriptors cannot be read (another user's process)
};

// Whether a line of /proc/locks or of an fdinfo ("1: FLOCK  ADVISORY  WRITE
// 1234 08:01:5678 0 EOF") lists a granted lock on the inode of file: 2 when
// on its device too, 1 when on another device (an overlay lists the lock
// under the device below it), 0 when not. A waiter's lines hold "->".
int ListsLockOn(const std::string& line, const struct stat& file, long& pid)
{
    if (line.find("->") != std::string::npos)
        return 0;
    std::istringstream fields(line);
    std::string number, kind, advisory, access, device;
    if (!(fields >> number >> kind >> advisory >> access >> pid >> device))
        return 0;
    unsigned major = 0, minor = 0;
    unsigned long long inode = 0;
    if (std::sscanf(device.c_str(), "%x:%x:%llu", &major, &minor, &inode) != 3 || inode != file.st_ino)
        return 0;
    return major == ::major(file.st_dev) && minor == ::minor(file.st_dev) ? 2 : 1;
}

// Whether process pid holds a lock on lockFile through one of its
// descriptors: one whose fdinfo lists a granted lock on that file. Only
// /proc is read, never the files the process has open. budget counts the
// descriptors looked at.
Holds HoldsLockOn(pid_t pid, const struct stat& lockFile, int& budget)
{
    const std::string proc = "/proc/" + std::to_string(pid);
    const int fdFolder = ::open((proc + "/fd").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fdFolder < 0)
        return Holds::Unknown;
    DIR* dir = ::fdopendir(fdFolder);
    if (!dir)
    {
        ::close(fdFolder);
        return Holds::Unknown;
    }
    Holds holds = Holds::No;
    while (holds == Holds::No)
    {
        const dirent* entry = ::readdir(dir);
        if (!entry)
            break;
        if (entry->d_name[0] == '.')
            continue;
        if (--budget < 0)
        {
            holds = Holds::Unknown;
            break;
        }
        std::ifstream info(proc + "/fdinfo/" + entry->d_name);
        std::string line;
        while (holds == Holds::No && std::getline(info, line))
        {
            long shown = 0;
            const int listed =
                line.compare(0, 5, "lock:") == 0 ? ListsLockOn(line.substr(5), lockFile, shown) : 0;
            // On another device: only when the descriptor opens that very file.
            struct stat st;
            if (listed == 2 || (listed == 1 && ::fstatat(fdFolder, entry->d_name, &st, 0) == 0 &&
                                st.st_ino == lockFile.st_ino && st.st_dev == lockFile.st_dev))
                holds = Holds::Yes;
        }
    }
    ::closedir(dir);
    return holds;
}

// A live process other than listed that holds the lock on lockFile through
// a descriptor it shares with the process that took it (one it forked); 0
// when none of the processes this one may look into does.
pid_t LiveLockHolder(const struct stat& lockFile, pid_t listed)
{
    DIR* dir = ::opendir("/proc");
    if (!dir)
        return 0;
    int processes = kMostProcessesLookedAt;
    int descriptors = kMostDescriptorsLookedAt;
    pid_t found = 0;
    while (const dirent* entry = ::readdir(dir))
    {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end != '\0' || pid == listed)
            continue;
        if (--processes < 0 || descriptors <= 0)
            break;
        if (HoldsLockOn(static_cast<pid_t>(pid), lockFile, descriptors) == Holds::Yes)
        {
            found = static_cast<pid_t>(pid);
            break;
        }
    }
    ::closedir(dir);
    return found;
}

// The process /proc/locks lists as the one that took a lock on the file: 0
// when the list shows none (a number outside this process's view), -1 when
// it lists no lock on the file at all.
pid_t ListedLockTaker(const struct stat& st)
{
    // A lock listed on the inode under another device than fstat() shows
    // (an overlay's) is the file's when none is listed on its own device.
    std::ifstream locks("/proc/locks");
    std::string line;
    pid_t sameInode = -1;
    while (std::getline(locks, line))
    {
        long pid = 0;
        const int listed = ListsLockOn(line, st, pid);
        const pid_t shown = pid > 0 ? static_cast<pid_t>(pid) : 0;
        if (listed == 2 && shown > 0)
            return shown;
        if (listed != 0 && sameInode <= 0)
            sameInode = shown;
    }
    return sameInode;
}

} // namespace

pid_t FileLockHolder(int fd)
{
    struct stat st;
    if (::fstat(fd, &st) != 0)
        return 0;
    const pid_t listed = ListedLockTaker(st);
    if (listed < 0)
        return 0;
    // The list names the process that took the lock; it is shared by the
    // processes that process forked (and programs they ran) with the open
    // file, and outlives it while one of them lives. A taker that has ended
    // (or whose number now belongs to another program, or that closed its
    // copy) does not hold it: then one that does is named, when this process
    // may see it.
    int budget = kMostDescriptorsLookedAt;
    if (listed > 0 && ::access(("/proc/" + std::to_string(listed)).c_str(), F_OK) == 0 &&
        HoldsLockOn(listed, st, budget) != Holds::No)
        return listed;
    const pid_t live = LiveLockHolder(st, listed);
    return live != 0 ? live : listed;
}

int TakeFileLock(int fd, const std::string& lockPath, const LockWait& wait, pid_t& holder)
{
    return TakeFileLock(fd, LOCK_EX, lockPath, wait, holder);
}

int TakeFileLock(int fd, int operation, const std::string& lockPath, const LockWait& wait, pid_t& holder)
{
    holder = 0;
    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    bool told = false;
    auto pause = std::chrono::milliseconds(5);
    for (;;)
    {
        if (::flock(fd, operation | LOCK_NB) == 0)
            return 0;
        if (errno == EINTR)
            continue;
        if (errno != EWOULDBLOCK)
            return errno;
        const auto waited = Clock::now() - start;
        // Told before it is given up: a waiter that was slow to run (a
        // loaded machine) is still told before its wait ends.
        if (!told && waited >= wait.tellAfter)
        {
            told = true;
            const pid_t seen = FileLockHolder(fd);
            if (wait.waiting)
                wait.waiting(lockPath, seen);
            else
                std::fprintf(stderr, "waiting for the lock %s: it is held by %s\n", lockPath.c_str(),
                             DescribeProcess(seen).c_str());
        }
        if (waited >= wait.giveUpAfter)
        {
            holder = FileLockHolder(fd);
            return ETIMEDOUT;
        }
        if (wait.cancelled && wait.cancelled())
        {
            holder = FileLockHolder(fd);
            return ECANCELED;
        }
        // Short at first, so that a lock held for a moment costs little; never
        // so long that the deadline or a cancel is noticed late.
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(100));
    }
}

void RemoveLeftTemporaries(const std::string& path)
{
    const std::string base = TemporaryStem(LastPartOf(path));
    const int folderFd = ::open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folderFd < 0)
        return;
    DIR* dir = ::fdopendir(folderFd);
    if (!dir)
    {
        ::close(folderFd);
        return;
    }
    while (const dirent* entry = ::readdir(dir))
        if (IsTemporaryOf(entry->d_name, base))
            ::unlinkat(folderFd, entry->d_name, 0); // removes a link itself, never what it names
    ::closedir(dir);
}

FileUpdateLock::FileUpdateLock(const std::string& path) : FileUpdateLock(path, LockWait())
{
}

FileUpdateLock::FileUpdateLock(const std::string& path, const LockWait& wait)
    : m_lockPath(path + ".lock"), m_owner(::getpid())
{
    const int fd = OpenLockFile(m_lockPath, m_error, m_cause);
    if (fd < 0)
        return;
    m_error = TakeFileLock(fd, m_lockPath, wait, m_holder);
    if (m_error != 0)
    {
        ::close(fd);
        return;
    }
    m_fd = fd;
    RemoveLeftTemporaries(path);
}

FileUpdateLock::~FileUpdateLock()
{
    if (m_fd < 0)
        return;
    // A process forked meanwhile shares the open lock file: unlocking it
    // there would release the holder's lock. Only the holder unlocks, before
    // it closes, so that the lock ends with it while such a process lives.
    if (::getpid() == m_owner)
        ::flock(m_fd, LOCK_UN);
    ::close(m_fd);
}

std::string FileUpdateLock::Cause() const
{
    switch (m_error)
    {
    case 0:
        return std::string();
    case ETIMEDOUT:
        return "it is held by " + DescribeProcess(m_holder) + "; given up after waiting";
    case ECANCELED:
        return "it is held by " + DescribeProcess(m_holder) + "; the wait was cancelled";
    default:
        return m_cause.empty() ? std::string(std::strerror(m_error)) : m_cause;
    }
}

namespace
{

// Gives the file at fd the owner, group and permission bits of the file
// kept, as far as this process may. False (errno set) when the permission
// bits could not be set.
bool TakeAccessOf(int fd, const struct stat& kept)
{
    mode_t permissions = kept.st_mode & 0777;
    // Before the permission bits: a change of owner may clear some of them.
    if (::fchown(fd, kept.st_uid, kept.st_gid) != 0 && ::fchown(fd, static_cast<uid_t>(-1), kept.st_gid) != 0)
        permissions &= ~static_cast<mode_t>(070); // the group is the writer's, not the one let in
    return ::fchmod(fd, permissions) == 0;
}

bool Replace(const std::string& path, const std::string& bytes, mode_t mode, bool exclusive,
             const struct stat* kept)
{
    if (!FitsTheFileSizeLimit(bytes.size()))
        return false;
    std::string temp;
    const int fd = CreateBeside(path, mode, temp);
    if (fd < 0)
        return false;
    // The access first, so that the bytes are never open to more than that.
    bool ok =
        (!kept || TakeAccessOf(fd, *kept)) && WriteAll(fd, bytes.data(), bytes.size()) && ::fsync(fd) == 0;
    int error = ok ? 0 : errno;
    if (::close(fd) != 0 && ok)
    {
        ok = false;
        error = errno;
    }
    if (ok)
    {
        if (!exclusive)
            ok = ::rename(temp.c_str(), path.c_str()) == 0;
        // The exclusive form never replaces and fails where a file is.
        else
            ok = RenameNoReplace(temp, path);
        if (!ok)
            error = errno;
    }
    if (!ok)
        ::unlink(temp.c_str());
    if (ok && !SyncFolderOf(path))
    {
        ok = false; // in place, but not known to stay there
        error = errno;
    }
    errno = error;
    return ok;
}

} // namespace

bool WriteFileReplacing(const std::string& path, const std::string& bytes, mode_t mode, bool exclusive)
{
    return Replace(path, bytes, mode, exclusive, nullptr);
}

bool WriteFileReplacingKeepingAccess(const std::string& path, const std::string& bytes, mode_t mode)
{
    struct stat current;
    const bool regular = ::lstat(path.c_str(), &current) == 0 && S_ISREG(current.st_mode);
    return Replace(path, bytes, mode, false, regular ? &current : nullptr);
}

} // namespace kvnplatform
