// The service manager: records, detached start, state by the recorded
// process, stop by SIGTERM within a bound, and the rights to open it.

#include "platform/atomicfile.h"
#include "platform/processlist.h"
#include "platform/servicemanager.h"
#include "platform/textconv.h"
#include "tests/platform/lockholder.h"
#include "tests/support/testenv.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace kvnplatform;

namespace
{

// The live processes whose command line holds token.
std::vector<pid_t> ProcessesWith(const std::string& token)
{
    std::vector<pid_t> found;
    DIR* proc = ::opendir("/proc");
    if (!proc)
        return found;
    while (dirent* entry = ::readdir(proc))
    {
        const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
        if (pid <= 0 || kvntest::ProcessGone(pid))
            continue;
        std::string line = kvntest::ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
        std::replace(line.begin(), line.end(), '\0', ' ');
        if (line.find(token) != std::string::npos)
            found.push_back(pid);
    }
    ::closedir(proc);
    return found;
}

// Opens the manager and installs services; stops and forgets them at the end.
class ServiceManagerTest : public testing::Test
{
protected:
    void SetUp() override
    {
        m_manager = OpenSCManager(wxString(), wxString(), SC_MANAGER_ALL_ACCESS);
        ASSERT_NE(m_manager, nullptr) << GetLastServiceError();
    }

    void TearDown() override
    {
        for (SC_HANDLE service : m_services)
        {
            ServiceStatus status;
            if (QueryServiceStatus(service, status) && status.processId != 0)
            {
                // The service runs in a session and process group of its
                // own: what it started ends with it.
                const pid_t group = ::getpgid(static_cast<pid_t>(status.processId));
                if (group > 1 && group != ::getpgid(0))
                    ::kill(-group, SIGKILL);
                ::kill(static_cast<pid_t>(status.processId), SIGKILL);
                kvntest::PollUntil([&] { return kvntest::ProcessGone(static_cast<pid_t>(status.processId)); },
                                   10000);
            }
            // The next test finds no record of it, whatever it installs (a
            // test may have removed the record itself).
            const bool deleted = DeleteService(service);
            EXPECT_TRUE(deleted || GetLastServiceError() == ERROR_SERVICE_DOES_NOT_EXIST)
                << "error " << GetLastServiceError();
            CloseServiceHandle(service);
        }
        m_services.clear();
        if (m_manager)
            CloseServiceHandle(m_manager);
    }

    SC_HANDLE Install(const wxString& name, const wxString& commandLine)
    {
        SC_HANDLE service =
            CreateService(m_manager, name, name, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                          SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, commandLine, wxString());
        if (service)
            m_services.push_back(service);
        return service;
    }

    static uint32_t State(SC_HANDLE service)
    {
        ServiceStatus status;
        return QueryServiceStatus(service, status) ? status.currentState : 0;
    }

    SC_HANDLE m_manager = nullptr;
    std::vector<SC_HANDLE> m_services;
};

TEST_F(ServiceManagerTest, RecordsAreCreatedOnceAndReadBack)
{
    EXPECT_EQ(OpenService(m_manager, wxS("Sleeper"), SERVICE_ALL_ACCESS), nullptr);
    EXPECT_EQ(GetLastServiceError(), ERROR_SERVICE_DOES_NOT_EXIST);

    SC_HANDLE service = Install(wxS("Sleeper"), wxS("\"/bin/sleep\" 30"));
    ASSERT_NE(service, nullptr);
    EXPECT_EQ(Install(wxS("sleeper"), wxS("\"/bin/sleep\" 30")), nullptr) << "names ignore case";
    EXPECT_EQ(GetLastServiceError(), ERROR_SERVICE_EXISTS);

    SC_HANDLE reopened = OpenService(m_manager, wxS("SLEEPER"), SERVICE_ALL_ACCESS);
    ASSERT_NE(reopened, nullptr);
    ServiceConfig config;
    ASSERT_TRUE(QueryServiceConfig(reopened, config));
    EXPECT_EQ(config.displayName, wxS("Sleeper"));
    EXPECT_EQ(config.binaryPathName, wxS("\"/bin/sleep\" 30"));
    EXPECT_EQ(config.serviceType, SERVICE_WIN32_OWN_PROCESS);
    EXPECT_EQ(config.startType, SERVICE_AUTO_START);
    EXPECT_EQ(config.errorControl, SERVICE_ERROR_NORMAL);
    EXPECT_TRUE(config.account.empty());
    EXPECT_EQ(State(reopened), SERVICE_STOPPED);
    CloseServiceHandle(reopened);
}

TEST_F(ServiceManagerTest, CreateRefusesAProgramWithoutAnAbsolutePath)
{
    for (const wxString& commandLine :
         {wxString(), wxString(wxS("sleep 30")), wxString(wxS("\"bin/sleep\""))})
    {
        EXPECT_EQ(Install(wxS("Relative"), commandLine), nullptr) << commandLine;
        EXPECT_EQ(GetLastServiceError(), ERROR_INVALID_PARAMETER);
    }
}

TEST_F(ServiceManagerTest, StartRunsTheProgramDetachedAndStopEndsIt)
{
    SC_HANDLE service = Install(wxS("Sleeper"), wxS("\"/bin/sleep\" 60"));
    ASSERT_NE(service, nullptr);
    ASSERT_TRUE(StartService(service)) << GetLastServiceError();

    ServiceStatus status;
    ASSERT_TRUE(QueryServiceStatus(service, status));
    EXPECT_EQ(status.currentState, SERVICE_RUNNING);
    const pid_t pid = static_cast<pid_t>(status.processId);
    ASSERT_GT(pid, 0);
    // Its own session, not a child of the starter.
    EXPECT_NE(::getsid(pid), ::getsid(0));
    EXPECT_NE(::waitpid(pid, nullptr, WNOHANG), 0);

    EXPECT_FALSE(StartService(service));
    EXPECT_EQ(GetLastServiceError(), ERROR_SERVICE_ALREADY_RUNNING);

    ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, status));
    EXPECT_EQ(status.currentState, SERVICE_STOPPED);
    EXPECT_TRUE(kvntest::ProcessGone(pid));
    EXPECT_FALSE(ControlService(service, SERVICE_CONTROL_STOP, status));
    EXPECT_EQ(GetLastServiceError(), ERROR_SERVICE_NOT_ACTIVE);

    // And it starts again.
    ASSERT_TRUE(StartService(service));
    EXPECT_EQ(State(service), SERVICE_RUNNING);
}

TEST_F(ServiceManagerTest, StartPassesTheRecordedAndTheGivenArguments)
{
    const std::string out = kvntest::MakeTempDir("args") + "/args.txt";
    SC_HANDLE service = Install(wxS("Echo"), wxS("\"/bin/sh\" -c \"echo \\\"$0 $1 $2\\\" > ") +
                                                 FromUtf8(out) + wxS("\" first"));
    ASSERT_NE(service, nullptr);
    ASSERT_TRUE(StartService(service, {wxS("second word"), wxS("third")}));
    ASSERT_TRUE(
        kvntest::PollUntil([&] { return kvntest::ReadFile(out) == "first second word third\n"; }, 10000))
        << kvntest::ReadFile(out);
}

TEST_F(ServiceManagerTest, StartReportsAMissingProgram)
{
    SC_HANDLE service = Install(wxS("Missing"), wxS("\"/nonexistent/folder/program\""));
    ASSERT_NE(service, nullptr);
    EXPECT_FALSE(StartService(service));
    EXPECT_EQ(GetLastServiceError(), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(State(service), SERVICE_STOPPED);
}

TEST_F(ServiceManagerTest, AStartThatCannotRecordItsProcessLeavesNoProcess)
{
    // A sleep long and odd enough to be found by its argument alone.
    const std::string token = std::to_string(80000 + ::getpid() % 10000) + ".25";
    SC_HANDLE service = Install(wxS("Unrecorded"), wxS("\"/bin/sleep\" ") + FromUtf8(token));
    ASSERT_NE(service, nullptr);
    const std::string runRecord = ToUtf8(ServiceFolder()) + "unrecorded.run";
    ASSERT_EQ(::mkdir(runRecord.c_str(), 0755), 0);

    for (int attempt = 0; attempt < 3; ++attempt)
    {
        EXPECT_FALSE(StartService(service)) << attempt;
        EXPECT_EQ(GetLastServiceError(), ERROR_ACCESS_DENIED);
    }
    const std::vector<pid_t> left = ProcessesWith(token);
    EXPECT_TRUE(left.empty()) << left.size() << " processes run untracked";
    for (pid_t pid : left)
        ::kill(pid, SIGKILL);
    EXPECT_EQ(State(service), SERVICE_STOPPED);

    // Once the record can be written, the service starts.
    ASSERT_EQ(::rmdir(runRecord.c_str()), 0);
    ASSERT_TRUE(StartService(service)) << GetLastServiceError();
    EXPECT_EQ(State(service), SERVICE_RUNNING);
    EXPECT_EQ(ProcessesWith(token).size(), 1u);
}

// Starters that find the service stopped at the same moment: one of them
// starts it, the others are told that it runs, and one process runs.
TEST_F(ServiceManagerTest, StartsAtOnceStartOneProcess)
{
    const std::string token = std::to_string(70000 + ::getpid() % 10000) + ".75";
    SC_HANDLE service = Install(wxS("Contested"), wxS("\"/bin/sleep\" ") + FromUtf8(token));
    ASSERT_NE(service, nullptr);

    constexpr int kStarters = 8;
    std::vector<uint32_t> results(kStarters, ERROR_INVALID_HANDLE);
    std::vector<std::thread> starters;
    std::promise<void> go;
    std::shared_future<void> started = go.get_future().share();
    for (int i = 0; i < kStarters; ++i)
    {
        starters.emplace_back(
            [&, i]
            {
                SC_HANDLE own = OpenService(m_manager, wxS("Contested"), SERVICE_ALL_ACCESS);
                started.wait();
                results[i] = own && StartService(own) ? ERROR_SUCCESS : GetLastServiceError();
                CloseServiceHandle(own);
            });
    }
    go.set_value();
    for (std::thread& starter : starters)
        starter.join();

    EXPECT_EQ(std::count(results.begin(), results.end(), ERROR_SUCCESS), 1);
    EXPECT_EQ(std::count(results.begin(), results.end(), ERROR_SERVICE_ALREADY_RUNNING), kStarters - 1);
    const std::vector<pid_t> running = ProcessesWith(token);
    EXPECT_EQ(running.size(), 1u);
    ServiceStatus status;
    ASSERT_TRUE(QueryServiceStatus(service, status));
    EXPECT_EQ(status.currentState, SERVICE_RUNNING);
    for (pid_t pid : running)
        if (pid != static_cast<pid_t>(status.processId))
            ::kill(pid, SIGKILL);
}

// A record written by a start whose process has not yet executed the
// program names that process by its number and start time alone: another
// starter finds the service running, and a stop ends it.
TEST_F(ServiceManagerTest, AStartInProgressIsRunning)
{
    SC_HANDLE service = Install(wxS("Starting"), wxS("\"/bin/sleep\" 60"));
    ASSERT_NE(service, nullptr);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        ::signal(SIGTERM, SIG_DFL);
        const char done = 1;
        if (::write(ready[1], &done, 1) == 1)
            ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    char done = 0;
    ASSERT_EQ(::read(ready[0], &done, 1), 1);
    ::close(ready[0]);
    unsigned long long startTime = 0;
    char state = 0;
    ASSERT_TRUE(ReadProcessStat(child, startTime, state));
    std::ofstream(ToUtf8(ServiceFolder()) + "starting.run")
        << "exe=/usr/bin/sleep\npid=" << child << "\nstart=" << startTime << "\nstarting=1\nstop=0\n";

    EXPECT_EQ(State(service), SERVICE_RUNNING);
    EXPECT_FALSE(StartService(service));
    EXPECT_EQ(GetLastServiceError(), ERROR_SERVICE_ALREADY_RUNNING);
    ServiceStatus status;
    const bool stopped = ControlService(service, SERVICE_CONTROL_STOP, status);
    EXPECT_TRUE(stopped) << GetLastServiceError();
    if (!stopped)
        ::kill(child, SIGKILL);
    int childStatus = 0;
    ASSERT_EQ(::waitpid(child, &childStatus, 0), child);
    EXPECT_TRUE(WIFSIGNALED(childStatus) && WTERMSIG(childStatus) == SIGTERM);
    EXPECT_EQ(State(service), SERVICE_STOPPED);
}

// Whoever may read a service's record may lock it: a stop that waits for
// the lock says so on standard error after a second, naming the holder, and
// goes on once it is let go.
TEST_F(ServiceManagerTest, AStopWaitingForTheRecordsLockSaysWhoHoldsIt)
{
    SC_HANDLE service = Install(wxS("Held"), wxS("\"/bin/sleep\" 60"));
    ASSERT_NE(service, nullptr);
    const std::string record = ToUtf8(ServiceFolder()) + "held.service";
    kvntest::LockHolderProcess holder(
        [record]
        {
            const int fd = ::open(record.c_str(), O_RDONLY | O_CLOEXEC);
            return fd >= 0 && ::flock(fd, LOCK_EX) == 0;
        });
    ASSERT_TRUE(holder.Holding());
    kvntest::StandardErrorChild stopper(
        [service]
        {
            ServiceStatus status;
            return !ControlService(service, SERVICE_CONTROL_STOP, status) &&
                           GetLastServiceError() == ERROR_SERVICE_NOT_ACTIVE
                       ? 0
                       : 1;
        });
    EXPECT_TRUE(stopper.Says(
        "waiting for the lock " + record + ": it is held by process " + std::to_string(holder.Pid()), 20000))
        << stopper.Said();
    holder.Release();
    EXPECT_EQ(stopper.ExitCode(), 0) << "the stop goes on once the lock is let go";
}

// A stop that comes while a start is under way (its process made, its
// record not yet written: held up here by the run record's lock) waits for
// the start and stops what it started; meanwhile the state reads "start
// pending". Once the stop says the service is stopped, nothing of it runs.
TEST_F(ServiceManagerTest, AStopDuringAStartStopsWhatItStarted)
{
    const std::string token = std::to_string(80000 + ::getpid() % 10000) + ".25";
    SC_HANDLE service = Install(wxS("Racing"), wxS("\"/bin/sleep\" ") + FromUtf8(token));
    ASSERT_NE(service, nullptr);
    auto recordHeld = std::make_unique<FileUpdateLock>(ToUtf8(ServiceFolder()) + "racing.run");
    ASSERT_TRUE(recordHeld->Held());
    std::thread starter(
        [&]
        {
            SC_HANDLE own = OpenService(m_manager, wxS("Racing"), SERVICE_ALL_ACCESS);
            StartService(own);
            CloseServiceHandle(own);
        });
    const bool pending = kvntest::PollUntil([&] { return State(service) == SERVICE_START_PENDING; }, 30000);
    // As the tray stops it: stopped when it does not run, else asked to stop
    // and waited for.
    std::promise<void> looked;
    bool stopped = false;
    std::thread stopper(
        [&]
        {
            SC_HANDLE own = OpenService(m_manager, wxS("Racing"), SERVICE_ALL_ACCESS);
            ServiceStatus status;
            const bool notRunning = QueryServiceStatus(own, status) && status.currentState == SERVICE_STOPPED;
            looked.set_value();
            if (notRunning)
            {
                stopped = true;
            }
            else if (ControlService(own, SERVICE_CONTROL_STOP, status) ||
                     GetLastServiceError() == ERROR_SERVICE_NOT_ACTIVE)
            {
                stopped = kvntest::PollUntil([&] { return State(own) == SERVICE_STOPPED; }, 10000);
            }
            CloseServiceHandle(own);
        });
    looked.get_future().wait();
    recordHeld.reset();
    stopper.join();
    starter.join();
    EXPECT_TRUE(pending) << "the state while the start is under way";
    EXPECT_TRUE(stopped);
    EXPECT_EQ(State(service), static_cast<uint32_t>(SERVICE_STOPPED));
    EXPECT_TRUE(kvntest::PollUntil([&] { return ProcessesWith(token).empty(); }, 10000))
        << "the started process still runs";
    for (const pid_t pid : ProcessesWith(token))
        ::kill(pid, SIGKILL);
}

// A record replaced by something that is no small regular file: a FIFO
// (whose opening would wait for a writer), a huge file, a link to a device
// that never ends. Each call returns at once and reads nothing of it.
TEST_F(ServiceManagerTest, ARecordThatIsNoSmallRegularFileIsNotRead)
{
    enum Kind
    {
        Fifo,
        Oversized,
        LinkToZero
    };
    const struct
    {
        const char* extension;
        Kind kind;
    } cases[] = {
        {".service", Fifo}, {".service", Oversized}, {".service", LinkToZero},
        {".run", Fifo},     {".run", Oversized},     {".run", LinkToZero},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::string(c.extension) + " kind " + std::to_string(c.kind));
        const wxString name = wxString::Format(wxS("Odd%d"), static_cast<int>(&c - cases));
        SC_HANDLE service = Install(name, wxS("\"/bin/sleep\" 60"));
        ASSERT_NE(service, nullptr);
        const std::string path = ToUtf8(ServiceFolder()) + ToUtf8(name.Lower()) + c.extension;
        ::unlink(path.c_str());
        switch (c.kind)
        {
        case Fifo:
            ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
            break;
        case Oversized:
        {
            // Readable lines first, then far more than any record holds.
            std::ofstream(path) << "BinaryPathName=\"/bin/sleep\" 60\npid=1\nstart=0\n";
            ASSERT_EQ(::truncate(path.c_str(), 16 << 20), 0);
            break;
        }
        case LinkToZero:
            ASSERT_EQ(::symlink("/dev/zero", path.c_str()), 0);
            break;
        }

        std::future<void> calls = std::async(std::launch::async,
                                             [&]
                                             {
                                                 ServiceConfig config;
                                                 const bool configRead = QueryServiceConfig(service, config);
                                                 EXPECT_EQ(configRead, std::string(c.extension) == ".run");
                                                 ServiceStatus status;
                                                 EXPECT_TRUE(QueryServiceStatus(service, status));
                                                 EXPECT_EQ(status.currentState, SERVICE_STOPPED);
                                                 // A run record in the way is replaced; without a
                                                 // readable service record there is nothing to run.
                                                 EXPECT_EQ(StartService(service), configRead);
                                             });
        const bool returned = calls.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
        EXPECT_TRUE(returned) << "a call waits on the record";
        // Lets every reader that waits in open() go on, so that the test ends.
        while (c.kind == Fifo && calls.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready)
        {
            const int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
            if (writer >= 0)
                ::close(writer);
        }
        calls.wait();
        // A run record that the start replaced names its process: the
        // service is stopped with the others at the end.
        struct stat info;
        if (::lstat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode))
            ::unlink(path.c_str());
    }
}

TEST_F(ServiceManagerTest, AServiceIgnoringTheStopStaysPendingAfterTheBoundedWait)
{
    SetServiceStopWait(200);
    const std::string ready = kvntest::MakeTempDir("stubborn") + "/ready";
    SC_HANDLE service =
        Install(wxS("Stubborn"), wxS("\"/bin/sh\" -c \"trap '' TERM; touch ") + FromUtf8(ready) +
                                     wxS("; while :; do sleep 0.1; done\""));
    ASSERT_NE(service, nullptr);
    ASSERT_TRUE(StartService(service));
    ASSERT_TRUE(kvntest::PollUntil([&] { return kvntest::FileExists(ready); }, 10000))
        << "the service ignores SIGTERM";
    ServiceStatus status;
    const auto before = std::chrono::steady_clock::now();
    ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, status));
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5)) << "the wait is bounded";
    EXPECT_EQ(status.currentState, SERVICE_STOP_PENDING);
    EXPECT_EQ(State(service), SERVICE_STOP_PENDING);
    SetServiceStopWait(2000);
}

TEST_F(ServiceManagerTest, AProcessNumberTakenByAnotherProgramIsNotTheService)
{
    SC_HANDLE service = Install(wxS("Sleeper"), wxS("\"/bin/sleep\" 60"));
    ASSERT_NE(service, nullptr);
    // A record left behind whose number now names this test program.
    std::ofstream(ToUtf8(ServiceFolder()) + "sleeper.run")
        << "exe=/usr/bin/sleep\npid=" << ::getpid() << "\nstart=0\nstop=0\n";
    EXPECT_EQ(State(service), SERVICE_STOPPED);
    ServiceStatus status;
    EXPECT_FALSE(ControlService(service, SERVICE_CONTROL_STOP, status));
    EXPECT_EQ(GetLastServiceError(), ERROR_SERVICE_NOT_ACTIVE);
    // Still here: no signal was sent. Starting replaces the stale record.
    ASSERT_TRUE(StartService(service));
    ASSERT_TRUE(QueryServiceStatus(service, status));
    EXPECT_EQ(status.currentState, SERVICE_RUNNING);
    EXPECT_NE(status.processId, static_cast<uint32_t>(::getpid()));
}

// Whatever a test installed and started is gone after it: the next test may
// install the same name, whatever ran before it in the same process.
TEST_F(ServiceManagerTest, ATestLeavesNoServiceForTheNext)
{
    struct InstallsAndStarts : ServiceManagerTest
    {
        void TestBody() override
        {
            SC_HANDLE service = Install(wxS("Sleeper"), wxS("\"/bin/sleep\" 60"));
            ASSERT_NE(service, nullptr) << "error " << GetLastServiceError();
            EXPECT_TRUE(StartService(service)) << "error " << GetLastServiceError();
        }
        void RunWholly()
        {
            SetUp();
            TestBody();
            TearDown();
        }
    };
    for (const int run : {1, 2})
    {
        SCOPED_TRACE(testing::Message() << "run " << run);
        InstallsAndStarts().RunWholly();
    }
    EXPECT_EQ(OpenService(m_manager, wxS("Sleeper"), SERVICE_ALL_ACCESS), nullptr);
}

TEST_F(ServiceManagerTest, DeleteForgetsTheService)
{
    SC_HANDLE service =
        CreateService(m_manager, wxS("Gone"), wxS("Gone"), SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                      SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, wxS("/bin/true"), wxString());
    ASSERT_NE(service, nullptr);
    EXPECT_TRUE(DeleteService(service));
    CloseServiceHandle(service);
    EXPECT_EQ(OpenService(m_manager, wxS("Gone"), SERVICE_ALL_ACCESS), nullptr);
}

// A file of the service that is no regular file (a folder, a link, a FIFO
// put in its place) was not made by the manager: removing the service
// fails, names it and removes nothing.
TEST_F(ServiceManagerTest, DeleteRemovesNothingWhileAFileIsInTheWay)
{
    const std::string mine = kvntest::MakeTempDir("mine") + "/notes.txt";
    kvntest::WriteFile(mine, "my notes\n");
    const struct
    {
        const char* extension;
        const char* what;
        mode_t type;
    } cases[] = {
        {".run", "a folder", S_IFDIR},     {".run", "a link", S_IFLNK},     {".run", "a FIFO", S_IFIFO},
        {".service", "a folder", S_IFDIR}, {".service", "a link", S_IFLNK},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::string(c.extension) + " that is " + c.what);
        const wxString name = wxString::Format(wxS("InTheWay%d"), static_cast<int>(&c - cases));
        SC_HANDLE service = Install(name, wxS("\"/bin/sleep\" 60"));
        ASSERT_NE(service, nullptr);
        const std::string folder = ToUtf8(ServiceFolder()) + ToUtf8(name.Lower());
        const std::string path = folder + c.extension;
        const bool isRecord = std::string(c.extension) == ".service";
        // A record's contents go elsewhere, so that a link to them reads as
        // a record.
        const std::string moved = folder + ".record";
        if (isRecord)
        {
            ASSERT_EQ(::rename(path.c_str(), moved.c_str()), 0);
        }
        int made = 0;
        if (c.type == S_IFDIR)
            made = ::mkdir(path.c_str(), 0755);
        else if (c.type == S_IFLNK)
            made = ::symlink((isRecord ? moved : mine).c_str(), path.c_str());
        else
            made = ::mkfifo(path.c_str(), 0644);
        ASSERT_EQ(made, 0);

        EXPECT_EQ(ServiceFileInTheWay(service), FromUtf8(path));
        EXPECT_FALSE(DeleteService(service));
        EXPECT_EQ(GetLastServiceError(), ERROR_ACCESS_DENIED);
        struct stat info;
        ASSERT_EQ(::lstat(path.c_str(), &info), 0) << "it was removed";
        EXPECT_EQ(info.st_mode & S_IFMT, c.type);
        EXPECT_TRUE(kvntest::FileExists(isRecord ? moved : folder + ".service")) << "the record was removed";
        EXPECT_EQ(kvntest::ReadFile(mine), "my notes\n");
        ::remove(path.c_str());
        if (isRecord)
            ::rename(moved.c_str(), path.c_str());
    }
}

// The service's output goes to its log only when that is a regular file of
// its own: never through a link put in its place (a hard link included), and
// a FIFO there keeps no start waiting. The service runs all the same.
TEST_F(ServiceManagerTest, TheLogIsNeverWrittenThroughALinkNorWaitedOn)
{
    const std::string mine = kvntest::MakeTempDir("mine") + "/notes.txt";
    kvntest::WriteFile(mine, "my notes\n");
    const struct
    {
        const char* what;
        mode_t type;
    } cases[] = {{"a link to a file of the user's", S_IFLNK},
                 {"a hard link to a file of the user's", S_IFREG},
                 {"a FIFO", S_IFIFO},
                 {"a folder", S_IFDIR}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        const std::string ready = kvntest::MakeTempDir("talker") + "/ready";
        const wxString name = wxString::Format(wxS("Talker%d"), static_cast<int>(&c - cases));
        SC_HANDLE service = Install(name, wxS("\"/bin/sh\" -c \"echo said; echo said >&2; touch ") +
                                              FromUtf8(ready) + wxS("; sleep 60\""));
        ASSERT_NE(service, nullptr);
        const std::string log = ToUtf8(ServiceFolder()) + ToUtf8(name.Lower()) + ".log";
        if (c.type == S_IFLNK)
            ASSERT_EQ(::symlink(mine.c_str(), log.c_str()), 0);
        else if (c.type == S_IFREG)
            ASSERT_EQ(::link(mine.c_str(), log.c_str()), 0);
        else if (c.type == S_IFIFO)
            ASSERT_EQ(::mkfifo(log.c_str(), 0644), 0);
        else
            ASSERT_EQ(::mkdir(log.c_str(), 0755), 0);

        std::future<bool> started = std::async(std::launch::async, [&] { return StartService(service); });
        const bool returned = started.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
        EXPECT_TRUE(returned) << "the start waits on the log";
        // Lets a start that waits to open the FIFO go on, so that the test ends.
        while (started.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready)
        {
            const int reader = ::open(log.c_str(), O_RDONLY | O_NONBLOCK);
            if (reader >= 0)
                ::close(reader);
        }
        EXPECT_TRUE(started.get()) << GetLastServiceError();
        EXPECT_TRUE(kvntest::PollUntil([&] { return kvntest::FileExists(ready); }, 10000)) << "it runs";
        EXPECT_EQ(kvntest::ReadFile(mine), "my notes\n");
        struct stat info;
        ASSERT_EQ(::lstat(log.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & S_IFMT, c.type);
        ::remove(log.c_str());
    }
}

TEST(ServiceManager, OpeningWithoutTheRightToWriteTheRecordsIsDenied)
{
    // The records' folder exists and belongs to this user; another user may
    // not change it. (Opening the manager makes no folder: it is made here.)
    SC_HANDLE manager = OpenSCManager(wxString(), wxString(), SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(manager, nullptr);
    CloseServiceHandle(manager);
    const std::string folder = ToUtf8(ServiceFolder());
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    ASSERT_FALSE(error) << folder << ": " << error.message();

    const int denied = kvntest::RunWithoutTheRightToWrite(
        folder,
        []
        {
            SC_HANDLE opened = OpenSCManager(wxString(), wxString(), SC_MANAGER_ALL_ACCESS);
            return opened == nullptr && GetLastServiceError() == ERROR_ACCESS_DENIED ? 0 : 1;
        });
    EXPECT_EQ(denied, 0);
}

TEST(ServiceManager, OpenRefusesAnotherMachine)
{
    EXPECT_EQ(OpenSCManager(wxS("otherhost"), wxString(), SC_MANAGER_ALL_ACCESS), nullptr);
    EXPECT_EQ(GetLastServiceError(), ERROR_INVALID_PARAMETER);
}

TEST(ServiceManager, SplitCommandLine)
{
    struct Case
    {
        const char* line;
        std::vector<const char*> words;
    };
    const Case cases[] = {
        {"", {}},
        {"/bin/prog", {"/bin/prog"}},
        {"\"/opt/my app/prog\" -x  y", {"/opt/my app/prog", "-x", "y"}},
        {"\"/a\\\"b\\\\c\"", {"/a\"b\\c"}},
        {"\"\"", {""}},
        {"a\"b c\"d", {"ab cd"}},
    };
    for (const Case& c : cases)
    {
        const std::vector<wxString> words = SplitCommandLine(wxString::FromUTF8(c.line));
        ASSERT_EQ(words.size(), c.words.size()) << c.line;
        for (size_t i = 0; i < words.size(); ++i)
            EXPECT_EQ(words[i], wxString::FromUTF8(c.words[i])) << c.line;
    }
}

// Opening the manager and looking a service up change nothing on disk: the
// records' folder is made by the first record.
TEST(ServiceManager, NothingIsCreatedUntilAServiceIsInstalled)
{
    const std::string root = kvntest::MakeTempDir("fresh");
    const char* before = std::getenv("SYSTEMDRIVE");
    const std::string saved = before ? before : "";
    ::setenv("SYSTEMDRIVE", root.c_str(), 1);
    SC_HANDLE manager = OpenSCManager(wxString(), wxString(), SC_MANAGER_ALL_ACCESS);
    EXPECT_NE(manager, nullptr) << GetLastServiceError();
    EXPECT_EQ(OpenService(manager, wxS("Absent"), SERVICE_ALL_ACCESS), nullptr);
    EXPECT_EQ(GetLastServiceError(), ERROR_SERVICE_DOES_NOT_EXIST);
    EXPECT_EQ(kvntest::RunCommand("find '" + root + "' -mindepth 1").out, "");

    SC_HANDLE service =
        CreateService(manager, wxS("Fresh"), wxS("Fresh"), SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                      SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, wxS("/bin/true"), wxString());
    EXPECT_NE(service, nullptr) << GetLastServiceError();
    if (service)
    {
        EXPECT_TRUE(DeleteService(service));
        CloseServiceHandle(service);
    }
    if (manager)
        CloseServiceHandle(manager);
    if (before)
        ::setenv("SYSTEMDRIVE", saved.c_str(), 1);
    else
        ::unsetenv("SYSTEMDRIVE");
}

// The names of the files below folder, with their owners and sizes.
std::string FilesBelow(const std::string& folder)
{
    return kvntest::RunCommand("find '" + folder + "' -mindepth 1 -printf '%P %u %s\\n' | sort").out;
}

// Root works on a user's service records while the user swaps the service
// folder with a link of theirs to root's own, over and over: whatever root
// reads, locks, stops or deletes, it does in the folder it reached, never
// in root's, where nothing is made, changed, given away or removed.
TEST(ServiceManagerAsRoot, AServiceFolderSwappedWithALinkLeadsRootNowhereElse)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root, to act on another user's records";
    const std::string saved = kvntest::TestRoot();
    const wxString name = wxS("Swapped Service");
    // Root's own service, with a run record and its lock.
    const std::string rootsDrive = kvntest::MakeTempDir("roots-services");
    ::setenv("SYSTEMDRIVE", rootsDrive.c_str(), 1);
    SC_HANDLE manager = OpenSCManager(wxString(), wxString(), SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(manager, nullptr);
    SC_HANDLE service =
        CreateService(manager, name, name, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                      SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, wxS("/bin/true"), wxString());
    ASSERT_NE(service, nullptr);
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
    const std::string roots = rootsDrive + "/ProgramData/Kavenna/Services";
    kvntest::WriteFile(roots + "/swapped service.run", "exe=/bin/true\npid=999999999\nstart=1\nstop=0\n");
    kvntest::WriteFile(roots + "/swapped service.run.lock", "");
    const std::string before = FilesBelow(roots);

    // The user's directory: its Services, and a link of theirs to root's.
    const std::string drive = kvntest::MakeTempDir("users-services");
    kvntest::LetAnotherUserRead(drive);
    const std::string config = drive + "/ProgramData/Kavenna";
    for (const std::string& folder : {drive + "/ProgramData", config, config + "/Services"})
    {
        ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
        ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
    }
    ASSERT_EQ(::symlink(roots.c_str(), (config + "/decoy").c_str()), 0);
    ASSERT_EQ(::lchown((config + "/decoy").c_str(), 65534, 65534), 0);
    const std::string record = "swapped service.service";
    const std::string text = "Name=Swapped Service\nBinaryPathName=/bin/true\n";
    const std::function<void()> stopSwapping = kvntest::RepeatAsAnotherUser(
        [&]
        {
            kvntest::ExchangeNames(config + "/Services", config + "/decoy");
            // The user's record again, where the user may write it.
            const int fd = ::open((config + "/Services/" + record).c_str(),
                                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
            if (fd >= 0)
            {
                if (::write(fd, text.data(), text.size()) < 0)
                {
                }
                ::close(fd);
            }
        });
    ::setenv("SYSTEMDRIVE", drive.c_str(), 1);
    for (int i = 0; i < 300; ++i)
    {
        manager = OpenSCManager(wxString(), wxString(), SC_MANAGER_ALL_ACCESS);
        if (manager == nullptr)
            continue;
        if ((service = OpenService(manager, name, SERVICE_ALL_ACCESS)) != nullptr)
        {
            ServiceStatus status;
            ControlService(service, SERVICE_CONTROL_STOP, status);
            DeleteService(service);
            CloseServiceHandle(service);
        }
        CloseServiceHandle(manager);
    }
    stopSwapping();
    ::setenv("SYSTEMDRIVE", saved.c_str(), 1);
    EXPECT_EQ(FilesBelow(roots), before) << "root's service folder was changed";
}

} // namespace
