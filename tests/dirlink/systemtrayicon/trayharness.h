#pragma once

// Runs the tray program for real: a private X display of its own (so that
// tests running side by side never share a tray, a pointer or a keyboard),
// a tray host on it, the program, and input through xdotool. Every process
// started here ends with the harness.

#include <wx/string.h>

#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace kvntest
{

// A child process with extra environment; killed and reaped at the end
// unless it ended before.
class ChildProcess
{
public:
    // env: NAME=VALUE entries added to this process's environment, replacing
    // entries of the same name.
    ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t Pid() const { return m_pid; }
    bool Started() const { return m_pid > 0; }
    // True once the process has ended (reaps it); its wait status in status.
    bool HasEnded();
    int WaitStatus() const { return m_status; }
    // Waits up to timeoutMs for the end.
    bool WaitForEnd(int timeoutMs);

private:
    pid_t m_pid = -1;
    bool m_ended = false;
    int m_status = 0;
};

class TrayHarness
{
public:
    TrayHarness();
    ~TrayHarness();

    // True when the display and the tray host run.
    bool Ready() const { return m_ready; }

    // Starts the tray program with args; KVN_DESKTOP_OPEN_LOG goes to
    // OpenLog().
    // env: NAME=VALUE entries that replace the test's own.
    ChildProcess& StartTray(const std::vector<std::string>& args = {},
                            const std::vector<std::string>& env = {});
    // Starts the stand-in main application with its options; its report
    // file is returned through report.
    ChildProcess& StartMainApp(const std::vector<std::string>& options, std::string& report);

    // The docked icon of the process: a window of it embedded in the tray
    // host. Its centre in screen coordinates; false when not docked.
    bool DockedIconCentre(pid_t pid, int& x, int& y) const;
    bool WaitUntilDocked(pid_t pid, int timeoutMs = 20000);

    // Input through the display server.
    bool Xdotool(const std::vector<std::string>& args);
    // Right-clicks the icon, waits for the menu, then presses the keys.
    bool ChooseFromMenu(pid_t trayPid, const std::vector<std::string>& keys);
    bool DoubleClickIcon(pid_t trayPid);

    // Folders the program asked the desktop to open, one a line.
    std::string OpenLog() const;
    // The tray program's log files, concatenated.
    std::string TrayLog() const;
    // Lets the tray find the stand-in main application as installed.
    static void RegisterInstallPath();

    // Stops the synchronisation service the program started, if any.
    static void StopService();

private:
    int PopupMenuCount() const;

    bool m_ready = false;
    std::string m_display;
    std::string m_openLog;
    std::vector<ChildProcess*> m_children; // newest last
    ChildProcess* m_xserver = nullptr;
    ChildProcess* m_trayHost = nullptr;
};

// Waits for a condition with a deadline (no event loop needed).
bool WaitUntil(const std::function<bool()>& condition, int timeoutMs = 15000);

// The processes of that name that run in this test's configuration: those
// the harness started and theirs, never the user's own or another test's
// running at the same time.
std::vector<pid_t> ProcessesOfThisTest(const wxString& name);

} // namespace kvntest
