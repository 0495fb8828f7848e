// The current user's processes by executable name, handles that stay with
// the process they opened, polite closing and detached starts.

#include "platform/processlist.h"
#include "platform/textconv.h"
#include "tests/support/sharedrunlock.h"
#include "tests/support/testenv.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

using namespace kvnplatform;

namespace
{

// A child process of this test, killed and reaped at the end.
class Child
{
public:
    explicit Child(const std::vector<std::string>& argv)
    {
        std::vector<char*> pointers;
        for (const std::string& word : argv)
            pointers.push_back(const_cast<char*>(word.c_str()));
        pointers.push_back(nullptr);
        if (posix_spawn(&m_pid, pointers[0], nullptr, nullptr, pointers.data(), environ) != 0)
            m_pid = -1;
    }
    ~Child()
    {
        if (m_pid > 0)
        {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    pid_t Pid() const { return m_pid; }
    // Reaps the child once it has ended; its exit status.
    int Reap()
    {
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        m_pid = -1;
        return status;
    }

private:
    pid_t m_pid = -1;
};

// A copy of sleep under a name of its own, so that the test finds only it.
std::string ProgramNamed(const std::string& name)
{
    const std::string path = kvntest::MakeTempDir("programs") + "/" + name;
    kvntest::WriteFile(path, kvntest::ReadFile("/bin/sleep"));
    ::chmod(path.c_str(), 0755);
    return path;
}

TEST(ProcessList, FindsTheUsersProcessesByNameIgnoringCase)
{
    const std::string program = ProgramNamed("KvnProbeSleeper");
    Child first({program, "30"});
    Child second({program, "30"});
    ASSERT_GT(first.Pid(), 0);
    ASSERT_TRUE(
        kvntest::PollUntil([&] { return FindProcessesByName(wxS("kvnprobesleeper")).size() == 2; }, 10000));
    const std::vector<pid_t> found = FindProcessesByName(wxS("KVNPROBESLEEPER"));
    EXPECT_EQ(found,
              (std::vector<pid_t>{std::min(first.Pid(), second.Pid()), std::max(first.Pid(), second.Pid())}));
    EXPECT_TRUE(FindProcessesByName(wxS("KvnProbeSleep")).empty()) << "the whole name must match";

    ProcessHandle handle = FindProcessByName(wxS("KvnProbeSleeper"));
    ASSERT_TRUE(handle.IsOk());
    EXPECT_EQ(handle.GetPid(), found.front());
    EXPECT_EQ(ExecutableBaseName(first.Pid()), wxS("KvnProbeSleeper"));
}

TEST(ProcessList, AnEndedProcessIsNeitherFoundNorSignalled)
{
    const std::string program = ProgramNamed("KvnShortLived");
    Child child({program, "30"});
    ASSERT_TRUE(
        kvntest::PollUntil([&] { return !FindProcessesByName(wxS("KvnShortLived")).empty(); }, 10000));
    ProcessHandle handle = ProcessHandle::Open(child.Pid());
    ASSERT_TRUE(handle.IsRunning());
    ::kill(child.Pid(), SIGKILL);
    // A zombie waiting for its parent has ended too.
    EXPECT_TRUE(handle.WaitForExit(5000));
    EXPECT_TRUE(FindProcessesByName(wxS("KvnShortLived")).empty());
    child.Reap();
    EXPECT_FALSE(handle.IsRunning());
    EXPECT_FALSE(handle.Signal(SIGTERM));
}

TEST(ProcessList, CloseAsksFirstAndEndsAProcessThatDoesNotListen)
{
    struct Case
    {
        const char* name;
        const char* script; // $1: the file the script reports to; $2 appears once the trap is set
        bool listens;
    };
    const Case cases[] = {
        {"listens", "trap 'echo asked > \"$1\"; exit 0' TERM; touch \"$2\"; while :; do sleep 0.05; done",
         true},
        {"ignores", "trap 'echo asked > \"$1\"' TERM; touch \"$2\"; while :; do sleep 0.05; done", false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string folder = kvntest::MakeTempDir(c.name);
        const std::string report = folder + "/report";
        const std::string ready = folder + "/ready";
        Child child({"/bin/sh", "-c", c.script, "sh", report, ready});
        ASSERT_TRUE(kvntest::PollUntil([&] { return kvntest::FileExists(ready); }, 10000));
        ProcessHandle handle = ProcessHandle::Open(child.Pid());
        ASSERT_TRUE(handle.IsOk());
        EXPECT_TRUE(handle.Close(500));
        const int status = child.Reap();
        EXPECT_EQ(kvntest::ReadFile(report), "asked\n");
        if (c.listens)
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        else
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    }
}

TEST(ProcessList, AnotherUsersProcessIsNotOpened)
{
    if (::geteuid() != 0)
    {
        // Any process of another user will do.
        pid_t foreign = 0;
        if (DIR* proc = ::opendir("/proc"))
        {
            while (dirent* entry = ::readdir(proc))
            {
                struct stat info;
                const long pid = std::atol(entry->d_name);
                if (pid > 0 && ::stat((std::string("/proc/") + entry->d_name).c_str(), &info) == 0 &&
                    info.st_uid != ::geteuid())
                {
                    foreign = static_cast<pid_t>(pid);
                    break;
                }
            }
            ::closedir(proc);
        }
        if (foreign == 0)
            GTEST_SKIP() << "no process of another user to look at";
        EXPECT_FALSE(ProcessHandle::Open(foreign).IsOk());
        return;
    }
    // As root: a child that became another user must not see this process.
    const pid_t parent = ::getpid();
    const wxString parentName = ExecutableBaseName(parent);
    const int seen = kvntest::RunAsAnotherUser(
        [&]
        {
            bool found = ProcessHandle::Open(parent).IsOk();
            for (pid_t pid : FindProcessesByName(parentName))
                found = found || pid == parent;
            return found ? 1 : 0;
        });
    EXPECT_EQ(seen, 0);
}

// A handle handed on (as the lock's holder is) still tells whose process it
// is: what the caller says of the process and whether it signals it depend
// on that.
TEST(ProcessList, AHandleHandedOnKeepsTheUserOfItsProcess)
{
    // As root the process is another user's, else this user's own: either
    // way not root's, which a handle that forgot its owner would say.
    const uid_t user = ::geteuid() == 0 ? 65534 : ::geteuid();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0))
            ::_exit(3);
        for (;;)
            ::pause();
    }
    struct stat info;
    const std::string proc = "/proc/" + std::to_string(child);
    EXPECT_TRUE(
        kvntest::PollUntil([&] { return ::stat(proc.c_str(), &info) == 0 && info.st_uid == user; }, 10000));
    ProcessHandle opened = ProcessHandle::OpenOfAnyUser(child);
    ASSERT_TRUE(opened.IsOk());
    EXPECT_EQ(opened.GetOwner(), user);
    ProcessHandle moved(std::move(opened));
    EXPECT_EQ(moved.GetOwner(), user);
    ProcessHandle assigned;
    assigned = std::move(moved);
    EXPECT_EQ(assigned.GetOwner(), user);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
}

TEST(ProcessList, LaunchDetachedStartsAProgramInASessionOfItsOwn)
{
    const std::string out = kvntest::MakeTempDir("launch") + "/session";
    ASSERT_TRUE(LaunchDetached({wxS("/bin/sh"), wxS("-c"), wxS("ps -o sid= -p $$ > \"$0\""), FromUtf8(out)}));
    ASSERT_TRUE(
        kvntest::PollUntil([&] { return kvntest::ReadFile(out).find('\n') != std::string::npos; }, 10000));
    EXPECT_NE(std::stol(kvntest::ReadFile(out)), static_cast<long>(::getsid(0)));

    EXPECT_FALSE(LaunchDetached({wxS("sh"), wxS("-c"), wxS("true")})) << "a program by absolute path only";
    EXPECT_FALSE(LaunchDetached({}));
}

// A child process of this test that takes the lock on the file at path and
// keeps it until it is killed; -1 when it could not take it.
pid_t HoldInAChild(const wxString& path)
{
    int ready[2];
    if (::pipe(ready) != 0)
        return -1;
    const pid_t child = ::fork();
    if (child == 0)
    {
        RunLock mine;
        const char taken = mine.Acquire(path) ? 1 : 0;
        if (::write(ready[1], &taken, 1) != 1)
            ::_exit(1);
        for (;;)
            ::pause();
    }
    ::close(ready[1]);
    char taken = 0;
    const bool told = child > 0 && ::read(ready[0], &taken, 1) == 1;
    ::close(ready[0]);
    if (child > 0 && (!told || taken != 1))
    {
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        return -1;
    }
    return child;
}

// A lock held by a process as long as it runs: asked about without being
// taken (or its file made), refused to others, released by the process's
// end however it ends.
TEST(RunLock, HeldWhileItsProcessRunsAndFreeOnceItEnds)
{
    const std::string folder = kvntest::MakeTempDir("runlock");
    const wxString path = wxString::FromUTF8(folder + "/Engine.lock");
    ProcessHandle holder;
    EXPECT_FALSE(RunLock::IsTaken(path, &holder));
    EXPECT_FALSE(holder.IsOk());
    EXPECT_FALSE(kvntest::FileExists(folder + "/Engine.lock")) << "asking made the file";

    const pid_t child = HoldInAChild(path);
    ASSERT_GT(child, 0);

    EXPECT_TRUE(RunLock::IsTaken(path, &holder));
    ASSERT_TRUE(holder.IsOk());
    EXPECT_EQ(holder.GetPid(), child);
    RunLock second;
    EXPECT_FALSE(second.Acquire(path)) << "taken twice";

    // Killed, not stopped: the system lets go of it.
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_FALSE(RunLock::IsTaken(path));
    ASSERT_TRUE(second.Acquire(path));
    EXPECT_TRUE(RunLock::IsTaken(path, &holder));
    ASSERT_TRUE(holder.IsOk());
    EXPECT_EQ(holder.GetPid(), ::getpid());
    RunLock third;
    EXPECT_FALSE(third.Acquire(path)) << "another holder in the same process";
    second.Release();
    EXPECT_FALSE(RunLock::IsTaken(path));
    EXPECT_TRUE(third.Acquire(path));
}

// The lock file's note is only a note: a process it names is taken for the
// holder only when it is seen holding the lock. A note that names another
// process (written by anyone who may write the file) never gets that process
// taken for the holder, so that nobody who trusts it signals that process;
// the holder is the process seen holding the lock.
TEST(RunLock, ANoteNamingAProcessThatHoldsNoLockIsPassedOverForTheProcessSeenHoldingIt)
{
    const std::string folder = kvntest::MakeTempDir("forged");
    const wxString path = wxString::FromUTF8(folder + "/Engine.lock");
    const pid_t holder = HoldInAChild(path);
    ASSERT_GT(holder, 0);
    Child bystander({"/bin/sleep", "30"});
    ASSERT_GT(bystander.Pid(), 0);

    for (const pid_t named : {bystander.Pid(), ::getpid()})
    {
        unsigned long long startTime = 0;
        char state = 0;
        ASSERT_TRUE(ReadProcessStat(named, startTime, state));
        kvntest::WriteFile(folder + "/Engine.lock",
                           std::to_string(named) + " " + std::to_string(startTime) + "\n");
        ProcessHandle found;
        EXPECT_TRUE(RunLock::IsTaken(path, &found)) << named;
        EXPECT_EQ(found.GetPid(), holder) << "named " << named;
    }
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
}

// Two processes share the lock when one inherited the open file from the
// other: the note names the one that wrote last, and once that one has
// ended, the lock is still taken and its holder is the other one.
TEST(RunLock, TheProcessSharingTheLockIsItsHolderOnceTheNamedOneHasEnded)
{
    const std::string file = kvntest::MakeTempDir("shared") + "/Engine.lock";
    kvntest::SharedRunLock shared(file);
    ASSERT_TRUE(shared.Holding());

    const wxString path = wxString::FromUTF8(file);
    ProcessHandle found;
    EXPECT_TRUE(RunLock::IsTaken(path, &found));
    EXPECT_EQ(found.GetPid(), shared.Child()) << "the note's process holds the lock";
    ::kill(shared.Child(), SIGKILL);
    EXPECT_TRUE(kvntest::PollUntil([&] { return kvntest::ProcessGone(shared.Child()); }, 10000));
    EXPECT_TRUE(RunLock::IsTaken(path, &found));
    EXPECT_EQ(found.GetPid(), shared.Parent()) << "the process still holding the lock";
}

} // namespace
