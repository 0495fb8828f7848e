// The tray program's language: the system's, unless the toolkit cannot tell
// it, knows nothing of it or writes it right to left. Its command line: help
// and mistakes without a display or any other effect, and the service
// commands.

#include "dirlink/service/enginelock.h"
#include "dirlink/systemtrayicon/app.h"
#include "dirlink/systemtrayicon/syncservicecontrol.h"
#include "platform/processlist.h"
#include "platform/servicemanager.h"
#include "platform/textconv.h"
#include "platform/username.h"
#include "tests/dirlink/systemtrayicon/trayharness.h"
#include "tests/support/commandlinecheck.h"
#include "tests/support/testenv.h"

#include <gtest/gtest.h>
#include <filesystem>
#include <functional>
#include <wx/intl.h>

#include <cerrno>
#include <csignal>
#include <dirent.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace
{

TEST(TrayLanguage, FallsBackToEnglishUnitedStatesTakenByName)
{
    const wxLanguageInfo* english = wxLocale::FindLanguageInfo(wxS("en_US"));
    ASSERT_NE(english, nullptr);
    const struct
    {
        const char* name;
        int system;
        int chosen;
    } cases[] = {
        {"unknown", wxLANGUAGE_UNKNOWN, english->Language},
        {"default", wxLANGUAGE_DEFAULT, english->Language},
        {"no such language", 999999, english->Language},
        {"Arabic, right to left", wxLANGUAGE_ARABIC_EGYPT, english->Language},
        {"Hebrew, right to left", wxLANGUAGE_HEBREW, english->Language},
        {"French", wxLANGUAGE_FRENCH, wxLANGUAGE_FRENCH},
        {"German (Switzerland)", wxLANGUAGE_GERMAN_SWISS, wxLANGUAGE_GERMAN_SWISS},
        {"Japanese", wxLANGUAGE_JAPANESE, wxLANGUAGE_JAPANESE},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TrayIconApp::ChooseLanguage(c.system), c.chosen) << c.name;
    // The fallback is the language named en_US, whatever its number.
    EXPECT_EQ(wxLocale::GetLanguageCanonicalName(TrayIconApp::ChooseLanguage(wxLANGUAGE_UNKNOWN)),
              wxS("en_US"));
}

// Runs the tray program with args (words for the shell) without a display,
// with the environment entries given before it (NAME=VALUE words).
kvntest::CommandResult RunTray(const std::string& args, const std::string& environment = std::string())
{
    return kvntest::RunCommand("env -u DISPLAY -u WAYLAND_DISPLAY " + environment +
                               " '" KVN_TRAY_PROGRAM "' " + args);
}

TEST(TrayCommandLine, HelpAndMistakesNeedNoDisplayAndChangeNothing)
{
    kvntest::ExpectCommandLineAnswers(
        KVN_TRAY_PROGRAM, {
                              {"--help", 0, "Usage: KVNSysTrayIcon", ""},
                              {"-h", 0, "--remove-service", ""},
                              {"--show --help", 0, "Start at login", ""},
                              {"--bogus", 2, "", "unknown option: --bogus"},
                              {"--show extra", 2, "", "unexpected argument: extra"},
                              {"--stop-service --remove-service", 2, "", "cannot be given together"},
                          });
}

// The state of the synchronisation service: 0 when it is not installed.
uint32_t ServiceState(pid_t* pid = nullptr)
{
    using namespace kvnplatform;
    uint32_t state = 0;
    SC_HANDLE manager = OpenSCManager(wxString(), wxString(), SC_MANAGER_ALL_ACCESS);
    if (SC_HANDLE service = manager ? OpenService(manager, kSyncServiceName, SERVICE_ALL_ACCESS) : nullptr)
    {
        ServiceStatus status;
        if (QueryServiceStatus(service, status))
            state = status.currentState;
        if (pid)
            *pid = static_cast<pid_t>(status.processId);
        CloseServiceHandle(service);
    }
    if (manager)
        CloseServiceHandle(manager);
    return state;
}

bool Ended(pid_t pid)
{
    const std::string stat = kvntest::ReadFile("/proc/" + std::to_string(pid) + "/stat");
    return stat.empty() || stat.find(") Z") != std::string::npos;
}

// The service the tray keeps running is stopped, or stopped and removed, by
// the program's own command line, without a display.
TEST(TrayCommandLine, StopsAndRemovesTheService)
{
    SyncServiceControl control(KVN_SYNCSERVICE_PROGRAM);
    control.EnsureInstalledAndRunning();
    pid_t first = 0;
    ASSERT_EQ(ServiceState(&first), kvnplatform::SERVICE_RUNNING);

    kvntest::CommandResult run = RunTray("--stop-service");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "") << "nothing goes wrong on the way";
    EXPECT_NE(run.out.find("is stopped"), std::string::npos) << run.out;
    EXPECT_EQ(ServiceState(), kvnplatform::SERVICE_STOPPED);
    EXPECT_TRUE(control.IsInstalled());

    control.EnsureInstalledAndRunning();
    pid_t second = 0;
    ASSERT_EQ(ServiceState(&second), kvnplatform::SERVICE_RUNNING);
    run = RunTray("--remove-service");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("stopped and removed"), std::string::npos) << run.out;
    EXPECT_FALSE(control.IsInstalled());
    EXPECT_TRUE(Ended(second)) << "the service process still runs";

    // Nothing left to do is no failure.
    for (const char* command : {"--stop-service", "--remove-service"})
    {
        run = RunTray(command);
        EXPECT_EQ(run.status, 0) << command << ": " << run.err;
        EXPECT_NE(run.out.find("is not installed"), std::string::npos) << run.out;
    }
    for (pid_t pid : {first, second})
        ::kill(pid, SIGKILL);
}

// The folder engine that holds this configuration directory's engine lock;
// 0 when none does.
pid_t EngineProcess()
{
    kvnplatform::ProcessHandle engine;
    if (!SyncServiceControl::EngineRuns(&engine))
        return 0;
    return engine.IsOk() ? engine.GetPid() : -1;
}

// The service's engine runs on after its run record was lost or spoilt: the
// tray's check starts no second one, and the service commands end it before
// they say that the service is stopped. An engine started by hand, with no
// service installed, is ended by them as well.
TEST(TrayCommandLine, AnEngineTheRecordsLostIsNotJoinedAndIsStopped)
{
    const std::string runRecord =
        kvnplatform::ToUtf8(kvnplatform::ServiceFolder()) + "torvo mailbox synchronization.run";
    const struct
    {
        const char* what;
        const char* command;
        std::function<void()> spoil;
    } cases[] = {
        {"record removed", "--stop-service", [&] { ::unlink(runRecord.c_str()); }},
        {"record garbled", "--remove-service", [&] { kvntest::WriteFile(runRecord, "pid=1\nstart=x\n"); }},
    };
    for (const auto& c : cases)
    {
        SyncServiceControl control(KVN_SYNCSERVICE_PROGRAM);
        control.EnsureInstalledAndRunning();
        pid_t first = 0;
        ASSERT_EQ(ServiceState(&first), kvnplatform::SERVICE_RUNNING) << c.what;
        ASSERT_TRUE(kvntest::PollUntil([&] { return EngineProcess() == first; }, 30000)) << c.what;
        c.spoil();
        ASSERT_NE(ServiceState(), kvnplatform::SERVICE_RUNNING) << c.what;

        control.EnsureInstalledAndRunning();
        pid_t second = 0;
        ServiceState(&second);
        EXPECT_EQ(second, 0) << c.what << ": a second service was started";
        EXPECT_EQ(EngineProcess(), first) << c.what;

        const kvntest::CommandResult run = RunTray(c.command);
        EXPECT_EQ(run.status, 0) << c.what << ": " << run.err;
        EXPECT_TRUE(Ended(first)) << c.what << ": the engine still runs after: " << run.out;
        EXPECT_EQ(EngineProcess(), 0) << c.what;
        for (pid_t pid : {first, second})
            if (pid > 0)
                ::kill(pid, SIGKILL);
        control.Uninstall();
    }

    // By hand, nothing installed.
    ASSERT_FALSE(SyncServiceControl(KVN_SYNCSERVICE_PROGRAM).IsInstalled());
    const char* argv[] = {KVN_SYNCSERVICE_PROGRAM, nullptr};
    pid_t byHand = -1;
    ASSERT_EQ(
        posix_spawn(&byHand, KVN_SYNCSERVICE_PROGRAM, nullptr, nullptr, const_cast<char**>(argv), environ),
        0);
    ASSERT_TRUE(kvntest::PollUntil([&] { return EngineProcess() == byHand; }, 30000));
    const kvntest::CommandResult run = RunTray("--stop-service");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("is not installed"), std::string::npos) << run.out;
    int status = 0;
    const bool ended =
        kvntest::PollUntil([&] { return ::waitpid(byHand, &status, WNOHANG) == byHand; }, 30000);
    EXPECT_TRUE(ended) << "the engine started by hand still runs";
    EXPECT_EQ(EngineProcess(), 0);
    if (!ended)
    {
        ::kill(byHand, SIGKILL);
        ::waitpid(byHand, nullptr, 0);
    }
}

// The words that run a command as another user (uid and gid 65534).
const std::vector<std::string> kAsAnotherUser = {"setpriv", "--reuid=65534", "--regid=65534",
                                                 "--clear-groups"};

// A folder engine on the configuration directory under drive (its
// SYSTEMDRIVE), started through the words before it; ended with the object.
class EngineOn
{
public:
    EngineOn(const std::string& drive, const std::vector<std::string>& words)
        : m_drive(drive),
          m_process(Command(words), {"SYSTEMDRIVE=" + drive, "HOME=" + drive, "TMPDIR=" + drive})
    {
    }

    pid_t Pid() const { return m_process.Pid(); }
    wxString LockFile() const
    {
        return EngineLockFile(kvnplatform::FromUtf8(m_drive + "/ProgramData/Kavenna/"));
    }
    // True while its directory's engine lock is held, and the lock file names
    // it.
    bool Runs() const
    {
        return kvnplatform::RunLock::IsTaken(LockFile()) &&
               kvntest::ReadFile(kvnplatform::ToUtf8(LockFile())).rfind(std::to_string(Pid()) + " ", 0) == 0;
    }
    bool Ended() { return m_process.HasEnded(); }

private:
    static std::vector<std::string> Command(std::vector<std::string> words)
    {
        words.push_back(KVN_SYNCSERVICE_PROGRAM);
        return words;
    }

    std::string m_drive;
    kvntest::ChildProcess m_process;
};

// A configuration directory (under the returned SYSTEMDRIVE) that another
// user may reach.
std::string DriveAnotherUserReaches(const std::string& hint)
{
    const std::string drive = kvntest::MakeTempDir(hint);
    kvntest::LetAnotherUserRead(drive);
    return drive;
}

// Root's service commands stop an engine that another user started on the
// same configuration directory: its lock file names it, and root may signal
// it.
TEST(TrayCommandLine, RootStopsAnEngineAnotherUserStarted)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root may start an engine as another user, and signal it";
    const std::string drive = DriveAnotherUserReaches("other-users-engine");
    ASSERT_EQ(::chown(drive.c_str(), 65534, 65534), 0);
    EngineOn engine(drive, kAsAnotherUser);
    ASSERT_TRUE(kvntest::PollUntil([&] { return engine.Runs(); }, 30000)) << "the other user's engine runs";

    const kvntest::CommandResult run = RunTray("--stop-service", "SYSTEMDRIVE='" + drive + "'");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("the folder engine that ran is stopped"), std::string::npos) << run.out;
    EXPECT_TRUE(kvntest::PollUntil([&] { return engine.Ended(); }, 30000)) << "the engine still runs";
}

// A process of another user that this user may not signal; 0 when there is
// none to be seen.
pid_t ProcessThisUserMayNotSignal()
{
    pid_t found = 0;
    if (DIR* proc = ::opendir("/proc"))
    {
        while (const dirent* entry = ::readdir(proc))
        {
            const pid_t pid = static_cast<pid_t>(std::atol(entry->d_name));
            if (pid > 0 && ::kill(pid, 0) != 0 && errno == EPERM)
            {
                found = pid;
                break;
            }
        }
        ::closedir(proc);
    }
    return found;
}

// An engine of the directory that this user may not signal (another
// user's) is named at once, with the reason it is not stopped, and is left
// running. As root: the engine runs as root, started by hand or as the
// service, and the command as another user. Otherwise the lock is held by an
// engine of this user, and its file is made to name a process of another
// user.
TEST(TrayCommandLine, AnEngineThisUserMayNotSignalIsNamedWithTheReason)
{
    const std::string drive = DriveAnotherUserReaches("unsignalled-engine");
    const std::string config = drive + "/ProgramData/Kavenna";
    const std::string environment = "SYSTEMDRIVE='" + drive + "' HOME='" + drive + "'";
    const auto expectNamed = [](const kvntest::CommandResult& run, pid_t named, const std::string& owner)
    {
        EXPECT_EQ(run.status, 1) << run.out;
        EXPECT_NE(run.err.find("process " + std::to_string(named) + " belongs to the user " + owner),
                  std::string::npos)
            << run.err;
        EXPECT_NE(run.err.find("may not signal it"), std::string::npos) << run.err;
    };
    if (::geteuid() != 0)
    {
        const pid_t named = ProcessThisUserMayNotSignal();
        if (named == 0)
            GTEST_SKIP() << "no process of another user to be named";
        struct stat process;
        ASSERT_EQ(::stat(("/proc/" + std::to_string(named)).c_str(), &process), 0);
        EngineOn engine(drive, {});
        ASSERT_TRUE(kvntest::PollUntil([&] { return engine.Runs(); }, 30000)) << "the engine runs";
        unsigned long long startTime = 0;
        char state = 0;
        ASSERT_TRUE(kvnplatform::ReadProcessStat(named, startTime, state));
        kvntest::WriteFile(kvnplatform::ToUtf8(engine.LockFile()),
                           std::to_string(named) + " " + std::to_string(startTime) + "\n");
        expectNamed(RunTray("--stop-service", environment), named, kvnplatform::UserNameOf(process.st_uid));
        EXPECT_FALSE(engine.Ended()) << "the engine was ended";
        return;
    }

    // The other user may change the service records and read the lock; the
    // directory is root's, as root's engine runs only in a folder of its own.
    for (const std::string& folder :
         {drive + "/ProgramData", config, config + "/Dirlink", config + "/Services"})
        ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0) << folder;
    ASSERT_EQ(::chown((config + "/Services").c_str(), 65534, 65534), 0);
    kvntest::WriteFile(config + "/Dirlink/Engine.lock", "");
    std::string asAnotherUser;
    for (const std::string& word : kAsAnotherUser)
        asAnotherUser += word + " ";
    const auto stopAsAnotherUser = [&]
    {
        return kvntest::RunCommand(asAnotherUser + "env -u DISPLAY -u WAYLAND_DISPLAY " + environment +
                                   " '" KVN_TRAY_PROGRAM "' --stop-service");
    };
    {
        SCOPED_TRACE("an engine started by hand");
        EngineOn engine(drive, {});
        ASSERT_TRUE(kvntest::PollUntil([&] { return engine.Runs(); }, 30000)) << "root's engine runs";
        expectNamed(stopAsAnotherUser(), engine.Pid(), "root");
        EXPECT_FALSE(engine.Ended()) << "the engine was ended";
    }
    {
        SCOPED_TRACE("the service");
        // The service of that directory, as root keeps it.
        const std::string saved = kvntest::TestRoot(); // the test's own SYSTEMDRIVE
        ::setenv("SYSTEMDRIVE", drive.c_str(), 1);
        SyncServiceControl control(KVN_SYNCSERVICE_PROGRAM);
        control.EnsureInstalledAndRunning();
        pid_t service = 0;
        const uint32_t state = ServiceState(&service);
        const kvntest::CommandResult run = stopAsAnotherUser();
        const uint32_t after = ServiceState();
        const bool removed = control.Uninstall();
        if (!removed && service > 0)
            ::kill(service, SIGKILL);
        EXPECT_TRUE(removed);
        ::setenv("SYSTEMDRIVE", saved.c_str(), 1);
        ASSERT_EQ(state, kvnplatform::SERVICE_RUNNING);
        expectNamed(run, service, "root");
        EXPECT_EQ(after, kvnplatform::SERVICE_RUNNING) << "the service was stopped";
    }
}

// The folders of a configuration directory under drive that belong to the
// other user (uid 65534), as that user's own: its records are that user's to
// write. Returns the configuration directory, with a trailing '/'.
std::string ConfigOfAnotherUser(const std::string& drive)
{
    const std::string config = drive + "/ProgramData/Kavenna/";
    for (const std::string& folder : {drive + "/ProgramData", config, config + "Services"})
        EXPECT_EQ(::mkdir(folder.c_str(), 0755), 0) << folder;
    for (const std::string& folder : {config, config + "Services"})
        EXPECT_EQ(::chown(folder.c_str(), 65534, 65534), 0) << folder;
    return config;
}

// Started as root on another user's configuration directory, or on one
// behind a link of that user's, the tray does not run: it would install
// root's service and start root's engine where that user directs. It says so
// and makes nothing.
TEST(TrayProgramAsRoot, DoesNotRunOnAConfigurationDirectoryAnotherUserDecides)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root, to give a folder to another user";
    for (const bool behindALink : {false, true})
    {
        SCOPED_TRACE(behindALink ? "behind a link" : "the other user's folder");
        const std::string drive = DriveAnotherUserReaches("tray-foreign-config");
        std::string config = drive + "/ProgramData/Kavenna";
        ASSERT_EQ(::mkdir((drive + "/ProgramData").c_str(), 0755), 0);
        if (behindALink)
        {
            const std::string elsewhere = kvntest::MakeTempDir("tray-link-target");
            ASSERT_EQ(::symlink(elsewhere.c_str(), config.c_str()), 0);
            ASSERT_EQ(::lchown(config.c_str(), 65534, 65534), 0);
            config = elsewhere;
        }
        else
        {
            ASSERT_EQ(::mkdir(config.c_str(), 0755), 0);
            ASSERT_EQ(::chown(config.c_str(), 65534, 65534), 0);
        }
        const kvntest::CommandResult run =
            kvntest::RunCommand("HOME='" + kvntest::MakeTempDir("home") + "' SYSTEMDRIVE='" + drive +
                                "' timeout -s KILL 60 '" KVN_TRAY_PROGRAM "'");
        EXPECT_NE(run.status, 0);
        EXPECT_NE(run.status, 137) << "the tray ran";
        EXPECT_NE(run.err.find("is not a folder of this user's"), std::string::npos) << run.err;
        EXPECT_EQ(kvntest::RunCommand("find '" + config + "' -mindepth 1").out, "")
            << "the tray made files there";
    }
}

// As root, the service commands on another user's configuration directory
// believe its run record only for a process of that user: the record is
// that user's to write, and could name any process, with the start time and
// program anyone may read. A process of root's or of a third user named
// there is not signalled; the user's own is stopped as before. Root leaves
// no file of its own there.
TEST(TrayCommandLine, RootSignalsOnlyTheRecordWritersOwnProcessOnItsWord)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root may signal processes of other users";
    const struct
    {
        const char* what;
        uid_t user;
        const char* command;
        bool ended;
    } cases[] = {
        {"a process of root's", 0, "--stop-service", false},
        {"a process of root's", 0, "--remove-service", false},
        {"a process of a third user", 65533, "--stop-service", false},
        {"a process of the directory's user", 65534, "--stop-service", true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::string(c.what) + ", " + c.command);
        const std::string drive = DriveAnotherUserReaches("foreign-run-record");
        const std::string config = ConfigOfAnotherUser(drive);
        const std::string record = config + "Services/torvo mailbox synchronization";
        // The user's service record and a run record naming the process.
        const std::string saved = kvntest::TestRoot();
        ::setenv("SYSTEMDRIVE", drive.c_str(), 1);
        const bool installed = SyncServiceControl(KVN_SYNCSERVICE_PROGRAM).Install();
        ::setenv("SYSTEMDRIVE", saved.c_str(), 1);
        ASSERT_TRUE(installed);
        ASSERT_EQ(::chown((record + ".service").c_str(), 65534, 65534), 0);
        const std::string user = std::to_string(c.user);
        kvntest::ChildProcess named(
            {"setpriv", "--reuid=" + user, "--regid=" + user, "--clear-groups", "sleep", "60"});
        ASSERT_TRUE(named.Started());
        const std::string exe = "/proc/" + std::to_string(named.Pid()) + "/exe";
        std::string program;
        ASSERT_TRUE(kvntest::PollUntil(
            [&]
            {
                std::error_code ignored;
                program = std::filesystem::read_symlink(exe, ignored).string();
                return program.size() > 6 && program.compare(program.size() - 6, 6, "/sleep") == 0;
            },
            10000));
        unsigned long long startTime = 0;
        char state = 0;
        ASSERT_TRUE(kvnplatform::ReadProcessStat(named.Pid(), startTime, state));
        kvntest::WriteFile(record + ".run", "exe=" + program + "\npid=" + std::to_string(named.Pid()) +
                                                "\nstart=" + std::to_string(startTime) + "\nstop=0\n");
        ASSERT_EQ(::chown((record + ".run").c_str(), 65534, 65534), 0);

        const kvntest::CommandResult run = RunTray(c.command, "SYSTEMDRIVE='" + drive + "'");
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(kvntest::RunCommand("find '" + config + "' ! -user 65534").out, "")
            << "root left files of its own in the other user's folder";
        if (c.ended)
            EXPECT_TRUE(named.WaitForEnd(30000)) << "the user's process named by its record still runs";
        else
            EXPECT_FALSE(named.HasEnded()) << "the process named by another user's record was signalled";
    }
}

// A run record, or its lock file, that is no file (a folder, a link or a
// FIFO put in its place) is not the service manager's to remove: the removal
// fails, naming it, and leaves it, a stale run record and the service as
// they were. Stopping, with nothing to stop, still succeeds.
TEST(TrayCommandLine, AServiceFileThatIsNoFileIsNotRemovedNorReportedRemoved)
{
    const std::string runRecord =
        kvnplatform::ToUtf8(kvnplatform::ServiceFolder()) + "torvo mailbox synchronization.run";
    const std::string runLock = runRecord + ".lock";
    const std::string mine = kvntest::MakeTempDir("mine") + "/notes.txt";
    kvntest::WriteFile(mine, "my notes\n");
    // A run record of a process that has ended.
    const auto staleRunRecord = [&]
    {
        ::remove(runLock.c_str()); // the lock file an earlier command made
        kvntest::WriteFile(runRecord, "exe=/bin/true\npid=999999999\nstart=1\nstop=0\n");
        return 0;
    };
    const struct
    {
        const char* what;
        std::string path;
        std::function<int()> make;
        mode_t type;
    } cases[] = {
        {"a folder", runRecord, [&] { return ::mkdir(runRecord.c_str(), 0755); }, S_IFDIR},
        {"a link to a file of the user's", runRecord,
         [&] { return ::symlink(mine.c_str(), runRecord.c_str()); }, S_IFLNK},
        {"a FIFO at the run record's lock", runLock,
         [&] { return staleRunRecord() + ::mkfifo(runLock.c_str(), 0600); }, S_IFIFO},
        {"a folder at the run record's lock", runLock,
         [&] { return staleRunRecord() + ::mkdir(runLock.c_str(), 0755); }, S_IFDIR},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        SyncServiceControl control(KVN_SYNCSERVICE_PROGRAM);
        ASSERT_TRUE(control.Install());
        ASSERT_EQ(c.make(), 0);

        kvntest::CommandResult run = RunTray("--remove-service");
        EXPECT_EQ(run.status, 1) << run.out;
        EXPECT_EQ(run.out.find("removed"), std::string::npos) << run.out;
        EXPECT_NE(run.err.find(c.path + " is not a file the service manager made"), std::string::npos)
            << run.err;
        EXPECT_TRUE(control.IsInstalled());
        struct stat info;
        ASSERT_EQ(::lstat(c.path.c_str(), &info), 0) << "it was removed";
        EXPECT_EQ(info.st_mode & S_IFMT, c.type);
        EXPECT_EQ(::lstat(runRecord.c_str(), &info), 0) << "the run record was removed";
        EXPECT_EQ(kvntest::ReadFile(mine), "my notes\n");

        run = RunTray("--stop-service");
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_NE(run.out.find("is stopped"), std::string::npos) << run.out;

        ::remove(c.path.c_str());
        ::remove(runRecord.c_str());
        EXPECT_TRUE(control.Uninstall());
    }
}

// The names of the files below folder, with their owners and sizes: what
// root must find unchanged in its own folders (the running service's log
// grows on its own).
std::string FilesBelow(const std::string& folder)
{
    return kvntest::RunCommand("find '" + folder +
                               "' -mindepth 1 ! -name '*.log' -printf '%P %u %s\\n' | sort")
        .out;
}

// A link of the user's in the user's configuration directory that leads to
// root's own (its engine folder, its service folder) leads root's service
// commands nowhere: they fail, naming the link, and root's engine, service
// and files stay as they were.
TEST(TrayCommandLine, RootIsLedByNoLinkOfTheUsersIntoItsOwnFolders)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root, to act on another user's configuration directory";
    // Root's own directory, with its service installed and its engine running.
    const std::string rootsDrive = kvntest::MakeTempDir("roots-drive");
    const std::string rootsConfig = rootsDrive + "/ProgramData/Kavenna/";
    const std::string saved = kvntest::TestRoot();
    ::setenv("SYSTEMDRIVE", rootsDrive.c_str(), 1);
    SyncServiceControl roots(KVN_SYNCSERVICE_PROGRAM);
    roots.EnsureInstalledAndRunning();
    pid_t rootsService = 0;
    const uint32_t state = ServiceState(&rootsService);
    ::setenv("SYSTEMDRIVE", saved.c_str(), 1);
    ASSERT_EQ(state, kvnplatform::SERVICE_RUNNING);
    ASSERT_TRUE(kvntest::PollUntil(
        [&] { return kvnplatform::RunLock::IsTaken(EngineLockFile(kvnplatform::FromUtf8(rootsConfig))); },
        30000));

    const struct
    {
        const char* what;
        const char* linked; // the part of the user's directory that is a link to root's
        const char* command;
    } cases[] = {
        {"the engine folder", "Dirlink", "--stop-service"},
        {"the engine folder", "Dirlink", "--remove-service"},
        {"the service folder", "Services", "--stop-service"},
        {"the service folder", "Services", "--remove-service"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::string(c.what) + ", " + c.command);
        const std::string drive = DriveAnotherUserReaches("linked-config");
        ASSERT_EQ(::mkdir((drive + "/ProgramData").c_str(), 0755), 0);
        const std::string config = drive + "/ProgramData/Kavenna/";
        ASSERT_EQ(::mkdir(config.c_str(), 0755), 0);
        ASSERT_EQ(::chown(config.c_str(), 65534, 65534), 0);
        const std::string link = config + c.linked;
        ASSERT_EQ(::symlink((rootsConfig + c.linked).c_str(), link.c_str()), 0);
        ASSERT_EQ(::lchown(link.c_str(), 65534, 65534), 0);
        const std::string before = FilesBelow(rootsConfig + "Services");

        const kvntest::CommandResult run = RunTray(c.command, "SYSTEMDRIVE='" + drive + "'");
        EXPECT_EQ(run.status, 1) << run.out;
        EXPECT_NE(run.err.find(link), std::string::npos) << run.err;
        EXPECT_EQ(run.err.find("as root"), std::string::npos) << run.err;
        EXPECT_FALSE(kvntest::ProcessGone(rootsService)) << "root's service was stopped";
        EXPECT_EQ(FilesBelow(rootsConfig + "Services"), before) << "root's service files were changed";
    }
    ::setenv("SYSTEMDRIVE", rootsDrive.c_str(), 1);
    EXPECT_TRUE(roots.Uninstall());
    ::setenv("SYSTEMDRIVE", saved.c_str(), 1);
}

// Root stops a user's engine seen holding the engine's own kind of lock,
// and no other process: one of root's that holds another kind of lock on the
// same file (a flock), named by the user in the lock file's note, is not
// signalled.
TEST(TrayCommandLine, RootSignalsOnlyTheHolderOfTheEnginesOwnLock)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root may start an engine as another user, and signal it";
    const std::string drive = DriveAnotherUserReaches("flocked-engine");
    ASSERT_EQ(::chown(drive.c_str(), 65534, 65534), 0);
    EngineOn engine(drive, kAsAnotherUser);
    ASSERT_TRUE(kvntest::PollUntil([&] { return engine.Runs(); }, 30000)) << "the user's engine runs";
    const std::string lockFile = kvnplatform::ToUtf8(engine.LockFile());
    kvntest::ChildProcess flocking({"sh", "-c", "exec 9>>\"$0\" && flock -x 9 && exec sleep 60", lockFile});
    ASSERT_TRUE(flocking.Started());
    unsigned long long startTime = 0;
    ASSERT_TRUE(kvntest::PollUntil(
        [&]
        {
            char state = 0;
            return kvntest::RunCommand("grep -l FLOCK /proc/" + std::to_string(flocking.Pid()) +
                                       "/fdinfo/* 2>/dev/null")
                           .out.size() > 0 &&
                   kvnplatform::ReadProcessStat(flocking.Pid(), startTime, state);
        },
        30000))
        << "root's process holds no flock on the lock file";
    // The note, the user's to write, names root's process.
    ASSERT_EQ(kvntest::RunCommand("setpriv --reuid=65534 --regid=65534 --clear-groups sh -c 'echo " +
                                  std::to_string(flocking.Pid()) + " " + std::to_string(startTime) + " > \"" +
                                  lockFile + "\"'")
                  .status,
              0);

    const kvntest::CommandResult run = RunTray("--stop-service", "SYSTEMDRIVE='" + drive + "'");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_FALSE(flocking.HasEnded()) << "root's process that holds a flock was signalled";
    EXPECT_TRUE(kvntest::PollUntil([&] { return engine.Ended(); }, 30000)) << "the user's engine still runs";
    ::kill(flocking.Pid(), SIGKILL);
}

// With no service installed, the service commands have nothing to do and
// leave the configuration directory as they found it: not even made.
TEST(TrayCommandLine, CommandsWithNothingToDoCreateNothing)
{
    const std::string root = kvntest::MakeTempDir("untouched");
    for (const char* command : {"--stop-service", "--remove-service"})
    {
        const kvntest::CommandResult run = RunTray(command, "SYSTEMDRIVE='" + root + "'");
        EXPECT_EQ(run.status, 0) << command << ": " << run.err;
        EXPECT_NE(run.out.find("is not installed"), std::string::npos) << command << ": " << run.out;
        EXPECT_EQ(kvntest::RunCommand("find '" + root + "' -mindepth 1").out, "") << command;
    }
}

} // namespace
