#include "platform/namedmutex.h"

#include "platform/programdata.h"
#include "platform/textconv.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

// Every named_mutex of one name in a process shares one Shared: ownership
// belongs to a thread, as with a kernel mutex, not to the object. Between
// processes the owner holds flock() on the lock file; while it holds it, the
// file contains its process id, so a holder that died without releasing
// leaves a non-empty file behind and the next owner sees it was abandoned.
struct named_mutex::Shared
{
    std::string lockPath;
    std::mutex guard; // protects the members below
    std::condition_variable released;
    std::thread::id owner;
    unsigned depth = 0;
    int fd = -1;
};

namespace
{

// Never destroyed: mutexes held in other statics may outlive any order of
// destruction at exit.
std::mutex& RegistryGuard()
{
    static std::mutex* guard = new std::mutex;
    return *guard;
}

std::map<std::string, std::weak_ptr<named_mutex::Shared>>& Registry()
{
    static auto* registry = new std::map<std::string, std::weak_ptr<named_mutex::Shared>>;
    return *registry;
}

// A file name made from the mutex name: separators would leave the folder.
wxString LockFileName(const wxString& name)
{
    wxString file;
    for (wxUniChar c : name)
    {
        if (c == '/' || c == '\\' || c < 0x20 || c == 0x7F)
            file += '_';
        else
            file += c;
    }
    if (file.empty() || file == wxS(".") || file == wxS(".."))
        file = wxS("_") + file;
    return file + wxS(".lock");
}

bool MakeFolders(const std::string& folder)
{
    std::string partial;
    for (size_t pos = 0; pos != std::string::npos;)
    {
        pos = folder.find('/', pos + 1);
        partial = folder.substr(0, pos);
        if (!partial.empty() && ::mkdir(partial.c_str(), 0777) != 0 && errno != EEXIST)
            return false;
    }
    return true;
}

} // namespace

wxString named_mutex::LockDirectory()
{
    return kvnplatform::ProgramDataFolder() + wxS("Kavenna/");
}

named_mutex::named_mutex(const wxString& name)
{
    const std::string folder = kvnplatform::ToUtf8(LockDirectory());
    if (!MakeFolders(folder))
        return;
    const std::string path = folder + kvnplatform::ToUtf8(LockFileName(name));

    std::lock_guard<std::mutex> lock(RegistryGuard());
    std::shared_ptr<Shared> shared = Registry()[path].lock();
    if (!shared)
    {
        shared = std::make_shared<Shared>();
        shared->lockPath = path;
        Registry()[path] = shared;
    }
    m_pShared = shared;
}

named_mutex::~named_mutex()
{
    std::lock_guard<std::mutex> lock(RegistryGuard());
    if (m_pShared)
    {
        const std::string path = m_pShared->lockPath;
        m_pShared.reset();
        auto it = Registry().find(path);
        if (it != Registry().end() && it->second.expired())
            Registry().erase(it);
    }
}

std::string named_mutex::LockPath() const
{
    return m_pShared ? m_pShared->lockPath : std::string();
}

bool named_mutex::lock()
{
    return take(kvnplatform::LockWait()) == Taken::Normally;
}

namespace
{

// Who holds the mutex for a thread that waits while another thread of this
// process owns it: this process once that thread has the lock file, else
// the process whose lock that thread itself still waits for.
pid_t InProcessHolder(bool ownerHasTheFile, const std::string& lockPath)
{
    if (ownerHasTheFile)
        return ::getpid();
    // O_PATH: nothing planted at the name is opened for reading; fstat() and
    // the lock list need no more.
    const int fd = ::open(lockPath.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return 0;
    struct stat st;
    const pid_t holder = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? kvnplatform::FileLockHolder(fd) : 0;
    ::close(fd);
    return holder;
}

std::string HeldBy(pid_t holder)
{
    return "it is held by " + kvnplatform::DescribeProcess(holder);
}

} // namespace

named_mutex::Taken named_mutex::take(const kvnplatform::LockWait& wait, std::string* cause)
{
    if (!m_pShared)
    {
        if (cause)
            *cause = "the folder of its lock file cannot be made";
        return Taken::No;
    }
    Shared& s = *m_pShared;
    const std::thread::id self = std::this_thread::get_id();
    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    // A cancel is asked for this often, as a wait for another process asks.
    constexpr std::chrono::milliseconds kAskEvery{100};

    std::unique_lock<std::mutex> guard(s.guard);
    if (s.depth > 0 && s.owner == self)
    {
        ++s.depth;
        return Taken::Normally;
    }
    // Another thread of this process owns it (or reserved it while it waits
    // for another process): waited for under the same deadline, tell and
    // cancel as another process.
    bool told = false;
    auto endWithout = [&](int error)
    {
        const bool ownerHasTheFile = s.fd >= 0;
        guard.unlock();
        if (cause)
            *cause = "the lock " + s.lockPath +
                     " cannot be taken: " + HeldBy(InProcessHolder(ownerHasTheFile, s.lockPath)) +
                     (error == ETIMEDOUT ? "; given up after waiting" : "; the wait was cancelled");
        return Taken::No;
    };
    while (s.depth != 0)
    {
        const Clock::duration waited = Clock::now() - start;
        // Told before it is given up, as a wait for another process is.
        if (!told && waited >= wait.tellAfter)
        {
            told = true;
            const bool ownerHasTheFile = s.fd >= 0;
            guard.unlock();
            const pid_t holder = InProcessHolder(ownerHasTheFile, s.lockPath);
            if (wait.waiting)
                wait.waiting(s.lockPath, holder);
            else
                std::fprintf(stderr, "waiting for the lock %s: %s\n", s.lockPath.c_str(),
                             HeldBy(holder).c_str());
            guard.lock();
            continue;
        }
        if (waited >= wait.giveUpAfter)
            return endWithout(ETIMEDOUT);
        if (wait.cancelled)
        {
            guard.unlock();
            const bool cancelled = wait.cancelled();
            guard.lock();
            if (cancelled && s.depth != 0)
                return endWithout(ECANCELED);
        }
        Clock::time_point until = start + wait.giveUpAfter;
        if (!told)
            until = std::min(until, start + wait.tellAfter);
        if (wait.cancelled)
            until = std::min(until, Clock::now() + kAskEvery);
        s.released.wait_until(guard, until);
    }
    // Reserve the mutex within the process, then wait for the other processes
    // without holding the guard, for what is left of the wait.
    s.owner = self;
    s.depth = 1;
    guard.unlock();

    kvnplatform::LockWait rest = wait;
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    rest.giveUpAfter = std::max(wait.giveUpAfter - spent, std::chrono::milliseconds(0));
    rest.tellAfter = std::max(wait.tellAfter - spent, std::chrono::milliseconds(0));
    if (told) // told once for the whole wait
        rest.waiting = [](const std::string&, pid_t) {};

    auto giveUp = [&](int fd, const std::string& why)
    {
        if (fd >= 0)
            ::close(fd);
        if (cause)
            *cause = "the lock " + s.lockPath + " cannot be taken: " + why;
        guard.lock();
        s.depth = 0;
        s.owner = std::thread::id();
        s.released.notify_all();
        return Taken::No;
    };

    int error = 0;
    std::string why;
    const int fd = kvnplatform::OpenLockFile(s.lockPath, error, why);
    if (fd < 0)
        return giveUp(fd, why);
    pid_t holder = 0;
    error = kvnplatform::TakeFileLock(fd, s.lockPath, rest, holder);
    if (error == ETIMEDOUT || error == ECANCELED)
        return giveUp(fd, HeldBy(holder) +
                              (error == ETIMEDOUT ? "; given up after waiting" : "; the wait was cancelled"));
    if (error != 0)
        return giveUp(fd, std::strerror(error));

    // A regular file of the right owner with one name (OpenLockFile saw to
    // it): the mark is written into the lock file itself and nowhere else.
    struct stat st;
    const bool abandoned = ::fstat(fd, &st) == 0 && st.st_size > 0;
    const std::string pid = std::to_string(::getpid()) + "\n";
    // Best effort: without the mark a later abandonment goes unnoticed, the
    // lock itself still holds.
    const bool marked = ::ftruncate(fd, 0) == 0 &&
                        ::pwrite(fd, pid.data(), pid.size(), 0) == static_cast<ssize_t>(pid.size());
    (void)marked;

    guard.lock();
    s.fd = fd;
    return abandoned ? Taken::Abandoned : Taken::Normally;
}

void named_mutex::unlock()
{
    if (!m_pShared)
        return;
    Shared& s = *m_pShared;
    std::lock_guard<std::mutex> guard(s.guard);
    if (s.depth == 0 || s.owner != std::this_thread::get_id() || s.fd < 0)
        return;
    if (--s.depth > 0)
        return;
    // Clear the mark first: an empty file tells the next owner that this one
    // released the mutex in order.
    const bool cleared = ::ftruncate(s.fd, 0) == 0;
    (void)cleared;
    ::flock(s.fd, LOCK_UN);
    ::close(s.fd);
    s.fd = -1;
    s.owner = std::thread::id();
    s.released.notify_all();
}
