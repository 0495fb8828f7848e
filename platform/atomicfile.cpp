#include "platform/atomicfile.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <random>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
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

// A new file beside path, created exclusively; its name in temp. -1 on failure.
int CreateBeside(const std::string& path, mode_t mode, std::string& temp)
{
    static std::atomic<unsigned> sequence{0};
    thread_local std::minstd_rand random(std::random_device{}());
    for (int attempt = 0; attempt < 16; ++attempt)
    {
        char suffix[64];
        std::snprintf(suffix, sizeof suffix, ".%ld.%u.%08x.tmp", static_cast<long>(::getpid()), sequence++,
                      static_cast<unsigned>(random()));
        temp = path + suffix;
        const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    return -1;
}

// A write beyond the file-size limit (ulimit -f) raises SIGXFSZ, whose default
// ends the process and leaves the temporary behind. Ignored, the write fails
// with EFBIG instead and is handled like a full disk. A disposition that the
// program set itself is left alone. Looked at on every write: a forked child
// may have set the default again.
void FailOverSizeWritesInsteadOfDying()
{
    struct sigaction current = {};
    if (::sigaction(SIGXFSZ, nullptr, &current) == 0 && current.sa_handler == SIG_DFL &&
        !(current.sa_flags & SA_SIGINFO))
    {
        struct sigaction ignore = {};
        ignore.sa_handler = SIG_IGN;
        ::sigemptyset(&ignore.sa_mask);
        ::sigaction(SIGXFSZ, &ignore, nullptr);
    }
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

// A lock file root made in a folder of another user's is given to that user,
// who could not take the lock on their own file otherwise.
void GiveToTheFoldersOwner(int fd, const std::string& lockPath)
{
    struct stat owner;
    if (::stat(FolderOf(lockPath).c_str(), &owner) == 0 && owner.st_uid != 0)
        (void)::fchown(fd, owner.st_uid, owner.st_gid);
}

} // namespace

void RemoveLeftTemporaries(const std::string& path)
{
    const std::string base = LastPartOf(path);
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

FileUpdateLock::FileUpdateLock(const std::string& path) : m_lockPath(path + ".lock")
{
    // Only those who may write the lock file can hold it (0600): a user who
    // may merely read it could otherwise hold off root's updates for good.
    // O_NONBLOCK: a FIFO planted at the name must not hang the open.
    const int flags = O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
    int fd = -1;
    bool made = false;
    for (int attempt = 0; attempt < 4 && fd < 0; ++attempt)
    {
        fd = ::open(m_lockPath.c_str(), flags | O_CREAT | O_EXCL, 0600);
        made = fd >= 0;
        if (fd < 0 && errno == EEXIST)
            fd = ::open(m_lockPath.c_str(), flags); // ENOENT: removed meanwhile, made again
        if (fd < 0 && errno != ENOENT)
            break;
    }
    if (fd < 0)
    {
        m_error = errno;
        return;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
    {
        m_error = EINVAL;
        ::close(fd);
        return;
    }
    if (made && ::geteuid() == 0)
        GiveToTheFoldersOwner(fd, m_lockPath);
    while (::flock(fd, LOCK_EX) != 0)
    {
        if (errno != EINTR)
        {
            m_error = errno;
            ::close(fd);
            return;
        }
    }
    m_fd = fd;
    RemoveLeftTemporaries(path);
}

FileUpdateLock::~FileUpdateLock()
{
    if (m_fd < 0)
        return;
    // Unlocked before it is closed: a process another thread forked meanwhile
    // shares the open lock file until it executes or ends, and would hold the
    // lock that long.
    ::flock(m_fd, LOCK_UN);
    ::close(m_fd);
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
    FailOverSizeWritesInsteadOfDying();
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
        // link() never replaces: the exclusive form fails where a file is.
        ok = (exclusive ? ::link(temp.c_str(), path.c_str()) : ::rename(temp.c_str(), path.c_str())) == 0;
        if (!ok)
            error = errno;
    }
    if (!ok || exclusive)
        ::unlink(temp.c_str());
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
