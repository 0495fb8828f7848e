// The engine as the service runs it: the service host loads the library,
// the simulated server serves the mailbox, the mapping file maps it to a
// folder. Everything a user sees: files appear and go, deletions travel both
// ways, the server can go away and come back, and the signals control it.

#include "dirlink/common/xmlreadwrite.h"
#include "dirlink/commonsources/kvnhelper.h"
#include "dirlink/service/enginelock.h"
#include "kvnservices/kvnservicesutil.h"
#include "platform/namedevent.h"
#include "platform/processlist.h"
#include "tests/support/commandlinecheck.h"
#include "tests/support/testenv.h"
#include "tests/support/torvofixture.h"

#include <gtest/gtest.h>
#include <wx/dir.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace
{

wxString W(const std::string& s)
{
    return wxString::FromUTF8(s.c_str());
}

bool WaitFor(const std::function<bool()>& condition, int ms = 20000)
{
    return kvntest::PollUntil(condition, ms);
}

std::string EngineFolder()
{
    wxString folder;
    KVNHelper::GetPasswordDirectory(folder, true);
    return std::string(folder.fn_str());
}

// Writes the mapping file and, when asked, the marker the engine reloads on.
void MapMailbox(const std::string& server, const std::string& mailbox, const std::string& password,
                const std::string& folder, bool marker)
{
    ServerSettingsList servers;
    if (!folder.empty())
    {
        ServerSettings entry;
        entry.m_strNameIP = W(server);
        entry.m_strDisplayName = "Simulated";
        entry.m_nStatus = ServerStatusLoggedIn;
        MappedFolderSettings mapped;
        mapped.m_strMailboxName = W(mailbox);
        mapped.SetPassword(W(password));
        mapped.m_strFolder = W(folder);
        mapped.m_nStatus = FolderStatusOk;
        entry.m_mapMappedFolders[W(mailbox)] = mapped;
        servers.push_back(entry);
    }
    ASSERT_TRUE(XMLReadWrite::GetInstance().WriteServerSettingsToXML(servers));
    if (marker)
    {
        const std::string path = EngineFolder() + "/KVNDLWATCH_100804659.txt";
        unlink(path.c_str());
        kvntest::WriteFile(path, "");
    }
}

// The synchronisation service as a child process.
class Service
{
public:
    ~Service()
    {
        if (m_pid > 0)
        {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
    }

    // A closed link is noticed at once; a silent one only after
    // `lostAfterMs`, long enough that a simulator slowed down by a loaded
    // machine is not taken for a lost one. Its standard error goes to
    // errorFile when one is named.
    bool Start(int lostAfterMs = 30000, const std::string& errorFile = std::string())
    {
        setenv("VELKORA_MONITOR_INTERVAL_MS", "200", 1);
        setenv("VELKORA_MONITOR_LIMIT_MS", std::to_string(lostAfterMs).c_str(), 1);
        const char* argv[] = {KVN_SYNCSERVICE_PROGRAM, "--library", KVN_DIRLINK_LIBRARY, nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (!errorFile.empty())
            posix_spawn_file_actions_addopen(&actions, 2, errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                             0644);
        const bool started = posix_spawn(&m_pid, KVN_SYNCSERVICE_PROGRAM, &actions, nullptr,
                                         const_cast<char**>(argv), environ) == 0;
        posix_spawn_file_actions_destroy(&actions);
        return started;
    }

    void Signal(int signal) { kill(m_pid, signal); }

    // The exit status once it ended by itself after a signal, -1 otherwise.
    int StopAndWait(int signal = SIGTERM)
    {
        kill(m_pid, signal);
        int status = 0;
        if (!WaitFor([&] { return waitpid(m_pid, &status, WNOHANG) == m_pid; }, 30000))
            return -1;
        m_pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // True once a StopAndWait saw the process end, by itself or by the signal.
    bool Ended() const { return m_pid < 0; }

private:
    pid_t m_pid = -1;
};

// True once the folder's icon (Desktop.ini) names this icon file.
bool FolderIconIs(const std::string& folder, const std::string& icon)
{
    return kvntest::ReadFile(folder + "/Desktop.ini").find(icon) != std::string::npos;
}

// Files of a folder that some process opened for reading and closed again
// since this object was made (inotify).
class FileReads
{
public:
    explicit FileReads(const std::string& folder) : m_fd(inotify_init1(IN_CLOEXEC | IN_NONBLOCK))
    {
        inotify_add_watch(m_fd, folder.c_str(), IN_CLOSE_NOWRITE);
    }
    ~FileReads() { close(m_fd); }
    FileReads(const FileReads&) = delete;
    FileReads& operator=(const FileReads&) = delete;

    // True once a file of that name has been read.
    bool WaitFor(const std::string& name, int ms)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;)
        {
            alignas(inotify_event) char buffer[4096];
            const ssize_t got = read(m_fd, buffer, sizeof buffer);
            for (ssize_t at = 0; at < got;)
            {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                if (event->len > 0 && name == event->name)
                    return true;
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return false;
            pollfd wait{m_fd, POLLIN, 0};
            poll(&wait, 1, static_cast<int>(left.count()));
        }
    }

private:
    int m_fd;
};

// How often a text occurs in the engine's logs so far.
int CountInEngineLogs(const std::string& text)
{
    wxArrayString files;
    wxDir::GetAllFiles(W(EngineFolder() + "/Logs"), &files, "*.log");
    int count = 0;
    for (const wxString& file : files)
    {
        const std::string content = kvntest::ReadFile(std::string(file.fn_str()));
        for (size_t at = content.find(text); at != std::string::npos; at = content.find(text, at + 1))
            ++count;
    }
    return count;
}

bool HasServerJob(kvntest::TorvoSim& sim, int id)
{
    Json::Value jobs = sim.Command(std::string("jobs"))["jobs"];
    for (const Json::Value& job : jobs)
        if (job["id"].asInt() == id)
            return true;
    return false;
}

const char* kScenario =
    R"({"servers":[{"address":"127.0.0.2","name":"Sim","mailboxes":[{"id":"Sales","password":"pw"}],
  "jobs":[{"id":1,"mailbox":"Sales","name":"Invoice","pages":2,"formats":["TIFF","PDF"]},
          {"id":2,"mailbox":"Sales","name":"Photo","pages":3,"formats":["JPEG"]},
          {"id":3,"mailbox":"Sales","name":"Büro","pages":1,"formats":["TIFF"]},
          {"id":4,"mailbox":"Sales","name":"Invoice","pages":1,"formats":["PDF"]}]}]})";

TEST(SyncService, CatchUpDeletionsBothWaysPauseAndStop)
{
    kvntest::TorvoSim sim;
    ASSERT_TRUE(sim.Start(kScenario));
    const std::string folder = kvntest::MakeTempDir("Scans");
    MapMailbox("127.0.0.2", "Sales", "pw", folder, false);
    Service service;
    ASSERT_TRUE(service.Start());

    ASSERT_TRUE(WaitFor(
        [&]
        {
            return kvntest::FileExists(folder + "/Invoice.PDF") &&
                   kvntest::FileExists(folder + "/Invoice (4).PDF") &&
                   kvntest::FileExists(folder + "/Photo/Photo_3.JPEG") &&
                   kvntest::FileExists(folder + "/Büro.TIFF");
        }))
        << "catch-up at start";
    EXPECT_EQ(kvntest::ReadFile(folder + "/Invoice.PDF").substr(0, 4), "%PDF");
    EXPECT_EQ(kvntest::ReadFile(folder + "/Photo/Photo_1.JPEG").substr(0, 2), "\xFF\xD8");
    EXPECT_NE(kvntest::ReadFile(folder + "/Invoice.PDF"), kvntest::ReadFile(folder + "/Invoice (4).PDF"));

    ASSERT_TRUE(sim.DeleteJob(3));
    EXPECT_TRUE(WaitFor([&] { return !kvntest::FileExists(folder + "/Büro.TIFF"); })) << "a deleted job goes";

    ASSERT_EQ(unlink((folder + "/Photo/Photo_2.JPEG").c_str()), 0);
    EXPECT_TRUE(WaitFor([&] { return !HasServerJob(sim, 2); })) << "a removed page deletes its job";
    EXPECT_TRUE(WaitFor([&] { return !kvntest::FileExists(folder + "/Photo"); }));

    kvntest::WriteFile(folder + "/notes.txt", "mine");
    unlink((folder + "/notes.txt").c_str());
    ASSERT_EQ(rename((folder + "/Invoice.PDF").c_str(), (folder + "/Renamed.PDF").c_str()), 0);
    EXPECT_TRUE(WaitFor([&] { return !HasServerJob(sim, 1); })) << "a renamed job file counts as removed";
    EXPECT_TRUE(HasServerJob(sim, 4));

    // The server tells of the deletion the engine made after it is done, so
    // that event may still be on its way. Events come in order: once a job
    // added now has arrived, it has been handled, and a pause that follows
    // drops nothing but what the test sends (the log notes the first drop of
    // a minute only).
    const int added = sim.AddJob(R"({"mailbox":"Sales","name":"Fresh","pages":1,"formats":["PDF"]})");
    ASSERT_GT(added, 0);
    ASSERT_TRUE(WaitFor([&] { return kvntest::FileExists(folder + "/Fresh.PDF"); })) << "a new job appears";

    const int pausesBefore = CountInEngineLogs("Dirlink paused");
    service.Signal(SIGUSR1);
    ASSERT_TRUE(WaitFor([&] { return CountInEngineLogs("Dirlink paused") > pausesBefore; }));
    // The engine logs the job's event as dropped: only then is the missing
    // file a sign of anything.
    const char* dropped = "Job Event received but folder mapping is either paused";
    const int droppedBefore = CountInEngineLogs(dropped);
    sim.AddJob(R"({"mailbox":"Sales","name":"WhilePaused","pages":1,"formats":["PDF"]})");
    ASSERT_TRUE(WaitFor([&] { return CountInEngineLogs(dropped) > droppedBefore; }));
    EXPECT_FALSE(kvntest::FileExists(folder + "/WhilePaused.PDF")) << "events are dropped while paused";
    const int resumesBefore = CountInEngineLogs("Dirlink resumed");
    service.Signal(SIGUSR2);
    ASSERT_TRUE(WaitFor([&] { return CountInEngineLogs("Dirlink resumed") > resumesBefore; }));
    sim.AddJob(R"({"mailbox":"Sales","name":"AfterResume","pages":1,"formats":["PDF"]})");
    EXPECT_TRUE(WaitFor([&] { return kvntest::FileExists(folder + "/AfterResume.PDF"); }));

    EXPECT_EQ(service.StopAndWait(SIGTERM), 0);
}

TEST(SyncService, ServerGoneAndBackFolderCatchesUp)
{
    kvntest::TorvoSim sim;
    kvntest::TorvoSim::Options options;
    options.scenarioJson = kScenario;
    options.stateFile = kvntest::TestRoot() + "/sim-state.json";
    std::string error;
    ASSERT_TRUE(sim.Start(options, error)) << error;
    const std::string folder = kvntest::MakeTempDir("Restart");
    MapMailbox("127.0.0.2", "Sales", "pw", folder, false);
    Service service;
    ASSERT_TRUE(service.Start());
    ASSERT_TRUE(WaitFor([&] { return kvntest::FileExists(folder + "/Büro.TIFF"); }));

    // The server comes back only once the engine has seen it go: the
    // folder's icon turns to the warning.
    sim.Stop();
    ASSERT_TRUE(WaitFor([&] { return FolderIconIs(folder, "kvn_warning.ico"); })) << "the loss is noticed";
    ASSERT_TRUE(sim.Restart(error)) << error;
    ASSERT_TRUE(sim.DeleteJob(3, 0, false));
    const int added =
        sim.AddJob(R"({"mailbox":"Sales","name":"Meanwhile","pages":1,"formats":["PDF"]})", 0, false);
    ASSERT_GT(added, 0);
    EXPECT_TRUE(WaitFor([&] { return kvntest::FileExists(folder + "/Meanwhile.PDF"); }))
        << "the reconnect brings the folder level";
    EXPECT_TRUE(WaitFor([&] { return !kvntest::FileExists(folder + "/Büro.TIFF"); }));
    EXPECT_EQ(service.StopAndWait(SIGINT), 0);
}

TEST(SyncService, MarkerReloadsMappingAndRequestsAreAnswered)
{
    kvntest::TorvoSim sim;
    ASSERT_TRUE(sim.Start(kScenario));
    // Without a mapping file the engine says so when it reads the mapping:
    // that first read is over before the file below is written.
    const std::string mapping = EngineFolder() + "/KVN_Dirlink.xml";
    unlink(mapping.c_str());
    const char* noMapping = "KVN_Dirlink.xml does not exist";
    const int readsBefore = CountInEngineLogs(noMapping);
    Service service;
    ASSERT_TRUE(service.Start());
    const std::string folder = kvntest::MakeTempDir("Later");
    ASSERT_TRUE(WaitFor([&] { return CountInEngineLogs(noMapping) > readsBefore; }));

    // The mapping file alone changes nothing; the marker does. The engine
    // folder's changes are handled in order, a reload logged as it is asked
    // for: once a request made after the mapping file is answered, a reload
    // it caused would be in the log.
    const char* reload = "m_bDirlinkDBInitilized = false";
    const int reloadsBefore = CountInEngineLogs(reload);
    MapMailbox("127.0.0.2", "Sales", "pw", folder, false);
    kvnplatform::NamedEvent answered("Global\\KVNDIRLINKAPP");
    answered.Wait(0);
    const std::string request = EngineFolder() + "/FolderPath.txt";
    const std::string tested = kvntest::MakeTempDir("Tested");
    kvntest::WriteFile(request, "  " + tested + "  \r\n");
    EXPECT_TRUE(answered.Wait(10000));
    EXPECT_TRUE(kvntest::FileExists(tested + "/VNTest_RWTEST.tmp"));
    EXPECT_EQ(CountInEngineLogs(reload), reloadsBefore) << "a mapping file without the marker reloads";
    EXPECT_FALSE(kvntest::FileExists(folder + "/Büro.TIFF"));

    MapMailbox("127.0.0.2", "Sales", "pw", folder, true);
    EXPECT_TRUE(WaitFor([&] { return kvntest::FileExists(folder + "/Büro.TIFF"); }));
    EXPECT_TRUE(WaitFor([&] { return !kvntest::FileExists(EngineFolder() + "/KVNDLWATCH_100804659.txt"); }))
        << "the engine removes the marker";

    // A requester that creates the file before it writes the line is
    // answered once the line is there.
    unlink(request.c_str());
    const std::string late = kvntest::MakeTempDir("TestedLate");
    answered.Wait(0);
    FileReads reads(EngineFolder());
    kvntest::WriteFile(request, "");
    ASSERT_TRUE(reads.WaitFor("FolderPath.txt", 10000)) << "the engine reads the empty request";
    kvntest::WriteFile(request, late + "\n");
    EXPECT_TRUE(answered.Wait(10000));
    EXPECT_TRUE(kvntest::FileExists(late + "/VNTest_RWTEST.tmp"));

    EXPECT_EQ(service.StopAndWait(SIGTERM), 0);
}

TEST(SyncService, ListingThatKeepsFailingLeavesABoundedLog)
{
    kvntest::TorvoSim sim;
    ASSERT_TRUE(sim.Start(kScenario));
    ASSERT_TRUE(sim.Fault(R"({"kind":"refuse","call":"SCAN_getJobListInMailbox","code":-12})"));
    const std::string folder = kvntest::MakeTempDir("Refused");
    MapMailbox("127.0.0.2", "Sales", "pw", folder, false);
    const char* failure = "failed to get Joblist";
    const int before = CountInEngineLogs(failure);
    Service service;
    ASSERT_TRUE(service.Start());

    // Tried again and again, with a pause that grows, but told once.
    ASSERT_TRUE(WaitFor([&] { return sim.CallLog("SCAN_getJobListInMailbox").size() >= 5; }, 60000));
    EXPECT_EQ(CountInEngineLogs(failure) - before, 1);

    // Once the server answers again, the folder is brought level.
    ASSERT_TRUE(sim.ClearFaults());
    EXPECT_TRUE(WaitFor([&] { return kvntest::FileExists(folder + "/Büro.TIFF"); }, 60000));
    EXPECT_EQ(service.StopAndWait(SIGTERM), 0);
}

TEST(SyncService, OversizedMappingFileIsRefusedQuicklyAndStopStillWorks)
{
    // One attribute of 100 MB: far too large to be a mapping.
    const std::string path = EngineFolder() + "/KVN_Dirlink.xml";
    {
        std::string huge = "<Dirlink><Torvo NameIP=\"";
        huge.append(100u << 20, 'a');
        huge += "\"/></Dirlink>";
        kvntest::WriteFile(path, huge);
    }
    const int before = CountInEngineLogs("is refused: larger than");
    Service service;
    ASSERT_TRUE(service.Start());
    EXPECT_TRUE(WaitFor([&] { return CountInEngineLogs("is refused: larger than") > before; }));
    EXPECT_EQ(service.StopAndWait(SIGTERM), 0) << "the engine stops on request";

    // The mapping tool neither hangs on it nor replaces it with a file
    // without the mappings it could not read.
    const char* list[] = {KVN_DIRLINKMAP_PROGRAM, "list", nullptr};
    const char* add[] = {KVN_DIRLINKMAP_PROGRAM,
                         "add",
                         "--server",
                         "127.0.0.2",
                         "--mailbox",
                         "Sales",
                         "--folder",
                         "/tmp",
                         nullptr};
    for (const char** argv : {list, add})
    {
        const char* command = argv[1];
        pid_t pid = -1;
        ASSERT_EQ(
            posix_spawn(&pid, KVN_DIRLINKMAP_PROGRAM, nullptr, nullptr, const_cast<char**>(argv), environ),
            0);
        int status = 0;
        const bool ended = WaitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 60000);
        if (!ended)
        {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
        ASSERT_TRUE(ended) << command;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << command;
    }
    struct stat st
    {
    };
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_GT(st.st_size, 100 << 20);
    unlink(path.c_str());
}

// Jobs whose names no file can carry, and a job whose name a file of the
// user has: each arrives once, under a name of its own; the user's file
// stays, and its removal deletes no job.
TEST(SyncService, EveryJobArrivesUnderANameOfItsOwn)
{
    const std::string longName(300, 'x');
    kvntest::TorvoSim sim;
    kvntest::TorvoSim::Options options;
    options.scenarioJson =
        R"({"servers":[{"address":"127.0.0.2","name":"Sim","mailboxes":[{"id":"Sales","password":"pw"}],
  "jobs":[{"id":1,"mailbox":"Sales","name":"nul\u0000evil","pages":1,"formats":["PDF"]},
          {"id":2,"mailbox":"Sales","name":")" +
        longName + R"(","pages":1,"formats":["PDF"]},
          {"id":3,"mailbox":"Sales","name":"Report","pages":1,"formats":["PDF"]}]}]})";
    std::string error;
    ASSERT_TRUE(sim.Start(options, error)) << error;
    const std::string folder = kvntest::MakeTempDir("Names");
    kvntest::WriteFile(folder + "/Report.PDF", "mine");
    MapMailbox("127.0.0.2", "Sales", "pw", folder, false);
    Service service;
    ASSERT_TRUE(service.Start());

    const std::string kept[] = {folder + "/nul\xEF\xBF\xBD"
                                         "evil (1).PDF",
                                folder + "/" + std::string(240, 'x') + " (2).PDF",
                                folder + "/Report (3).PDF"};
    ASSERT_TRUE(WaitFor(
        [&]
        {
            return std::all_of(std::begin(kept), std::end(kept),
                               [](const std::string& f) { return kvntest::FileExists(f); });
        }))
        << "every job arrives";
    for (const std::string& file : kept)
        EXPECT_EQ(kvntest::ReadFile(file).substr(0, 4), "%PDF") << file;
    EXPECT_FALSE(kvntest::FileExists(folder + "/nul.PDF"));
    EXPECT_EQ(kvntest::ReadFile(folder + "/Report.PDF"), "mine");

    // Removals are handled in order: once the job's own removal reached the
    // server, the user's file's had been handled.
    ASSERT_EQ(unlink((folder + "/Report.PDF").c_str()), 0);
    ASSERT_EQ(unlink((folder + "/Report (3).PDF").c_str()), 0);
    EXPECT_TRUE(WaitFor([&] { return !HasServerJob(sim, 3); }));
    EXPECT_TRUE(HasServerJob(sim, 1));
    EXPECT_TRUE(HasServerJob(sim, 2));
    EXPECT_EQ(service.StopAndWait(SIGTERM), 0);
}

TEST(SyncService, AMailboxListedInPiecesIsCaughtUp)
{
    // A listing longer than one reply frame: each job carries a long note,
    // so that a few hundred jobs fill a frame and the listing comes in two
    // pieces. (A mailbox of 100,000 jobs: dirlink_bench --only catchup
    // --catchup 100000 --catchup-size 64.)
    // Their data is synthetic, so that the server has no files to make.
    const int total = 300;
    const std::string note(32 << 10, 'n');
    std::string scenario =
        R"({"servers":[{"address":"127.0.0.2","name":"Sim","mailboxes":[{"id":"Sales","password":"pw"}],"jobs":[)";
    for (int id = 1; id <= total; ++id)
        scenario += (id > 1 ? "," : "") + std::string(R"({"id":)") + std::to_string(id) +
                    R"(,"mailbox":"Sales","name":"j)" + std::to_string(id) +
                    R"(","pages":1,"formats":["PDF"],"syntheticSize":64,"attributes":[["NOTE",")" + note +
                    R"("]]})";
    scenario += "]}]}";
    ASSERT_GT(scenario.size(), std::size_t{9} << 20) << "the listing takes more than one frame";
    kvntest::TorvoSim sim;
    kvntest::TorvoSim::Options options;
    options.scenarioJson = scenario;
    std::string error;
    ASSERT_TRUE(sim.Start(options, error)) << error;
    const std::string folder = kvntest::MakeTempDir("Large");
    MapMailbox("127.0.0.2", "Sales", "pw", folder, false);
    Service service;
    ASSERT_TRUE(service.Start(60000));

    // Jobs are fetched in id order: the last one ends the catch-up.
    const std::string last = folder + "/j" + std::to_string(total) + ".PDF";
    ASSERT_TRUE(WaitFor([&] { return kvntest::FileExists(last); }, 60000)) << "the whole mailbox arrives";
    int files = 0;
    wxDir dir(W(folder));
    wxString name;
    for (bool more = dir.GetFirst(&name, "j*.PDF", wxDIR_FILES); more; more = dir.GetNext(&name))
        ++files;
    EXPECT_EQ(files, total);
    EXPECT_EQ(kvntest::ReadFile(last).size(), 64u);

    // A new job is found in the whole listing too.
    ASSERT_GT(sim.AddJob(R"({"mailbox":"Sales","name":"Fresh","pages":1,"formats":["PDF"]})"), 0);
    EXPECT_TRUE(WaitFor([&] { return kvntest::FileExists(folder + "/Fresh.PDF"); }, 30000));
    EXPECT_EQ(service.StopAndWait(SIGTERM), 0);
}

// A stop asked for while the service is still loading the engine is not
// lost: the service ends instead of running on until it is killed.
TEST(SyncService, StopRightAfterTheStartEndsTheService)
{
    MapMailbox("127.0.0.2", "Sales", "pw", "", false);
    for (int delayMs = 0; delayMs < 40; delayMs += 2)
    {
        Service service;
        ASSERT_TRUE(service.Start());
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        service.StopAndWait(SIGTERM);
        ASSERT_TRUE(service.Ended()) << "SIGTERM " << delayMs << " ms after the start was lost";
    }
}

// A stop that is there before the engine could be started (here, sent
// before the program ran) ends the service at once, saying that the engine
// never started rather than that it stopped.
TEST(SyncService, AStopBeforeTheEngineStartedSaysSo)
{
    MapMailbox("127.0.0.2", "Sales", "pw", "", false);
    const std::string errors = kvntest::MakeTempDir("early-stop") + "/errors";
    for (const int stop : {SIGTERM, SIGINT})
    {
        SCOPED_TRACE(strsignal(stop));
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0)
        {
            // Held back, the signal waits for the program.
            sigset_t held;
            sigemptyset(&held);
            sigaddset(&held, stop);
            sigprocmask(SIG_BLOCK, &held, nullptr);
            kill(getpid(), stop);
            const int fd = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd < 0 || dup2(fd, 2) < 0)
                _exit(126);
            const char* argv[] = {KVN_SYNCSERVICE_PROGRAM, "--library", KVN_DIRLINK_LIBRARY, nullptr};
            execv(argv[0], const_cast<char**>(argv));
            _exit(127);
        }
        int status = 0;
        const bool ended = WaitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 30000);
        if (!ended)
        {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        ASSERT_TRUE(ended) << "the stop was lost";
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        const std::string said = kvntest::ReadFile(errors);
        EXPECT_NE(said.find("kvnsyncservice: stopped before the engine started"), std::string::npos) << said;
        EXPECT_EQ(said.find("engine stopped"), std::string::npos) << said;
        EXPECT_EQ(said.find(" runs (process"), std::string::npos) << said;
    }
}

TEST(SyncService, HelpAndMistakesOnTheCommandLineStartNothing)
{
    kvntest::ExpectCommandLineAnswers(KVN_SYNCSERVICE_PROGRAM,
                                      {
                                          {"--help", 0, "Usage: kvnsyncservice [--library NAME-OR-PATH]", ""},
                                          {"-h", 0, "SIGUSR1 pauses it", ""},
                                          {"--library x --help", 0, "Exit status", ""},
                                          {"--bogus", 2, "", "unknown option: --bogus"},
                                          {"--library", 2, "", "--library needs"},
                                          {"extra", 2, "", "unexpected argument: extra"},
                                      });
}

TEST(SyncService, EntryPointsAreSafeInAnyOrderAndRepeated)
{
    MapMailbox("127.0.0.2", "Sales", "pw", "", false);
    const char* argv[] = {KVN_STARTSTOP_PROBE, KVN_DIRLINK_LIBRARY, nullptr};
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, KVN_STARTSTOP_PROBE, nullptr, nullptr, const_cast<char**>(argv), environ), 0);
    int status = 0;
    bool ended = WaitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 60000);
    if (!ended)
    {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    ASSERT_TRUE(ended) << "a Start or Stop hung";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_GE(CountInEngineLogs(" Dirlink stopped"), 3) << "each round started and stopped the engine";
}

// The process whose engine holds this configuration directory's engine
// lock; 0 when none does.
pid_t EngineLockHolder()
{
    kvnplatform::ProcessHandle holder;
    if (!kvnplatform::RunLock::IsTaken(EngineLockFile(KVNServicesUtil::GetConfigDirectory()), &holder))
        return 0;
    return holder.IsOk() ? holder.GetPid() : -1;
}

// Root's engine on a configuration directory that another user decides (a
// folder of theirs, or a link of theirs on the way) would read that user's mapping and
// write files as root where it says: it does not start, says why, and makes
// nothing there.
TEST(SyncService, RootRunsNoEngineOnAConfigurationDirectoryAnotherUserDecides)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root, to give a folder to another user";
    const struct
    {
        const char* what;
        const char* owned;  // the folder given to the other user, below the drive
        const char* linked; // or the folder that is a link to one of root's
    } cases[] = {
        {"the configuration directory is the other user's", "ProgramData/Kavenna", nullptr},
        {"the drive is the other user's", "", nullptr},
        {"the engine folder is a link of the other user's", nullptr, "ProgramData/Kavenna/Dirlink"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        const std::string drive = kvntest::MakeTempDir("foreign-engine-config");
        ASSERT_EQ(::mkdir((drive + "/ProgramData").c_str(), 0755), 0);
        ASSERT_EQ(::mkdir((drive + "/ProgramData/Kavenna").c_str(), 0755), 0);
        const std::string elsewhere = kvntest::MakeTempDir("foreign-engine-target");
        if (c.owned)
        {
            ASSERT_EQ(::chown((drive + "/" + c.owned).c_str(), 65534, 65534), 0);
        }
        if (c.linked)
        {
            ASSERT_EQ(::symlink(elsewhere.c_str(), (drive + "/" + c.linked).c_str()), 0);
            ASSERT_EQ(::lchown((drive + "/" + c.linked).c_str(), 65534, 65534), 0);
        }
        const std::string before = kvntest::RunCommand("find '" + drive + "' '" + elsewhere + "'").out;
        const kvntest::CommandResult run = kvntest::RunCommand(
            "HOME='" + kvntest::MakeTempDir("home") + "' SYSTEMDRIVE='" + drive +
            "' timeout -s KILL 60 '" KVN_SYNCSERVICE_PROGRAM "' --library '" + KVN_DIRLINK_LIBRARY + "'");
        EXPECT_EQ(run.status, 3) << run.err;
        EXPECT_NE(run.err.find("is not a folder of this user's"), std::string::npos) << run.err;
        EXPECT_NE(run.err.find("the engine does not start there"), std::string::npos) << run.err;
        EXPECT_EQ(kvntest::RunCommand("find '" + drive + "' '" + elsewhere + "'").out, before)
            << "the engine made files there";
    }
}

// A configuration directory reached through a link of the user's own (as a
// drive, or a home behind /home -> /var/home, is) is the user's own: the
// engine runs there, with its files in the folder the link names.
TEST(SyncService, AnEngineRunsOnADirectoryReachedThroughALinkOfItsOwn)
{
    const std::string real = kvntest::MakeTempDir("linked-drive-real");
    const std::string link = kvntest::MakeTempDir("linked-drive") + "/drive";
    ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
    const std::string errors = kvntest::MakeTempDir("linked-drive-errors") + "/errors";
    const std::string saved = kvntest::TestRoot();
    ::setenv("SYSTEMDRIVE", link.c_str(), 1);
    Service service;
    const bool started = service.Start(30000, errors);
    const bool runs = started && WaitFor([] { return EngineLockHolder() > 0; }, 30000);
    ::setenv("SYSTEMDRIVE", saved.c_str(), 1);
    EXPECT_TRUE(runs) << kvntest::ReadFile(errors);
    EXPECT_TRUE(kvntest::FileExists(real + "/ProgramData/Kavenna/Dirlink/Engine.lock"));
    EXPECT_EQ(service.StopAndWait(), 0) << kvntest::ReadFile(errors);
}

TEST(SyncService, OneEnginePerConfigurationDirectoryWhateverBecomesOfTheFirst)
{
    MapMailbox("127.0.0.2", "Sales", "pw", "", false);
    const std::string second =
        std::string("'" KVN_SYNCSERVICE_PROGRAM "' --library '") + KVN_DIRLINK_LIBRARY + "'";
    const std::string firstErrors = kvntest::TestRoot() + "/first-engine.err";
    for (int firstEnd : {SIGTERM, SIGKILL})
    {
        Service first;
        ASSERT_TRUE(first.Start(30000, firstErrors));
        pid_t holder = 0;
        ASSERT_TRUE(WaitFor([&] { return (holder = EngineLockHolder()) > 0; })) << "the engine took no lock";
        // The one that runs says so, once it does.
        const std::string runs = "runs (process " + std::to_string(holder) + ")";
        EXPECT_TRUE(WaitFor([&] { return kvntest::ReadFile(firstErrors).find(runs) != std::string::npos; }))
            << kvntest::ReadFile(firstErrors);

        // A second one says so and ends, saying only that: it never ran.
        // The first runs on.
        const kvntest::CommandResult run = kvntest::RunCommand(second);
        EXPECT_EQ(run.status, 3) << run.err;
        const size_t refused = run.err.find("already runs (process " + std::to_string(holder) + ")");
        EXPECT_NE(refused, std::string::npos) << run.err;
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 2) << run.err;
        EXPECT_EQ(run.err.find("running"), std::string::npos) << run.err;
        EXPECT_NE(run.err.find("the engine did not run"), std::string::npos) << run.err;
        EXPECT_EQ(EngineLockHolder(), holder);

        // However the first ends, the next one runs.
        first.StopAndWait(firstEnd);
        ASSERT_TRUE(first.Ended());
        Service next;
        ASSERT_TRUE(next.Start());
        EXPECT_TRUE(WaitFor([&] { return EngineLockHolder() > 0 && EngineLockHolder() != holder; }))
            << "after " << strsignal(firstEnd);
        EXPECT_EQ(next.StopAndWait(SIGTERM), 0);
    }
}

} // namespace
