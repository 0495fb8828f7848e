// The tray program's language: the system's, unless the toolkit cannot tell
// it, knows nothing of it or writes it right to left. Its command line: help
// and mistakes without a display or any other effect, and the service
// commands.

#include "dirlink/systemtrayicon/app.h"
#include "dirlink/systemtrayicon/syncservicecontrol.h"
#include "platform/processlist.h"
#include "platform/servicemanager.h"
#include "platform/textconv.h"
#include "tests/support/commandlinecheck.h"
#include "tests/support/testenv.h"

#include <gtest/gtest.h>
#include <functional>
#include <wx/intl.h>

#include <csignal>
#include <spawn.h>
#include <sys/wait.h>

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
