// The tray program as users meet it: docked in a real tray host, one per
// user, the start-at-login gate, the menu driven by real input, the service
// kept running, the main application opened and closed.

#include "tests/dirlink/systemtrayicon/trayharness.h"

#include "platform/atomicfile.h"
#include "platform/processlist.h"
#include "platform/servicemanager.h"
#include "platform/textconv.h"
#include "platform/toplevelwindow.h"
#include "platform/usersettings.h"
#include "tests/platform/mutexholder.h"
#include "tests/support/testenv.h"
#include "tests/support/xwindows.h"

#include <gtest/gtest.h>
#include <wx/fileconf.h>

#include <X11/Xlib.h>

#include <csignal>
#include <future>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>

using namespace kvnplatform;
using kvntest::WaitUntil;

namespace
{

constexpr int kServiceWaitMs = 35000;
// How long Exit may take to end the program: up to the main application's
// grace time and the toolkit's shutdown, on a machine that may be slow.
constexpr int kExitWaitMs = 60000;

struct ServiceState
{
    uint32_t state = 0;
    pid_t pid = 0;
};

ServiceState QueryService()
{
    ServiceState result;
    SC_HANDLE manager = OpenSCManager(wxString(), wxString(), SC_MANAGER_ALL_ACCESS);
    if (!manager)
        return result;
    if (SC_HANDLE service = OpenService(manager, wxS("Torvo Mailbox Synchronization"), SERVICE_ALL_ACCESS))
    {
        ServiceStatus status;
        if (QueryServiceStatus(service, status))
            result = {status.currentState, static_cast<pid_t>(status.processId)};
        CloseServiceHandle(service);
    }
    CloseServiceHandle(manager);
    return result;
}

void WriteStartAtLogin(bool value)
{
    wxFileConfig settings(wxS("Kavenna"), wxString(), wxString(), wxString(), wxCONFIG_USE_LOCAL_FILE);
    settings.Write(wxS("/TrayIcon/StartAtLogin"), value);
    settings.Flush();
}

int ReadStartAtLogin()
{
    wxFileConfig settings(wxS("Kavenna"), wxString(), wxString(), wxString(), wxCONFIG_USE_LOCAL_FILE);
    long value = -1;
    settings.Read(wxS("/TrayIcon/StartAtLogin"), &value, -1);
    return static_cast<int>(value);
}

void WriteMappingFile(const std::string& xml)
{
    const std::string folder = kvntest::TestRoot() + "/ProgramData/Kavenna/Dirlink";
    ::mkdir((kvntest::TestRoot() + "/ProgramData").c_str(), 0755);
    ::mkdir((kvntest::TestRoot() + "/ProgramData/Kavenna").c_str(), 0755);
    ::mkdir(folder.c_str(), 0755);
    kvntest::WriteFile(folder + "/KVN_Dirlink.xml", xml);
}

std::string Exe(pid_t pid)
{
    return ToUtf8(ExecutableBaseName(pid));
}

class TrayProgramTest : public testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(m_harness.Ready()) << "no virtual display or tray host"; }

    kvntest::TrayHarness m_harness;
};

TEST_F(TrayProgramTest, DocksAndKeepsTheServiceInstalledAndRunning)
{
    ASSERT_EQ(QueryService().state, 0u);
    kvntest::ChildProcess& tray = m_harness.StartTray();
    ASSERT_TRUE(m_harness.WaitUntilDocked(tray.Pid())) << "the icon docks in the tray host";
    ASSERT_TRUE(WaitUntil([] { return QueryService().state == SERVICE_RUNNING; }, kServiceWaitMs));
    const ServiceState service = QueryService();
    EXPECT_EQ(Exe(service.pid), "kvnsyncservice");
    EXPECT_NE(::getsid(service.pid), ::getsid(tray.Pid())) << "the service runs detached";
    EXPECT_TRUE(
        WaitUntil([&] { return m_harness.TrayLog().find("Service start: state 4") != std::string::npos; }))
        << m_harness.TrayLog();
    EXPECT_NE(m_harness.TrayLog().find("UserLanguage Code : "), std::string::npos);
    EXPECT_FALSE(tray.HasEnded());

    // A stopped service is started again by the next start of the program.
    kvntest::TrayHarness::StopService();
    ASSERT_EQ(QueryService().state, SERVICE_STOPPED);
    ASSERT_TRUE(m_harness.ChooseFromMenu(tray.Pid(), {"Up", "Return"})); // Exit
    ASSERT_TRUE(tray.WaitForEnd(kExitWaitMs));
    kvntest::ChildProcess& again = m_harness.StartTray();
    ASSERT_TRUE(m_harness.WaitUntilDocked(again.Pid()));
    EXPECT_TRUE(WaitUntil([] { return QueryService().state == SERVICE_RUNNING; }, kServiceWaitMs));
}

// A FIFO where the service's record belongs would have the service thread
// wait in its opening for ever, and "Exit" wait for that thread.
TEST_F(TrayProgramTest, AServiceRecordThatIsAFifoLeavesTheMenuWorkingAndExitEnding)
{
    std::string folder = kvntest::TestRoot();
    for (const char* part : {"/ProgramData", "/Kavenna", "/Services"})
        ::mkdir((folder += part).c_str(), 0755);
    const std::string record = folder + "/torvo mailbox synchronization.service";
    ASSERT_EQ(::mkfifo(record.c_str(), 0644), 0);

    kvntest::ChildProcess& tray = m_harness.StartTray({"--show"});
    ASSERT_TRUE(m_harness.WaitUntilDocked(tray.Pid()));
    ASSERT_TRUE(m_harness.ChooseFromMenu(tray.Pid(), {"Up", "Up", "Return"})); // Start at login
    EXPECT_TRUE(WaitUntil([] { return ReadStartAtLogin() == 0; }));
    ASSERT_TRUE(m_harness.ChooseFromMenu(tray.Pid(), {"Up", "Return"})); // Exit
    EXPECT_TRUE(tray.WaitForEnd(kExitWaitMs)) << "the program stays after Exit";
    ::unlink(record.c_str());
}

TEST_F(TrayProgramTest, OneInstancePerUser)
{
    kvntest::ChildProcess& first = m_harness.StartTray({"--show"});
    ASSERT_TRUE(m_harness.WaitUntilDocked(first.Pid()));
    kvntest::ChildProcess& second = m_harness.StartTray({"--show"});
    ASSERT_TRUE(second.WaitForEnd(20000)) << "a second instance ends by itself";
    EXPECT_FALSE(first.HasEnded());
    int x = 0;
    int y = 0;
    EXPECT_FALSE(m_harness.DockedIconCentre(second.Pid(), x, y));
}

TEST_F(TrayProgramTest, StartAtLoginFalseEndsAnAutomaticStartOnly)
{
    WriteStartAtLogin(false);
    kvntest::ChildProcess& automatic = m_harness.StartTray();
    ASSERT_TRUE(automatic.WaitForEnd(20000));
    EXPECT_NE(m_harness.TrayLog().find("StartAtLogin is false, exiting"), std::string::npos)
        << m_harness.TrayLog();
    EXPECT_EQ(QueryService().state, 0u) << "nothing installed";

    // Any argument shows the icon; the item is unchecked, and choosing it
    // writes true at once.
    kvntest::ChildProcess& byHand = m_harness.StartTray({"--show"});
    ASSERT_TRUE(m_harness.WaitUntilDocked(byHand.Pid()));
    ASSERT_TRUE(m_harness.ChooseFromMenu(byHand.Pid(), {"Up", "Up", "Return"})); // Start at login
    EXPECT_TRUE(WaitUntil([] { return ReadStartAtLogin() == 1; }));
    ASSERT_TRUE(m_harness.ChooseFromMenu(byHand.Pid(), {"Up", "Up", "Return"}));
    EXPECT_TRUE(WaitUntil([] { return ReadStartAtLogin() == 0; }));
    EXPECT_FALSE(byHand.HasEnded());
}

TEST_F(TrayProgramTest, FolderItemsOpenExistingFoldersOnly)
{
    const std::string base = kvntest::MakeTempDir("mapped");
    const std::string folder = base + "/Scans";
    const std::string other = base + "/Fax.in";
    const std::string file = base + "/not-a-folder";
    ::mkdir(folder.c_str(), 0755);
    ::mkdir(other.c_str(), 0755);
    kvntest::WriteFile(file, "x");
    WriteMappingFile("<Dirlink>"
                     "<Torvo NameIP=\"10.0.0.1\" DisplayName=\"A\" Status=\"1\">"
                     "<MappedFolder Mailbox=\"1\" Folder=\"" +
                     folder +
                     "\" Status=\"1\"/>"
                     "<MappedFolder Mailbox=\"2\" Folder=\"" +
                     file +
                     "\" Status=\"1\"/>"
                     "</Torvo>"
                     "<Torvo NameIP=\"10.0.0.2\" DisplayName=\"B\" Status=\"1\">"
                     "<MappedFolder Mailbox=\"3\" Folder=\"" +
                     folder +
                     "\" Status=\"1\"/>"
                     "<MappedFolder Mailbox=\"4\" Folder=\"" +
                     base +
                     "/missing\" Status=\"1\"/>"
                     "<MappedFolder Mailbox=\"5\" Folder=\"" +
                     other +
                     "\" Status=\"1\"/>"
                     "</Torvo></Dirlink>");
    kvntest::ChildProcess& tray = m_harness.StartTray({"--show"});
    ASSERT_TRUE(m_harness.WaitUntilDocked(tray.Pid()));

    // Items: Scans, not-a-folder, missing, Fax (the second Scans is not listed).
    ASSERT_TRUE(m_harness.ChooseFromMenu(tray.Pid(), {"Down", "Down", "Return"}));
    ASSERT_TRUE(m_harness.ChooseFromMenu(tray.Pid(), {"Down", "Down", "Down", "Return"}));
    ASSERT_TRUE(m_harness.ChooseFromMenu(tray.Pid(), {"Down", "Down", "Down", "Down", "Return"}));
    ASSERT_TRUE(m_harness.ChooseFromMenu(tray.Pid(), {"Down", "Return"}));
    EXPECT_TRUE(WaitUntil([&] { return m_harness.OpenLog() == other + "\n" + folder + "\n"; }))
        << m_harness.OpenLog();

    // A changed mapping shows at the next opening of the menu.
    WriteMappingFile("<Dirlink><Torvo DisplayName=\"B\"><MappedFolder Folder=\"" + other +
                     "\"/></Torvo></Dirlink>");
    ASSERT_TRUE(m_harness.ChooseFromMenu(tray.Pid(), {"Down", "Return"}));
    EXPECT_TRUE(WaitUntil([&] { return m_harness.OpenLog() == other + "\n" + folder + "\n" + other + "\n"; }))
        << m_harness.OpenLog();
}

// The menu opens at once while another process holds the mapping: it lists
// the folders as last read, and the log names the holder; once the mapping
// is free, the next opening reads it again.
TEST_F(TrayProgramTest, TheMenuOpensAtOnceWhileAnotherProcessHoldsTheMapping)
{
    const std::string base = kvntest::MakeTempDir("held");
    const std::string before = base + "/Before";
    const std::string after = base + "/After";
    ::mkdir(before.c_str(), 0755);
    ::mkdir(after.c_str(), 0755);
    const auto mapping = [](const std::string& folder) {
        return "<Dirlink><Torvo DisplayName=\"A\"><MappedFolder Folder=\"" + folder +
               "\"/></Torvo></Dirlink>";
    };
    WriteMappingFile(mapping(before));
    kvntest::ChildProcess& tray = m_harness.StartTray({"--show"});
    ASSERT_TRUE(m_harness.WaitUntilDocked(tray.Pid()));
    ASSERT_TRUE(m_harness.ChooseFromMenu(tray.Pid(), {"Down", "Return"}));
    EXPECT_TRUE(WaitUntil([&] { return m_harness.OpenLog() == before + "\n"; })) << m_harness.OpenLog();

    {
        kvntest::MutexHolderProcess holder(wxS("KVN_XML_MUTEX"));
        ASSERT_TRUE(holder.Holding());
        WriteMappingFile(mapping(after));
        ASSERT_TRUE(m_harness.ChooseFromMenu(tray.Pid(), {"Down", "Return"})) << "the menu did not open";
        EXPECT_TRUE(WaitUntil([&] { return m_harness.OpenLog() == before + "\n" + before + "\n"; }))
            << m_harness.OpenLog();
        const std::string named = "held by process " + std::to_string(holder.Pid());
        EXPECT_TRUE(WaitUntil([&] { return m_harness.TrayLog().find(named) != std::string::npos; }))
            << m_harness.TrayLog();
        EXPECT_EQ(holder.Release(), 0);
    }
    ASSERT_TRUE(m_harness.ChooseFromMenu(tray.Pid(), {"Down", "Return"}));
    EXPECT_TRUE(
        WaitUntil([&] { return m_harness.OpenLog() == before + "\n" + before + "\n" + after + "\n"; }))
        << m_harness.OpenLog();
}

TEST_F(TrayProgramTest, DoubleClickStartsTheMainApplicationOnce)
{
    kvntest::TrayHarness::RegisterInstallPath();
    kvntest::ChildProcess& tray = m_harness.StartTray({"--show"});
    ASSERT_TRUE(m_harness.WaitUntilDocked(tray.Pid()));
    ASSERT_TRUE(kvntest::ProcessesOfThisTest(wxS("KavennaApp")).empty());

    ASSERT_TRUE(m_harness.DoubleClickIcon(tray.Pid()));
    ASSERT_TRUE(WaitUntil([] { return kvntest::ProcessesOfThisTest(wxS("KavennaApp")).size() == 1; }));
    const pid_t app = kvntest::ProcessesOfThisTest(wxS("KavennaApp")).front();
    ASSERT_TRUE(WaitUntil([&] { return FindTopLevelWindow(app, wxS("Kavenna")) != 0; }));

    // Running with its window: a double-click brings it forward, no second copy.
    ASSERT_TRUE(m_harness.DoubleClickIcon(tray.Pid()));
    ASSERT_TRUE(m_harness.ChooseFromMenu(tray.Pid(), {"Up", "Up", "Up", "Return"})); // Open Kavenna
    EXPECT_EQ(kvntest::ProcessesOfThisTest(wxS("KavennaApp")), std::vector<pid_t>{app});
}

TEST_F(TrayProgramTest, OpenBringsTheRunningCopysWindowForwardOrStartsAnother)
{
    kvntest::TrayHarness::RegisterInstallPath();
    std::string report;
    kvntest::ChildProcess& app = m_harness.StartMainApp({"--title", "Login"}, report);
    ASSERT_TRUE(WaitUntil([&] { return FindTopLevelWindow(app.Pid(), wxS("Login")) != 0; }));
    const TopLevelWindowId login = FindTopLevelWindow(app.Pid(), wxS("Login"));
    // Another program's window with a title the tray looks for covers it.
    const std::string coverPath = kvntest::MakeTempDir("cover") + "/CoverApp";
    kvntest::WriteFile(coverPath, kvntest::ReadFile(KVN_MAINAPP_PROGRAM));
    ::chmod(coverPath.c_str(), 0755);
    kvntest::ChildProcess cover({coverPath, "--title", "Kavenna"});
    TopLevelWindowId above = 0;
    ASSERT_TRUE(WaitUntil(
        [&] {
            return (above = FindTopLevelWindow(cover.Pid(), wxS("Kavenna"))) != 0 && IsWindowViewable(above);
        }));
    ASSERT_LT(kvntest::StackingPosition(login), kvntest::StackingPosition(above));

    kvntest::ChildProcess& tray = m_harness.StartTray({"--show"});
    ASSERT_TRUE(m_harness.WaitUntilDocked(tray.Pid()));
    ASSERT_TRUE(m_harness.ChooseFromMenu(tray.Pid(), {"Up", "Up", "Up", "Return"})); // Open Kavenna
    EXPECT_TRUE(
        WaitUntil([&] { return kvntest::StackingPosition(login) > kvntest::StackingPosition(above); }))
        << "the main application's own window comes forward";
    EXPECT_EQ(kvntest::ProcessesOfThisTest(wxS("KavennaApp")), std::vector<pid_t>{app.Pid()})
        << "no second copy";

    // A copy without any of the titles: a second copy is started.
    ::kill(app.Pid(), SIGKILL);
    ASSERT_TRUE(app.WaitForEnd(10000));
    kvntest::ChildProcess& untitled = m_harness.StartMainApp({"--title", "Untitled"}, report);
    ASSERT_TRUE(WaitUntil([&] { return FindTopLevelWindow(untitled.Pid(), wxS("Untitled")) != 0; }));
    ASSERT_TRUE(m_harness.ChooseFromMenu(tray.Pid(), {"Up", "Up", "Up", "Return"}));
    EXPECT_TRUE(WaitUntil([] { return kvntest::ProcessesOfThisTest(wxS("KavennaApp")).size() == 2; }));
}

TEST_F(TrayProgramTest, ExitAsksTheMainApplicationToCloseAndTouchesNothingElse)
{
    // A program with a similar name must survive.
    const std::string decoyPath = kvntest::MakeTempDir("decoy") + "/KavennaAppHelper";
    kvntest::WriteFile(decoyPath, kvntest::ReadFile("/bin/sleep"));
    ::chmod(decoyPath.c_str(), 0755);
    kvntest::ChildProcess decoy({decoyPath, "60"});

    std::string report;
    kvntest::ChildProcess& app = m_harness.StartMainApp({}, report);
    ASSERT_TRUE(WaitUntil([&] { return FindTopLevelWindow(app.Pid(), wxS("Kavenna")) != 0; }));
    kvntest::ChildProcess& tray = m_harness.StartTray({"--show"});
    ASSERT_TRUE(m_harness.WaitUntilDocked(tray.Pid()));

    ASSERT_TRUE(m_harness.ChooseFromMenu(tray.Pid(), {"Up", "Return"})); // Exit
    ASSERT_TRUE(app.WaitForEnd(15000))
        << "tray ended: " << tray.HasEnded() << " status " << tray.WaitStatus() << "\n"
        << m_harness.TrayLog();
    EXPECT_NE(kvntest::ReadFile(report).find("closed signal"), std::string::npos)
        << "asked to close, not killed: " << kvntest::ReadFile(report);
    EXPECT_TRUE(WIFEXITED(app.WaitStatus()));
    ASSERT_TRUE(tray.WaitForEnd(kExitWaitMs));
    EXPECT_TRUE(WIFEXITED(tray.WaitStatus()) && WEXITSTATUS(tray.WaitStatus()) == 0);
    EXPECT_FALSE(decoy.HasEnded());
}

TEST_F(TrayProgramTest, ExitEndsAMainApplicationThatRefusesToClose)
{
    std::string report;
    kvntest::ChildProcess& app = m_harness.StartMainApp({"--refuse-close"}, report);
    ASSERT_TRUE(WaitUntil([&] { return FindTopLevelWindow(app.Pid(), wxS("Kavenna")) != 0; }));
    kvntest::ChildProcess& tray = m_harness.StartTray({"--show"});
    ASSERT_TRUE(m_harness.WaitUntilDocked(tray.Pid()));

    ASSERT_TRUE(m_harness.ChooseFromMenu(tray.Pid(), {"Up", "Return"}));
    ASSERT_TRUE(app.WaitForEnd(20000))
        << "tray ended: " << tray.HasEnded() << " status " << tray.WaitStatus() << "\n"
        << m_harness.TrayLog();
    EXPECT_NE(kvntest::ReadFile(report).find("refused"), std::string::npos) << "it was asked first";
    EXPECT_TRUE(WIFSIGNALED(app.WaitStatus()) && WTERMSIG(app.WaitStatus()) == SIGKILL);
    EXPECT_TRUE(tray.WaitForEnd(kExitWaitMs));
}

} // namespace

namespace
{

// The tray's top-level windows that are shown and not its docked icon: a
// message box would be one.
std::vector<TopLevelWindowId> ShownWindowsOf(pid_t pid)
{
    std::vector<TopLevelWindowId> shown;
    for (TopLevelWindowId window : TopLevelWindowsOf(pid))
        if (IsWindowViewable(window))
            shown.push_back(window);
    return shown;
}

TEST_F(TrayProgramTest, ALanguageWithoutASystemLocaleShowsNoWarning)
{
    // Neither locale is installed on the test machine; the toolkit would warn
    // about each in a message box.
    for (const char* lang : {"fr_FR.UTF-8", "ar_EG.UTF-8"})
    {
        SCOPED_TRACE(lang);
        kvntest::ChildProcess& tray = m_harness.StartTray(
            {"--show"}, {std::string("LANG=") + lang, "LC_ALL=", "LC_MESSAGES=", "LANGUAGE="});
        ASSERT_TRUE(m_harness.WaitUntilDocked(tray.Pid()));
        ASSERT_TRUE(WaitUntil([] { return QueryService().state == SERVICE_RUNNING; }, kServiceWaitMs))
            << "past the language set-up";
        EXPECT_TRUE(ShownWindowsOf(tray.Pid()).empty()) << "a window besides the icon";
        ASSERT_TRUE(m_harness.ChooseFromMenu(tray.Pid(), {"Up", "Return"}));
        ASSERT_TRUE(tray.WaitForEnd(kExitWaitMs));
        kvntest::TrayHarness::StopService();
    }
}

// The per-user instance lock the program holds while it runs.
std::string InstanceLockFile()
{
    const passwd* user = ::getpwuid(::geteuid());
    const char* home = std::getenv("HOME");
    return std::string(home ? home : "") + "/ZLC_KVN_DIRLINKTRAYICON_58dfeA-C7A2-4b61-82CD-37-" +
           (user ? user->pw_name : "");
}

// Whether the process has taken the signal sent to it (none of that number
// waits for a thread of it any more). Two signals waiting together are
// taken lowest number first, whatever order they were sent in.
bool SignalTaken(pid_t pid, int signal)
{
    const std::string status = kvntest::ReadFile("/proc/" + std::to_string(pid) + "/status");
    const std::size_t at = status.find("ShdPnd:");
    if (at == std::string::npos)
        return true; // ended
    const unsigned long long pending = std::strtoull(status.c_str() + at + 7, nullptr, 16);
    return (pending & (1ULL << (signal - 1))) == 0;
}

TEST_F(TrayProgramTest, AStopSignalEndsItAsExitDoesByTheFirstSignal)
{
    // The second signal follows as soon as the first was taken: it must
    // neither decide the status nor cut the clean-up short.
    const struct
    {
        int first;
        int second;
    } cases[] = {{SIGTERM, SIGHUP}, {SIGHUP, SIGINT}, {SIGINT, SIGTERM}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(strsignal(c.first));
        kvntest::ChildProcess& tray = m_harness.StartTray({"--show"});
        ASSERT_TRUE(m_harness.WaitUntilDocked(tray.Pid()));
        ASSERT_TRUE(WaitUntil([] { return QueryService().state == SERVICE_RUNNING; }, kServiceWaitMs));
        ASSERT_TRUE(kvntest::FileExists(InstanceLockFile())) << InstanceLockFile();
        ASSERT_EQ(::kill(tray.Pid(), c.first), 0);
        ASSERT_TRUE(WaitUntil([&] { return SignalTaken(tray.Pid(), c.first); }));
        ::kill(tray.Pid(), c.second);
        ASSERT_TRUE(tray.WaitForEnd(kExitWaitMs));
        EXPECT_TRUE(WIFSIGNALED(tray.WaitStatus()) && WTERMSIG(tray.WaitStatus()) == c.first)
            << "status " << tray.WaitStatus();
        EXPECT_FALSE(kvntest::FileExists(InstanceLockFile())) << "the instance's lock is left";
        EXPECT_EQ(QueryService().state, SERVICE_RUNNING) << "the service outlives the icon";
    }
    kvntest::TrayHarness::StopService();
}

// Whether a process of this name has the file open whose path ends so.
bool HoldsOpen(pid_t pid, const std::string& ending)
{
    const std::string folder = "/proc/" + std::to_string(pid) + "/fd/";
    for (int fd = 0; fd < 256; ++fd)
    {
        char target[4096];
        const ssize_t size = ::readlink((folder + std::to_string(fd)).c_str(), target, sizeof target);
        if (size > 0 && std::string(target, size).size() >= ending.size() &&
            std::string(target, size).compare(size - ending.size(), ending.size(), ending) == 0)
            return true;
    }
    return false;
}

// A stop given while the tray's start of the service is under way: held
// half way (its run record's lock taken here) until the stop waits too.
// When the stop says it is done, no engine of the configuration runs.
TEST_F(TrayProgramTest, AStopDuringTheTraysStartLeavesNoEngineRunning)
{
    const std::string services = kvntest::TestRoot() + "/ProgramData/Kavenna/Services";
    std::string folder = kvntest::TestRoot();
    for (const char* part : {"/ProgramData", "/Kavenna", "/Services"})
        ::mkdir((folder += part).c_str(), 0755);
    auto runHeld = std::make_unique<FileUpdateLock>(services + "/torvo mailbox synchronization.run");
    ASSERT_TRUE(runHeld->Held());

    kvntest::ChildProcess& tray = m_harness.StartTray({"--show"});
    ASSERT_TRUE(WaitUntil([] { return QueryService().state == SERVICE_START_PENDING; }, kServiceWaitMs))
        << m_harness.TrayLog();
    auto stop =
        std::async(std::launch::async,
                   [] { return kvntest::RunCommand(std::string(KVN_TRAY_PROGRAM) + " --stop-service"); });
    // The stop has the service's record open: it waits for the start.
    const bool waiting = WaitUntil(
        []
        {
            for (const pid_t pid : kvntest::ProcessesOfThisTest(wxS("KVNSysTrayIcon")))
                if (HoldsOpen(pid, "/torvo mailbox synchronization.service") &&
                    kvntest::ReadFile("/proc/" + std::to_string(pid) + "/cmdline").find("--stop-service") !=
                        std::string::npos)
                    return true;
            return false;
        });
    runHeld.reset();
    EXPECT_TRUE(waiting) << "the stop never came to wait for the start";
    const kvntest::CommandResult result = stop.get();
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_NE(result.out.find("is stopped"), std::string::npos) << result.out;
    EXPECT_FALSE(RunLock::IsTaken(FromUtf8(kvntest::TestRoot() + "/ProgramData/Kavenna/Dirlink/Engine.lock")))
        << "an engine runs after the stop said it was done";
    EXPECT_EQ(QueryService().state, SERVICE_STOPPED);
    EXPECT_FALSE(tray.HasEnded());
}

} // namespace
