/*
 * Finds, watches, signals and starts processes, and lets a program hold a lock file for as long as
 * it runs. Numbers are reused, so a process is known by its number and start time together;
 * ProcessHandle keeps both, with a pidfd where the system gives one. The searches by name work on
 * bare numbers, which Open checks before they become handles. RunLock rests on a write lock of an
 * open file, and the note in that file merely helps IsTaken to name the holder, which is checked
 * against /proc first.
 */
#include "platform/processlist.h"

#include "platform/textconv.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace kvnplatform
{

namespace
{

// The folder of a process in /proc belongs to its effective user, so callers compare the result
// with geteuid().
bool ReadOwner(pid_t pid, uid_t& owner)
{
    struct stat info;
    const std::string path = "/proc/" + std::to_string(pid);
    if (::stat(path.c_str(), &info) != 0)
        return false;
    owner = info.st_uid;
    return true;
}

bool OwnedByCurrentUser(pid_t pid)
{
    uid_t owner = 0;
    return ReadOwner(pid, owner) && owner == ::geteuid();
}

} // namespace

bool ReadProcessStat(pid_t pid, unsigned long long& startTime, char& state)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!in || !std::getline(in, text))
        return false;
    // The command name in parentheses may hold anything; fields follow the last ')'.
    const size_t close = text.rfind(')');
    if (close == std::string::npos)
        return false;
    std::istringstream fields(text.substr(close + 1));
    std::string field;
    // The text after the parenthesis begins at field 3. The loop drops fields 4 to 21, eighteen in
    // all, so the last read gets field 22.
    fields >> state;
    // Field 3 is the state; the start time is field 22.
    for (int i = 4; i < 22 && (fields >> field); ++i)
    {
    }
    return static_cast<bool>(fields >> startTime);
}

ProcessHandle::~ProcessHandle()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

ProcessHandle::ProcessHandle(ProcessHandle&& other) noexcept
    : m_pid(other.m_pid), m_fd(other.m_fd), m_startTime(other.m_startTime), m_owner(other.m_owner)
{
    // The descriptor has one owner: without this reset both objects would close it.
    other.m_pid = 0;
    other.m_fd = -1;
}

ProcessHandle& ProcessHandle::operator=(ProcessHandle&& other) noexcept
{
    // Assigning a handle to itself would otherwise close the descriptor it is about to keep.
    if (this != &other)
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_pid = other.m_pid;
        m_fd = other.m_fd;
        m_startTime = other.m_startTime;
        m_owner = other.m_owner;
        other.m_pid = 0;
        other.m_fd = -1;
    }
    return *this;
}

ProcessHandle ProcessHandle::Open(pid_t pid)
{
    return Open(pid, false);
}

ProcessHandle ProcessHandle::OpenOfAnyUser(pid_t pid)
{
    return Open(pid, true);
}

ProcessHandle ProcessHandle::Open(pid_t pid, bool ofAnyUser)
{
    ProcessHandle handle;
    uid_t owner = 0;
    if (pid <= 0 || !ReadOwner(pid, owner) || (!ofAnyUser && owner != ::geteuid()))
        return handle;
    char state = 0;
    unsigned long long startTime = 0;
    if (!ReadProcessStat(pid, startTime, state) || state == 'Z' || state == 'X')
        return handle;
#ifdef SYS_pidfd_open
    // On a system without this call the result is -1, and the handle then works by number and
    // start time alone.
    handle.m_fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#endif
    // Opened by number: make sure the number still names the same process.
    unsigned long long again = 0;
    uid_t ownerAgain = 0;
    // If 500 started at tick 1000 and was replaced by a process started at 2000 before the pidfd
    // was opened, the second reading differs and the handle stays empty. The owner is compared
    // too, as a process can change its user and keep its start time.
    if (!ReadProcessStat(pid, again, state) || again != startTime || !ReadOwner(pid, ownerAgain) ||
        ownerAgain != owner)
    {
        if (handle.m_fd >= 0)
            ::close(handle.m_fd);
        handle.m_fd = -1;
        return handle;
    }
    handle.m_pid = pid;
    handle.m_startTime = startTime;
    handle.m_owner = owner;
    return handle;
}

bool ProcessHandle::IsRunning() const
{
    if (!IsOk())
        return false;
    if (m_fd >= 0)
    {
        // A pidfd becomes readable when its process ends, even before its parent has collected it.
        // The zero timeout makes this a question, not a wait.
        pollfd wait{m_fd, POLLIN, 0};
        if (::poll(&wait, 1, 0) > 0)
            return false;
    }
    unsigned long long startTime = 0;
    char state = 0;
    return ReadProcessStat(m_pid, startTime, state) && startTime == m_startTime && state != 'Z' &&
           state != 'X';
}

bool ProcessHandle::Signal(int signal) const
{
    if (!IsOk())
        return false;
#ifdef SYS_pidfd_send_signal
    // The pidfd stays bound to its process, so the signal cannot reach a later one with the same
    // number.
    if (m_fd >= 0)
        return ::syscall(SYS_pidfd_send_signal, m_fd, signal, nullptr, 0) == 0;
#endif
    return IsRunning() && ::kill(m_pid, signal) == 0;
}

bool ProcessHandle::MaySignal() const
{
    if (!IsOk())
        return false;
    // Signal 0 is only the system's check of the right.
    errno = 0;
    // Only a refusal counts as no: a process that has ended also gives true. The reset of errno
    // matters because Signal can return false without setting it, and an old EPERM would then be
    // read as a refusal.
    return Signal(0) || errno != EPERM;
}

bool ProcessHandle::WaitForExit(int timeoutMs) const
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (IsRunning())
    {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                .count();
        if (left <= 0)
            return false;
        if (m_fd >= 0)
        {
            // Ends early when the process does; otherwise IsRunning looks again after 50 ms at
            // most.
            pollfd wait{m_fd, POLLIN, 0};
            ::poll(&wait, 1, static_cast<int>(std::min<long long>(left, 50)));
        }
        else
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min<long long>(left, 20)));
        }
    }
    return true;
}

// Asks with SIGTERM, then forces with SIGKILL. The results of the signals are not looked at, so
// with a grace of 3000 ms a process that cannot be signalled gives false after about 5 seconds.
bool ProcessHandle::Close(int graceMs) const
{
    if (!IsRunning())
        return true;
    Signal(SIGTERM);
    if (WaitForExit(graceMs))
        return true;
    Signal(SIGKILL);
    return WaitForExit(2000);
}

wxString ExecutableBaseName(pid_t pid)
{
    char target[PATH_MAX];
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    // readlink() writes no terminating zero, so the length it returns is what bounds the text.
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0)
        return wxString();
    std::string path(target, static_cast<size_t>(n));
    // The system adds this to the link when the program's file has been removed while it runs:
    // "/usr/bin/app (deleted)" gives "app".
    const std::string deleted = " (deleted)";
    if (path.size() > deleted.size() &&
        path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0)
        path.resize(path.size() - deleted.size());
    return FromUtf8(path.substr(path.rfind('/') + 1));
}

std::vector<pid_t> FindProcessesByName(const wxString& name)
{
    std::vector<pid_t> found;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr)
        return found;
    const pid_t self = ::getpid();
    while (dirent* entry = ::readdir(proc))
    {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        // Only names that are numbers throughout are processes; "self" or "12a" is passed over,
        // and so is this process.
        if (end == entry->d_name || *end != '\0' || pid <= 0 || pid == self)
            continue;
        if (!OwnedByCurrentUser(static_cast<pid_t>(pid)))
            continue;
        if (ExecutableBaseName(static_cast<pid_t>(pid)).IsSameAs(name, false))
            found.push_back(static_cast<pid_t>(pid));
    }
    ::closedir(proc);
    // readdir() promises no order; sorting makes FindProcessByName try the lowest number first.
    std::sort(found.begin(), found.end());
    return found;
}

ProcessHandle FindProcessByName(const wxString& name)
{
    for (pid_t pid : FindProcessesByName(name))
    {
        // A process may have ended since the list was made, so numbers that no longer open are
        // passed over.
        ProcessHandle handle = ProcessHandle::Open(pid);
        if (handle.IsOk() && handle.IsRunning())
            return handle;
    }
    return ProcessHandle();
}

} // namespace kvnplatform

namespace kvnplatform
{

bool LaunchDetached(const std::vector<wxString>& argv)
{
    // posix_spawn() does not search PATH, so the program must be named by its full path.
    if (argv.empty() || !argv[0].StartsWith(wxS("/")))
        return false;
    std::vector<std::string> storage;
    for (const wxString& word : argv)
        storage.push_back(ToUtf8(word));
    // Taken only once storage is complete: a string added later could move the others and leave
    // these pointers dangling.
    std::vector<char*> pointers;
    for (std::string& word : storage)
        pointers.push_back(word.data());
    pointers.push_back(nullptr);

    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    // The new session detaches the program from this one's terminal. The emptied mask keeps
    // signals blocked in the calling thread from staying blocked in the program, and applies only
    // with its flag set.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, pointers[0], nullptr, &attributes, pointers.data(), environ);
    posix_spawnattr_destroy(&attributes);
    if (rc != 0)
        return false;
    // A new session does not change the parent: the program is still a child and would stay a
    // zombie if nobody waited for it.
    ReapWhenEnded(pid);
    return true;
}

void ReapWhenEnded(pid_t pid)
{
    std::thread(
        [pid]
        {
            // The wait is repeated only when a signal interrupts it; another error, such as pid
            // not being a child of this process, ends the thread.
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR)
            {
            }
        })
        .detach();
}

} // namespace kvnplatform

namespace kvnplatform
{

namespace
{

// The whole file, for a lock of one open file (released when it closes).
struct flock WholeFile(short type)
{
    // Zeroed because the open-file lock commands refuse a nonzero l_pid.
    struct flock lock = {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    // A length of 0 reaches to the end of the file however far it grows.
    lock.l_len = 0;
    return lock;
}

enum class Seen
{
    No,
    Yes,
    Hidden // this user may not look at the process's open files
};

// Whether process pid holds a write lock on the file of the kind RunLock
// takes: one of its open files is that file, and the system lists an
// open-file-description write lock as that open file's own. A lock of
// another kind (flock, a process-owned lock) on the same file is someone
// else's business, and names no holder of the run lock.
Seen HoldsWriteLock(pid_t pid, const struct stat& file)
{
    const std::string process = "/proc/" + std::to_string(pid);
    DIR* fds = ::opendir((process + "/fd").c_str());
    // A process that has ended has no such folder and counts as No; only a refusal is Hidden.
    if (fds == nullptr)
        return errno == EACCES || errno == EPERM ? Seen::Hidden : Seen::No;
    Seen seen = Seen::No;
    while (seen == Seen::No)
    {
        const dirent* entry = ::readdir(fds);
        if (entry == nullptr)
            break;
        struct stat info;
        // Device and inode are compared, not paths, so the file is recognised under whatever name
        // it was opened.
        if (entry->d_name[0] == '.' || ::stat((process + "/fd/" + entry->d_name).c_str(), &info) != 0 ||
            info.st_dev != file.st_dev || info.st_ino != file.st_ino)
            continue;
        std::ifstream details(process + "/fdinfo/" + entry->d_name);
        std::string line;
        while (std::getline(details, line))
            if (line.rfind("lock:", 0) == 0 && line.find(" OFDLCK ") != std::string::npos &&
                line.find(" WRITE ") != std::string::npos)
                seen = Seen::Yes;
    }
    ::closedir(fds);
    return seen;
}

// The process of the lowest number that is seen holding a write lock on the
// file; 0 when this user sees none.
pid_t SeenHolder(const struct stat& file)
{
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr)
        return 0;
    pid_t found = 0;
    while (const dirent* entry = ::readdir(proc))
    {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        // Numbers above the best so far are skipped before their open files are searched: after
        // 700 is found, 900 is passed over and 300 still examined.
        if (end == entry->d_name || *end != '\0' || pid <= 0 || (found != 0 && pid >= found))
            continue;
        if (HoldsWriteLock(static_cast<pid_t>(pid), file) == Seen::Yes)
            found = static_cast<pid_t>(pid);
    }
    ::closedir(proc);
    return found;
}

} // namespace

bool RunLock::Acquire(const wxString& path)
{
    // Such locks conflict between two open files even within one process, so a lock still held on
    // the same path would make this call fail. When the call fails, the earlier lock is gone all
    // the same.
    Release();
    const std::string native = ToUtf8(path);
    // O_CLOEXEC keeps a launched program from inheriting the open file, and with it the lock.
    // O_NONBLOCK avoids hanging on special files. The file is not truncated here, as the note may
    // belong to a current holder.
    const int fd = ::open(native.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
    if (fd < 0)
        return false;
    struct stat info;
    struct flock lock = WholeFile(F_WRLCK);
    // F_OFD_SETLK does not wait: it fails at once when another open file holds a conflicting lock.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || ::fcntl(fd, F_OFD_SETLK, &lock) != 0)
    {
        ::close(fd);
        return false;
    }
    unsigned long long startTime = 0;
    char state = 0;
    ReadProcessStat(::getpid(), startTime, state);
    const std::string text = std::to_string(::getpid()) + " " + std::to_string(startTime) + "\n";
    // Who holds it is a note for others; the lock itself is what counts.
    if (::ftruncate(fd, 0) == 0 && ::pwrite(fd, text.data(), text.size(), 0) < 0)
    {
    }
    m_fd = fd;
    return true;
}

// Closing the descriptor drops the lock. The file stays with its old note, so a note alone never
// means that the lock is taken.
void RunLock::Release()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

bool RunLock::IsTaken(const wxString& path, ProcessHandle* holder)
{
    if (holder)
        *holder = ProcessHandle();
    const std::string native = ToUtf8(path);
    const int fd = ::open(native.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return false;
    struct flock lock = WholeFile(F_WRLCK);
    // This only asks and places no lock; l_type comes back as F_UNLCK when a write lock could be
    // had.
    const bool taken = ::fcntl(fd, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
    if (taken && holder)
    {
        char text[64] = {};
        const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
        long long pid = 0;
        unsigned long long written = 0;
        unsigned long long startTime = 0;
        char state = 0;
        // The number is trusted only while it names the process that wrote
        // it: a holder that has not written yet leaves an older note.
        struct stat file;
        const bool fileKnown = ::fstat(fd, &file) == 0;
        if (n > 0 && std::sscanf(text, "%lld %llu", &pid, &written) == 2 && pid > 0 &&
            ReadProcessStat(static_cast<pid_t>(pid), startTime, state) && startTime == written && fileKnown)
        {
            ProcessHandle opened = ProcessHandle::OpenOfAnyUser(static_cast<pid_t>(pid));
            // Read again after opening, as the number could have passed to another process since
            // the first comparison.
            if (opened.IsOk() && ReadProcessStat(static_cast<pid_t>(pid), startTime, state) &&
                startTime == written)
            {
                const Seen holds = HoldsWriteLock(opened.GetPid(), file);
                // Where the open files cannot be looked at, the note is accepted for a process of
                // this user's, or for one this user may not signal.
                if (holds == Seen::Yes ||
                    (holds == Seen::Hidden && (opened.GetOwner() == ::geteuid() || !opened.MaySignal())))
                    *holder = std::move(opened);
            }
        }
        // A note that names no holder (a stale or a forged one, or the one
        // of a process that shares its open file with another and has
        // ended): the holder is looked for among the processes this user
        // can see holding the lock.
        if (!holder->IsOk() && fileKnown)
        {
            const pid_t seen = SeenHolder(file);
            if (seen > 0)
            {
                ProcessHandle opened = ProcessHandle::OpenOfAnyUser(seen);
                // The lock is checked again because the number may have changed hands between the
                // search and the opening.
                if (opened.IsOk() && HoldsWriteLock(seen, file) == Seen::Yes)
                    *holder = std::move(opened);
            }
        }
    }
    ::close(fd);
    // Can be true with an empty holder, so callers must check the handle before using it.
    return taken;
}

} // namespace kvnplatform
