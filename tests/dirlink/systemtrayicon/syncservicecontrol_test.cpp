// The synchronisation service kept by the tray: installed with its program's
// absolute path in quotes, started and stopped for real (the service host
// and its engine), waits bounded, failures quiet.

#include "dirlink/systemtrayicon/syncservicecontrol.h"
#include "dirlink/systemtrayicon/trayicon.h"
#include "platform/registry.h"
#include "platform/servicemanager.h"
#include "platform/textconv.h"
#include "platform/usersettings.h"
#include "tests/support/guitest.h"
#include "tests/support/sharedrunlock.h"
#include "tests/support/testenv.h"

#include <gtest/gtest.h>
#include <wx/confbase.h>
#include <wx/fileconf.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <csignal>
#include <fstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace kvnplatform;

namespace
{

// Drives SyncServiceControl and TrayIcon with real processes and judges them from outside:
// QueryState and RecordedCommandLine ask the service manager through handles of their own, not the
// object under test. The first tests call the control directly, with the true service or with
// shell scripts that refuse to end. The later ones mostly send menu events to a tray icon, whose
// service work runs on another thread, so they poll with WaitFor for the new state or for
// IsServiceBusy to clear. SyncServiceTest kills whatever service process the manager still reports
// after a test.
struct ServiceState
{
    uint32_t state = 0; // 0: not installed
    pid_t pid = 0;
};

// Opens and closes its handles on each call, so every answer is a fresh one. State and pid stay 0
// when the manager, the service or its status cannot be had; the tests read that as not installed.
ServiceState QueryState()
{
    ServiceState result;
    SC_HANDLE manager = OpenSCManager(wxString(), wxString(), SC_MANAGER_ALL_ACCESS);
    if (!manager)
        return result;
    if (SC_HANDLE service = OpenService(manager, kSyncServiceName, SERVICE_ALL_ACCESS))
    {
        ServiceStatus status;
        if (QueryServiceStatus(service, status))
        {
            result.state = status.currentState;
            result.pid = static_cast<pid_t>(status.processId);
        }
        CloseServiceHandle(service);
    }
    CloseServiceHandle(manager);
    return result;
}

// The command line as the manager has it on record, quotes included. It is empty when the service
// cannot be opened.
wxString RecordedCommandLine()
{
    ServiceConfig config;
    SC_HANDLE manager = OpenSCManager(wxString(), wxString(), SC_MANAGER_ALL_ACCESS);
    if (SC_HANDLE service = manager ? OpenService(manager, kSyncServiceName, SERVICE_ALL_ACCESS) : nullptr)
    {
        QueryServiceConfig(service, config);
        CloseServiceHandle(service);
    }
    if (manager)
        CloseServiceHandle(manager);
    return config.binaryPathName;
}

// Leaves no service process behind.
class SyncServiceTest : public testing::Test
{
protected:
    void TearDown() override
    {
        const ServiceState state = QueryState();
        // A pid of 0 must not reach kill, where it would mean the test program's own process
        // group.
        if (state.pid > 0)
        {
            ::kill(state.pid, SIGKILL);
            // SIGKILL takes effect a little later, so the end is awaited before the next test may
            // start a service.
            kvntest::WaitFor([&] { return kvntest::ProcessGone(state.pid); });
        }
    }
};

TEST_F(SyncServiceTest, InstalledWhenMissingStartedWhenStoppedThenStoppedAndStartedAgain)
{
    // Without this the test could find a service left from elsewhere and never go through the
    // installation.
    ASSERT_EQ(QueryState().state, 0u);
    SyncServiceControl control(KVN_SYNCSERVICE_PROGRAM);
    control.EnsureInstalledAndRunning();

    EXPECT_EQ(RecordedCommandLine(), wxS("\"") + wxString(KVN_SYNCSERVICE_PROGRAM) + wxS("\""));
    ServiceState running = QueryState();
    ASSERT_EQ(running.state, kvnplatform::SERVICE_RUNNING);
    // The service host really runs.
    const std::string exe = "/proc/" + std::to_string(running.pid) + "/exe";
    char target[4096] = {};
    // readlink writes no terminator. The buffer is zeroed and one byte is held back, so the text
    // always ends.
    ASSERT_GT(::readlink(exe.c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(std::string(target), std::string(KVN_SYNCSERVICE_PROGRAM));

    // Running already: nothing changes.
    control.EnsureInstalledAndRunning();
    // The same pid shows that the service was left alone and not restarted.
    EXPECT_EQ(QueryState().pid, running.pid);

    const auto before = std::chrono::steady_clock::now();
    EXPECT_TRUE(control.Stop());
    // The limit is in milliseconds and is turned into whole seconds, with five more for a slow
    // machine.
    EXPECT_LT(std::chrono::steady_clock::now() - before,
              std::chrono::seconds(SyncServiceControl::kDefaultWaitLimitMs / 1000 + 5));
    EXPECT_EQ(QueryState().state, kvnplatform::SERVICE_STOPPED);
    // The manager's word is not enough: the process itself has to be gone as well.
    EXPECT_TRUE(kvntest::ProcessGone(running.pid));
    EXPECT_TRUE(control.Stop()) << "stopping a stopped service";

    // Stopped: the next check starts it again.
    control.EnsureInstalledAndRunning();
    const ServiceState again = QueryState();
    EXPECT_EQ(again.state, kvnplatform::SERVICE_RUNNING);
    // Another pid proves a new process, where the state alone could be a stale record.
    EXPECT_NE(again.pid, running.pid);
    EXPECT_TRUE(control.Start()) << "starting a running service";
    EXPECT_EQ(QueryState().pid, again.pid);
}

TEST_F(SyncServiceTest, TheProgramPathIsAbsoluteAndQuoted)
{
    // Spaces need nothing beyond the surrounding quotes, while a quote or a backslash inside the
    // path gets a backslash in front: odd"name\x becomes odd\"name\\x.
    const struct
    {
        const char* path;
        const char* quoted;
    } cases[] = {
        {"/opt/kavenna/kvnsyncservice", "\"/opt/kavenna/kvnsyncservice\""},
        {"/opt/my programs/kvnsyncservice", "\"/opt/my programs/kvnsyncservice\""},
        {"/opt/odd\"name\\x", "\"/opt/odd\\\"name\\\\x\""},
    };
    for (const auto& c : cases)
    {
        const wxString quoted = SyncServiceControl::QuotedCommandLine(wxString::FromUTF8(c.path));
        EXPECT_EQ(quoted, wxString::FromUTF8(c.quoted));
        // The manager reads back the one program, spaces and all.
        EXPECT_EQ(SplitCommandLine(quoted), std::vector<wxString>{wxString::FromUTF8(c.path)});
    }
    EXPECT_TRUE(SyncServiceControl::DefaultBinaryPath().StartsWith(wxS("/")));
    EXPECT_TRUE(SyncServiceControl::DefaultBinaryPath().EndsWith(wxS("/kvnsyncservice")));

    // A relative path would depend on the working directory of whoever starts the service, so the
    // installation is refused before anything is recorded.
    SyncServiceControl relative(wxS("bin/kvnsyncservice"));
    EXPECT_FALSE(relative.Install());
    EXPECT_EQ(QueryState().state, 0u) << "nothing installed";
}

TEST_F(SyncServiceTest, AProgramInAFolderWithSpacesStarts)
{
    // There are spaces in the temporary folder's name and in the folder below it, so a split at
    // either place would name a program that does not exist.
    const std::string folder = kvntest::MakeTempDir("my programs") + "/with space";
    ::mkdir(folder.c_str(), 0755);
    const std::string program = folder + "/kvnsyncservice";
    // The link gives the real service a path with spaces without copying it.
    ASSERT_EQ(::symlink(KVN_SYNCSERVICE_PROGRAM, program.c_str()), 0);
    SyncServiceControl control(FromUtf8(program));
    control.EnsureInstalledAndRunning();
    EXPECT_EQ(QueryState().state, kvnplatform::SERVICE_RUNNING);
    EXPECT_TRUE(control.Stop());
}

TEST_F(SyncServiceTest, WaitingForAServiceThatDoesNotStopIsBoundedAndCancellable)
{
    const std::string folder = kvntest::MakeTempDir("stubborn");
    const std::string program = folder + "/stubborn";
    const std::string ready = folder + "/ready";
    // The script ignores SIGTERM for good. It creates the ready file after setting the trap, so
    // that file tells that the signal can no longer end it.
    kvntest::WriteFile(program,
                       "#!/bin/sh\ntrap '' TERM\ntouch " + ready + "\nwhile :; do sleep 0.1; done\n");
    ::chmod(program.c_str(), 0755);
    // This wait applies to the whole program and not to one control, which is why it is set again
    // at the end of the test.
    kvnplatform::SetServiceStopWait(100);

    SyncServiceControl control(FromUtf8(program), 50, 400);
    control.EnsureInstalledAndRunning();
    ASSERT_EQ(QueryState().state, kvnplatform::SERVICE_RUNNING);
    // The manager reports the service as running as soon as the process exists. A stop sent before
    // the trap is set would end the shell and the test would see a success.
    ASSERT_TRUE(kvntest::WaitFor([&] { return kvntest::FileExists(ready); }));
    const auto before = std::chrono::steady_clock::now();
    EXPECT_FALSE(control.Stop());
    // Far above the limit of 400 ms but short enough to tell a bounded wait from an endless one.
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
    // The service was asked to stop and has not done so. The state says just that, and a later
    // stop starts from it.
    EXPECT_EQ(QueryState().state, kvnplatform::SERVICE_STOP_PENDING);

    // A cancelled control gives up at once, however long its limit.
    SyncServiceControl patient(FromUtf8(program), 50, 600000);
    // The two threads race, so Cancel may come before Stop begins or in the middle of its wait,
    // and it has to work in both cases. If it were lost, the join would last up to the limit of
    // 600000 ms, ten minutes.
    std::thread stopper([&] { patient.Stop(); });
    patient.Cancel();
    stopper.join();
    kvnplatform::SetServiceStopWait(2000);
}

// A stop that did not end the service leaves it pending: the next stop asks
// the process again, and each failure says what became of the process, the
// more so when it is suspended and cannot end.
TEST_F(SyncServiceTest, AStopThatDidNotEndTheServiceIsAskedAgainAndSaysWhy)
{
    const std::string folder = kvntest::MakeTempDir("deaf");
    const std::string program = folder + "/deaf";
    const std::string ready = folder + "/ready";
    const std::string heard = folder + "/heard";
    // Unlike a script that ignores the signal, this one notes each SIGTERM as a line in a file and
    // carries on, so the requests can be counted.
    kvntest::WriteFile(program, "#!/bin/sh\ntrap 'echo TERM >> " + heard + "' TERM\ntouch " + ready +
                                    "\nwhile :; do sleep 0.1; done\n");
    ::chmod(program.c_str(), 0755);
    kvnplatform::SetServiceStopWait(100);
    const auto timesHeard = [&]
    {
        const std::string text = kvntest::ReadFile(heard);
        return std::count(text.begin(), text.end(), '\n');
    };

    SyncServiceControl control(FromUtf8(program), 50, 400);
    control.EnsureInstalledAndRunning();
    const ServiceState started = QueryState();
    ASSERT_EQ(started.state, kvnplatform::SERVICE_RUNNING);
    ASSERT_TRUE(kvntest::WaitFor([&] { return kvntest::FileExists(ready); }));
    // Ends before the length of time, which differs from run to run.
    const std::string stillRuns =
        "process " + std::to_string(started.pid) + " was asked to end and still runs after ";
    // The second round starts from the pending state that the first one left. A control that took
    // pending for good enough would send no signal, and the count would stay at 1.
    for (int stop = 1; stop <= 2; ++stop)
    {
        SCOPED_TRACE("stop " + std::to_string(stop));
        EXPECT_FALSE(control.Stop());
        EXPECT_NE(ToUtf8(control.GetFailure()).find(stillRuns), std::string::npos) << control.GetFailure();
        EXPECT_EQ(QueryState().state, kvnplatform::SERVICE_STOP_PENDING);
        // The shell runs its trap only when the current sleep is over, so the line may appear
        // shortly after Stop has returned.
        EXPECT_TRUE(kvntest::WaitFor([&] { return timesHeard() == stop; })) << timesHeard();
    }

    // SIGSTOP cannot be caught or ignored. While the process is stopped, a SIGTERM stays pending
    // and its trap does not run.
    ASSERT_EQ(::kill(started.pid, SIGSTOP), 0);
    // kill returns before the process has necessarily stopped. T is the state letter of a stopped
    // process, and the message about the suspension depends on it.
    ASSERT_TRUE(kvntest::WaitFor([&] { return kvntest::ProcessState(started.pid) == 'T'; }));
    EXPECT_FALSE(control.Stop());
    EXPECT_NE(ToUtf8(control.GetFailure()).find(stillRuns), std::string::npos) << control.GetFailure();
    EXPECT_NE(ToUtf8(control.GetFailure()).find("it is suspended"), std::string::npos)
        << control.GetFailure();
    ::kill(started.pid, SIGKILL);
    kvnplatform::SetServiceStopWait(2000);
}

// An engine that no service knows of holds the directory's lock together
// with another process (one inherited its open file), or the lock's note
// names a process that does not hold it: stopping ends every process seen
// holding the lock, one after the other, and nothing else.
TEST_F(SyncServiceTest, EveryProcessSeenHoldingTheEngineLockIsAskedToEnd)
{
    const std::string dirlink = ToUtf8(SyncServiceControl::ConfigFolder()) + "Dirlink";
    // The error is not looked at, because the next line checks what matters: that the folder is
    // there.
    std::error_code ignored;
    std::filesystem::create_directories(dirlink, ignored);
    ASSERT_TRUE(std::filesystem::is_directory(dirlink));
    const std::string lockFile = dirlink + "/Engine.lock";
    const struct
    {
        const char* what;
        bool namesABystander;
    } cases[] = {
        {"the note names a process sharing the lock", false},
        {"the note names a process that does not hold the lock", true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        // Made anew for each case, because the stop in the case before has ended both processes
        // that shared the lock.
        kvntest::SharedRunLock engine(lockFile);
        ASSERT_TRUE(engine.Holding());
        pid_t bystanderPid = 0;
        if (c.namesABystander)
        {
            bystanderPid = ::fork();
            ASSERT_GE(bystanderPid, 0);
            // The child stays in this loop until it is killed. It must not return, or it would run
            // the rest of the tests a second time.
            if (bystanderPid == 0)
            {
                for (;;)
                    ::pause();
            }
            unsigned long long startTime = 0;
            char state = 0;
            ASSERT_TRUE(ReadProcessStat(bystanderPid, startTime, state));
            // The note gives the pid together with the start time, which tells a process from a
            // later one with the same pid. Both are true of the bystander, so the one thing that
            // speaks against it is that it does not hold the lock.
            kvntest::WriteFile(lockFile,
                               std::to_string(bystanderPid) + " " + std::to_string(startTime) + "\n");
        }

        SyncServiceControl control(KVN_SYNCSERVICE_PROGRAM, 50, 10000);
        // Stop has to look for holders again after the first one has ended, since the lock remains
        // held as long as one process keeps the shared open file.
        EXPECT_TRUE(control.Stop()) << control.GetFailure();
        EXPECT_TRUE(kvntest::WaitFor([&] { return engine.ParentEnded(); }));
        EXPECT_TRUE(kvntest::ProcessGone(engine.Child()));
        if (bystanderPid > 0)
        {
            // Checked after both holders are gone, when a signal to the bystander would have been
            // sent already.
            EXPECT_FALSE(kvntest::ProcessGone(bystanderPid)) << "the process the note named was signalled";
            ::kill(bystanderPid, SIGKILL);
            ::waitpid(bystanderPid, nullptr, 0);
        }
    }
}

TEST_F(SyncServiceTest, WithoutTheRightToManageServicesNothingHappensQuietly)
{
    // With full rights the manager opens. What fails in the restricted run below therefore fails
    // for want of the right to write.
    SC_HANDLE manager = OpenSCManager(wxString(), wxString(), SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(manager, nullptr);
    CloseServiceHandle(manager);
    const std::string folder = ToUtf8(ServiceFolder());
    const int quiet =
        kvntest::RunWithoutTheRightToWrite(folder,
                                           []
                                           {
                                               SyncServiceControl control(KVN_SYNCSERVICE_PROGRAM);
                                               control.EnsureInstalledAndRunning();
                                               // The result becomes the number that is compared
                                               // with 0 below: 1 would mean that the service was
                                               // installed after all.
                                               return control.IsInstalled() ? 1 : 0;
                                           });
    EXPECT_EQ(quiet, 0);
    EXPECT_EQ(QueryState().state, 0u);
}

// The tray icon's service commands run on its worker: the handler returns at
// once and the service follows.
TEST_F(SyncServiceTest, TrayCommandsStopAndStartTheServiceWithoutBlocking)
{
    auto tray = std::make_unique<TrayIcon>(KVN_SYNCSERVICE_PROGRAM);
    // No command has been sent yet: making the tray icon is enough to install and start the
    // service.
    ASSERT_TRUE(kvntest::WaitFor([&] { return QueryState().state == kvnplatform::SERVICE_RUNNING; }, 30000));
    // The state can change before the worker is done with its task. Waiting for it keeps the stop
    // below from meeting the first start.
    ASSERT_TRUE(kvntest::WaitFor([&] { return !tray->IsServiceBusy(); }, 30000));
    const pid_t first = QueryState().pid;

    wxCommandEvent stop(wxEVT_MENU, ID_TRAY_STOP_SERVICE);
    tray->ProcessEvent(stop);
    EXPECT_TRUE(kvntest::WaitFor([&] { return QueryState().state == kvnplatform::SERVICE_STOPPED; }, 30000));
    // The pid was taken before the stop, as the manager's record of a stopped service no longer
    // helps to find the old process.
    EXPECT_TRUE(kvntest::ProcessGone(first));

    wxCommandEvent start(wxEVT_MENU, ID_TRAY_START_SERVICE);
    tray->ProcessEvent(start);
    EXPECT_TRUE(kvntest::WaitFor([&] { return QueryState().state == kvnplatform::SERVICE_RUNNING; }, 30000));
    EXPECT_TRUE(kvntest::WaitFor([&] { return !tray->IsServiceBusy(); }, 30000));
}

// A service record that cannot be read as one: a FIFO in its place (whose
// opening would wait for a writer) or a huge file. The tray's start of the
// service comes back at once, its menu commands keep working and its end,
// which "Exit" leads to, comes.
TEST_F(SyncServiceTest, AnUnreadableServiceRecordLeavesTheTrayWorkingAndItsEndComing)
{
    const std::string base = ToUtf8(ServiceFolder()) + "torvo mailbox synchronization";
    const struct
    {
        // The two records share the base name and differ by extension. Each is replaced once by a
        // FIFO and once by a huge file.
        const char* extension;
        bool fifo; // else a file of 100 MB
    } cases[] = {{".service", true}, {".service", false}, {".run", true}, {".run", false}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::string(c.extension) + (c.fifo ? " FIFO" : " huge"));
        SyncServiceControl control(KVN_SYNCSERVICE_PROGRAM);
        // Installs properly first, so that the record put in place afterwards is the one thing
        // wrong with the service.
        ASSERT_TRUE(control.Install());
        const std::string path = base + c.extension;
        ::unlink(path.c_str());
        if (c.fifo)
        {
            ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
        }
        else
        {
            // The file begins like a readable record, so its size is what sets it apart. The
            // stream is a temporary and is flushed and closed at the end of the statement, before
            // the file is lengthened.
            std::ofstream(path) << "BinaryPathName=\"" KVN_SYNCSERVICE_PROGRAM "\"\npid=1\n";
            // 100 << 20 is 104857600 bytes. Lengthening leaves a hole that reads as zeros, so the
            // size costs hardly any disk space.
            ASSERT_EQ(::truncate(path.c_str(), 100 << 20), 0);
        }

        auto tray = std::make_unique<TrayIcon>(KVN_SYNCSERVICE_PROGRAM);
        EXPECT_TRUE(kvntest::WaitFor([&] { return !tray->IsServiceBusy(); }, 20000))
            << "the service thread waits on the record";
        // Lets a reader that waits in open() go on, so that the test ends.
        while (c.fifo && tray->IsServiceBusy())
        {
            // Opening a FIFO for writing without blocking succeeds only while a reader has it open
            // or waits in open. Closing it at once gives that reader an end of file. The loop
            // repeats this because the record may be opened more than once.
            const int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
            if (writer >= 0)
                ::close(writer);
            kvntest::WaitFor([&] { return !tray->IsServiceBusy(); }, 50);
        }
        const bool before = tray->IsStartAtLogin();
        wxCommandEvent choose(wxEVT_MENU, ID_TRAY_START_AT_LOGIN);
        // The choice is made twice, which proves that the menu answers and leaves the setting as
        // it was.
        tray->ProcessEvent(choose);
        EXPECT_NE(tray->IsStartAtLogin(), before);
        tray->ProcessEvent(choose);
        // Destroying the tray icon is part of the test: a worker still stuck on the record would
        // keep it from ending.
        tray.reset();

        // A round may have started a service. It is ended before the records are removed and the
        // next round installs anew.
        const ServiceState left = QueryState();
        if (left.pid > 0)
        {
            ::kill(left.pid, SIGKILL);
            kvntest::WaitFor([&] { return kvntest::ProcessGone(left.pid); });
        }
        ::unlink((base + ".service").c_str());
        ::unlink((base + ".run").c_str());
    }
}

// "Open Kavenna" with nothing to open says what is missing.
TEST_F(SyncServiceTest, OpenKavennaSaysWhatIsMissing)
{
    auto tray = std::make_unique<TrayIcon>(KVN_SYNCSERVICE_PROGRAM);
    const std::string empty = kvntest::MakeTempDir("no-main-app");
    // In the first case the path is empty and the message names the setting. In the second the
    // folder exists but has no program in it, and the message gives the full path that was tried.
    const struct
    {
        wxString installPath;
        wxString told;
    } cases[] = {
        {wxString(), wxS("InstallPath")},
        {FromUtf8(empty), FromUtf8(empty + "/KavennaApp") + wxS(" does not exist")},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.installPath);
        ASSERT_TRUE(
            WriteMachineRegistryString(wxS("SOFTWARE\\Zellcor\\Kavenna"), wxS("InstallPath"), c.installPath));
        kvntest::ModalExpectations modal;
        // Has to be set up before the event, because the message box opens while ProcessEvent is
        // still running.
        modal.ExpectMessage(c.told, wxID_OK);
        wxCommandEvent open(wxEVT_MENU, ID_TRAY_OPEN_MAINAPP);
        tray->ProcessEvent(open);
    }
    // The service start that the tray began on its own is allowed to finish before the tray icon
    // goes away.
    ASSERT_TRUE(kvntest::WaitFor([&] { return !tray->IsServiceBusy(); }, 30000));
}

TEST_F(SyncServiceTest, StartAtLoginIsWrittenWhenChosenAndAtTheEnd)
{
    {
        // The block ends the settings object before the tray icon is made, so the value is in the
        // file when the icon reads it.
        std::unique_ptr<wxConfigBase> settings = OpenUserSettings(kTraySettingsApp);
        settings->Write(wxS("/TrayIcon/StartAtLogin"), false);
    }
    auto tray = std::make_unique<TrayIcon>(KVN_SYNCSERVICE_PROGRAM);
    EXPECT_FALSE(tray->IsStartAtLogin());
    auto stored = []
    {
        // Opens the file anew on each call and so sees what is on disk, not what the tray icon has
        // in memory.
        wxFileConfig settings(kTraySettingsApp, wxString(), wxString(), wxString(), wxCONFIG_USE_LOCAL_FILE);
        // The default is true, so a missing key cannot pass for a stored false.
        return settings.ReadBool(wxS("/TrayIcon/StartAtLogin"), true);
    };
    wxCommandEvent choose(wxEVT_MENU, ID_TRAY_START_AT_LOGIN);
    tray->ProcessEvent(choose);
    EXPECT_TRUE(tray->IsStartAtLogin());
    EXPECT_TRUE(stored()) << "written at once";
    // A missing key would also read as true, so the text of the file is looked at as well.
    EXPECT_NE(kvntest::ReadFile(ToUtf8(UserSettingsFile(kTraySettingsApp))).find("StartAtLogin=1"),
              std::string::npos);
    tray->ProcessEvent(choose);
    EXPECT_FALSE(stored());
    tray.reset();
    // The tray icon writes the setting once more at its end, and this must be the latest choice
    // and not the one it began with.
    EXPECT_FALSE(stored());
}

} // namespace
