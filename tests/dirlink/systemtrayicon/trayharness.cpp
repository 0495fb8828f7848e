/*
 * Starts real programs on a private X display and drives them with synthetic input, so that tests
 * see the tray as a user would. The harness constructor brings up the X server, puts its number in
 * DISPLAY and then starts the tray host; the children, xdotool and the X queries here reach the
 * display through that variable. Tests check Ready(), start a tray, wait for its icon to dock,
 * then send clicks and keys and read results from log files. Waiting is done by polling with a
 * deadline. SYSTEMDRIVE marks which processes belong to this test, and the destructor takes things
 * down with the X server last.
 */
#include "tests/dirlink/systemtrayicon/trayharness.h"

#include "platform/processlist.h"
#include "platform/registry.h"
#include "platform/servicemanager.h"
#include "platform/textconv.h"
#include "tests/support/testenv.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// POSIX leaves this declaration to the program. ChildProcess reads it at each construction, so a
// setenv reaches the children started after it and not those already running.
extern char** environ;

namespace kvntest
{

namespace
{

// True when the process's environment names this process's SYSTEMDRIVE,
// which everything the harness starts inherits: a main application of the
// user's own, or of another test, is not ours to end.
bool RunsInThisTestsConfiguration(pid_t pid)
{
    // Without the variable nothing can be told apart, so no process counts as ours and none is
    // ended.
    const char* drive = std::getenv("SYSTEMDRIVE");
    if (!drive)
        return false;
    const std::string wanted = std::string("SYSTEMDRIVE=") + drive;
    // The kernel gives the environment as entries separated by NUL bytes. For "A=1", NUL,
    // "SYSTEMDRIVE=/t", NUL, the first pass covers 0 to 3 and the second starts at 4.
    const std::string environment = ReadFile("/proc/" + std::to_string(pid) + "/environ");
    std::size_t start = 0;
    while (start < environment.size())
    {
        std::size_t end = environment.find('\0', start);
        if (end == std::string::npos)
            end = environment.size();
        // The whole entry has to match: a prefix test would take "SYSTEMDRIVE=/tmp/ab" for
        // "/tmp/a" and claim another test's process.
        if (environment.compare(start, end - start, wanted) == 0)
            return true;
        start = end + 1;
    }
    return false;
}

std::string Folder(const std::string& path)
{
    // "/b/bin/App" gives "/b/bin". A path without a slash comes back whole, because rfind then
    // yields npos.
    return path.substr(0, path.rfind('/'));
}

// Windows of the tray host and the menus come and go while the harness walks
// them; Xlib's default handler would end the whole test program on the first
// BadWindow. This program has no toolkit of its own, so one handler serves.
int IgnoreXError(Display*, XErrorEvent*)
{
    return 0;
}
// The comma expression exists to run XSetErrorHandler during static initialisation, ahead of the
// tests. Failed X calls then show up as return values, which the window walks below check.
const bool g_xErrorsIgnored = (XSetErrorHandler(IgnoreXError), true);

} // namespace

std::vector<pid_t> ProcessesOfThisTest(const wxString& name)
{
    std::vector<pid_t> ours;
    for (pid_t pid : kvnplatform::FindProcessesByName(name))
        if (RunsInThisTestsConfiguration(pid))
            ours.push_back(pid);
    return ours;
}

bool WaitUntil(const std::function<bool()>& condition, int timeoutMs)
{
    return PollUntil(condition, timeoutMs);
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env)
{
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry)
    {
        const std::string current = *entry;
        bool replaced = false;
        // Names are compared up to and including the '=', so "LANG=fr" replaces "LANG=en" (five
        // characters equal) but leaves "LANGUAGE=en" alone. Each extra entry needs its '=':
        // without one the compared length wraps to 0 and matches every inherited entry.
        for (const std::string& extra : env)
            replaced =
                replaced || current.compare(0, extra.find('=') + 1, extra, 0, extra.find('=') + 1) == 0;
        if (!replaced)
            environment.push_back(current);
    }
    environment.insert(environment.end(), env.begin(), env.end());
    // The pointers refer into the strings of environment, so every insertion has to come before
    // this point; a later one could reallocate and leave them dangling. The same holds for words
    // and args.
    std::vector<char*> envp;
    for (std::string& entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::vector<std::string> words = argv;
    std::vector<char*> args;
    for (std::string& word : words)
        args.push_back(word.data());
    args.push_back(nullptr);
    // The p variant searches PATH, which lets callers name "Xvfb" or "xdotool" without a folder.
    // On failure the pid is set back to -1, which Started() and HasEnded() test.
    if (posix_spawnp(&m_pid, args[0], nullptr, nullptr, args.data(), envp.data()) != 0)
        m_pid = -1;
}

ChildProcess::~ChildProcess()
{
    // HasEnded() goes first because it reaps: once reaped, the pid may belong to another process
    // and must not be signalled.
    if (m_pid > 0 && !HasEnded())
    {
        ::kill(m_pid, SIGTERM);
        // SIGTERM gets three seconds for an orderly end. After SIGKILL the blocking waitpid
        // collects the child, so no zombie stays behind.
        if (!WaitForEnd(3000))
        {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
}

bool ChildProcess::HasEnded()
{
    // The result is kept because a child can be reaped once; a second waitpid would fail and make
    // it look alive. A child that never started counts as ended, so waits for it do not run to
    // their deadline.
    if (m_ended || m_pid <= 0)
        return true;
    if (::waitpid(m_pid, &m_status, WNOHANG) == m_pid)
        m_ended = true;
    return m_ended;
}

bool ChildProcess::WaitForEnd(int timeoutMs)
{
    return WaitUntil([this] { return HasEnded(); }, timeoutMs);
}

TrayHarness::TrayHarness()
{
    m_openLog = MakeTempDir("desktop-open") + "/opened.txt";
    // A display of its own: Xvfb picks a free number and writes it to us.
    int pipeFds[2];
    // Each early return in this constructor leaves m_ready false and the later pointers null,
    // which the destructor copes with.
    if (::pipe(pipeFds) != 0)
        return;
    m_xserver = new ChildProcess({"Xvfb", "-displayfd", std::to_string(pipeFds[1]), "-screen", "0",
                                  "1024x768x24", "-nolisten", "tcp", "-noreset"});
    ::close(pipeFds[1]);
    std::string number;
    pollfd wait{pipeFds[0], POLLIN, 0};
    // The number arrives as text ended by a newline: "7\n" makes the display ":7". The 15 seconds
    // apply to each byte, not to the whole line.
    while (::poll(&wait, 1, 15000) > 0)
    {
        char c = 0;
        if (::read(pipeFds[0], &c, 1) != 1 || c == '\n')
            break;
        number += c;
    }
    ::close(pipeFds[0]);
    if (number.empty())
        return;
    m_display = ":" + number;
    // Everything started from here on, and this process's own X calls, use it.
    ::setenv("DISPLAY", m_display.c_str(), 1);

    m_trayHost =
        new ChildProcess({"trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel", "--width",
                          "200", "--heighttype", "pixel", "--height", "48", "--SetDockType", "false"});
    // The host is ready once it owns the tray selection.
    m_ready = WaitUntil(
        []
        {
            Display* display = XOpenDisplay(nullptr);
            if (!display)
                return false;
            // The S0 suffix is the screen number; the server was started with screen 0 alone.
            const Atom selection = XInternAtom(display, "_NET_SYSTEM_TRAY_S0", False);
            const bool owned = XGetSelectionOwner(display, selection) != None;
            XCloseDisplay(display);
            return owned;
        });
}

TrayHarness::~TrayHarness()
{
    // The service is stopped first, while the rest still runs; the X server goes last because the
    // other programs are its clients.
    StopService();
    // The main application may have been started by the tray, detached. Only
    // ours is ended: one that runs in this test's configuration.
    for (pid_t pid : ProcessesOfThisTest(wxS("KavennaApp")))
        kvnplatform::ProcessHandle::Open(pid).Close(1000);
    // Newest first, so a program ends before those it was started after.
    for (auto it = m_children.rbegin(); it != m_children.rend(); ++it)
        delete *it;
    delete m_trayHost;
    delete m_xserver;
}

ChildProcess& TrayHarness::StartTray(const std::vector<std::string>& args,
                                     const std::vector<std::string>& env)
{
    std::vector<std::string> argv{KVN_TRAY_PROGRAM};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> environment{"KVN_DESKTOP_OPEN_LOG=" + m_openLog};
    environment.insert(environment.end(), env.begin(), env.end());
    // The vector holds pointers, so the returned reference stays valid when later starts make it
    // grow. The harness owns the child and deletes it in its destructor.
    m_children.push_back(new ChildProcess(argv, environment));
    return *m_children.back();
}

ChildProcess& TrayHarness::StartMainApp(const std::vector<std::string>& options, std::string& report)
{
    // A new folder for each call keeps the reports of several copies apart, even when a test
    // reuses one report variable.
    report = MakeTempDir("mainapp") + "/report.txt";
    std::vector<std::string> argv{KVN_MAINAPP_PROGRAM};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back("--report");
    argv.push_back(report);
    m_children.push_back(new ChildProcess(argv));
    return *m_children.back();
}

// Searches the window tree for a viewable window that carries this pid and the XEMBED property and
// lies below the top level. x and y are written only when one is found.
bool TrayHarness::DockedIconCentre(pid_t pid, int& x, int& y) const
{
    Display* display = XOpenDisplay(nullptr);
    if (!display)
        return false;
    const Window root = DefaultRootWindow(display);
    const Atom pidAtom = XInternAtom(display, "_NET_WM_PID", False);
    const Atom embedAtom = XInternAtom(display, "_XEMBED_INFO", False);
    bool found = false;
    // Walk the whole tree: the embedded icon sits inside the host's windows.
    std::vector<Window> pending{root};
    while (!pending.empty() && !found)
    {
        const Window window = pending.back();
        pending.pop_back();
        Window rootReturn = 0;
        Window parent = 0;
        Window* children = nullptr;
        unsigned int count = 0;
        // A window may vanish between being listed and being queried; the walk then goes on with
        // the rest.
        if (!XQueryTree(display, window, &rootReturn, &parent, &children, &count))
            continue;
        for (unsigned int i = 0; i < count; ++i)
            pending.push_back(children[i]);
        if (children)
            XFree(children);
        // Docking moves the icon's window inside the host's, so the root and its direct children
        // cannot be it. Their children were queued above, before this skip.
        if (window == root || parent == root)
            continue; // not embedded
        Atom type = None;
        int format = 0;
        unsigned long items = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        pid_t owner = 0;
        // Xlib hands back 32-bit properties as an array of long, even where long has 64 bits,
        // hence the cast to unsigned long. A window without the property leaves owner at 0 and is
        // passed over.
        if (XGetWindowProperty(display, window, pidAtom, 0, 1, False, XA_CARDINAL, &type, &format, &items,
                               &after, &data) == Success &&
            data)
        {
            if (items == 1)
                owner = static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data));
            XFree(data);
        }
        if (owner != pid)
            continue;
        // Cleared because the pointer may just have been freed; if the next call set nothing, the
        // XFree below would free it twice.
        data = nullptr;
        // A missing property still returns Success, with type None, so both are tested. The
        // contents do not matter here, only that the property exists.
        const bool embedded = XGetWindowProperty(display, window, embedAtom, 0, 2, False, AnyPropertyType,
                                                 &type, &format, &items, &after, &data) == Success &&
                              type != None;
        if (data)
            XFree(data);
        XWindowAttributes attributes;
        if (!embedded || !XGetWindowAttributes(display, window, &attributes) ||
            attributes.map_state != IsViewable)
            continue;
        Window child = 0;
        // Turns the window's own middle into root coordinates, which xdotool needs: a 24 by 24
        // icon at (1000, 10) gives (1012, 22).
        XTranslateCoordinates(display, window, root, attributes.width / 2, attributes.height / 2, &x, &y,
                              &child);
        found = true;
    }
    XCloseDisplay(display);
    return found;
}

bool TrayHarness::WaitUntilDocked(pid_t pid, int timeoutMs)
{
    int x = 0;
    int y = 0;
    return WaitUntil([&] { return DockedIconCentre(pid, x, y); }, timeoutMs);
}

bool TrayHarness::Xdotool(const std::vector<std::string>& args)
{
    std::vector<std::string> argv{"xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildProcess tool(argv);
    // A run that outlasts 15 seconds, dies by a signal or exits non-zero counts as failed. In the
    // first case the destructor of tool ends it on return.
    return tool.WaitForEnd(15000) && WIFEXITED(tool.WaitStatus()) && WEXITSTATUS(tool.WaitStatus()) == 0;
}

int TrayHarness::PopupMenuCount() const
{
    // Menus are mapped override-redirect windows at the top level that say
    // they are menus (a tool tip is one of those windows too).
    Display* display = XOpenDisplay(nullptr);
    if (!display)
        return 0;
    const Atom typeAtom = XInternAtom(display, "_NET_WM_WINDOW_TYPE", False);
    const Atom popupMenu = XInternAtom(display, "_NET_WM_WINDOW_TYPE_POPUP_MENU", False);
    const Atom dropdownMenu = XInternAtom(display, "_NET_WM_WINDOW_TYPE_DROPDOWN_MENU", False);
    auto isMenu = [&](Window window)
    {
        Atom type = None;
        int format = 0;
        unsigned long items = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        bool menu = false;
        // The window type is a list of atoms in order of preference, so up to 16 are read and a
        // menu type anywhere in it counts.
        if (XGetWindowProperty(display, window, typeAtom, 0, 16, False, XA_ATOM, &type, &format, &items,
                               &after, &data) == Success &&
            data)
        {
            const auto* atoms = reinterpret_cast<const unsigned long*>(data);
            for (unsigned long i = 0; i < items; ++i)
                menu = menu || atoms[i] == popupMenu || atoms[i] == dropdownMenu;
            XFree(data);
        }
        return menu;
    };
    Window rootReturn = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    int menus = 0;
    // Only direct children of the root are looked at, since menus are not placed inside another
    // window.
    if (XQueryTree(display, DefaultRootWindow(display), &rootReturn, &parent, &children, &count) && children)
    {
        for (unsigned int i = 0; i < count; ++i)
        {
            XWindowAttributes attributes;
            if (XGetWindowAttributes(display, children[i], &attributes) && attributes.override_redirect &&
                attributes.map_state == IsViewable && isMenu(children[i]))
                ++menus;
        }
        XFree(children);
    }
    XCloseDisplay(display);
    return menus;
}

bool TrayHarness::ChooseFromMenu(pid_t trayPid, const std::vector<std::string>& keys)
{
    int x = 0;
    int y = 0;
    // The position is taken once and reused by every attempt, so the icon is expected to stay
    // where it is.
    if (!WaitUntil([&] { return DockedIconCentre(trayPid, x, y); }))
        return false;
    for (int attempt = 0; attempt < 3; ++attempt)
    {
        // A menu left from before would otherwise be taken for the one this click opens.
        if (!WaitUntil([&] { return PopupMenuCount() == 0; }))
            return false;
        if (!Xdotool({"mousemove", std::to_string(x), std::to_string(y), "click", "3"}))
            return false;
        // No menu within the default wait means the click had no effect, so it is tried again, up
        // to three times in all.
        if (!WaitUntil([&] { return PopupMenuCount() > 0; }))
            continue;
        // A menu may still close on the click's release when the display was
        // slow to deliver it; one that stays open past that takes the keys.
        if (WaitUntil([&] { return PopupMenuCount() == 0; }, 700))
            continue;
        // For the keys {"Up", "Return"} the command is "xdotool key --delay 50 Up Return", the
        // pause being in milliseconds.
        std::vector<std::string> args{"key", "--delay", "50"};
        args.insert(args.end(), keys.begin(), keys.end());
        if (!Xdotool(args))
            return false;
        // Once the keys are sent there is no further attempt, as the item may already have acted
        // and a second round could trigger it twice. Success means the menu closed; what the item
        // did is for the test to check.
        return WaitUntil([&] { return PopupMenuCount() == 0; });
    }
    return false;
}

bool TrayHarness::DoubleClickIcon(pid_t trayPid)
{
    int x = 0;
    int y = 0;
    if (!WaitUntil([&] { return DockedIconCentre(trayPid, x, y); }))
        return false;
    // Both clicks come from one xdotool run, 80 ms apart; two runs would add a process start
    // between them and might be too slow for a double-click. The result tells that the input was
    // sent, not that the tray reacted.
    return Xdotool(
        {"mousemove", std::to_string(x), std::to_string(y), "click", "--repeat", "2", "--delay", "80", "1"});
}

std::string TrayHarness::OpenLog() const
{
    // A missing file reads as empty, so tests can poll this before the first folder is opened.
    return FileExists(m_openLog) ? ReadFile(m_openLog) : std::string();
}

std::string TrayHarness::TrayLog() const
{
    const std::string folder = TestRoot() + "/ProgramData/Kavenna/TrayIcon/Logs";
    std::string all;
    if (DIR* dir = ::opendir(folder.c_str()))
    {
        // readdir gives no fixed order, so with several log files the text suits searching for a
        // phrase, not comparing the order of lines across files. Names starting with a dot, "."
        // and ".." among them, are skipped.
        while (dirent* entry = ::readdir(dir))
            if (entry->d_name[0] != '.')
                all += ReadFile(folder + "/" + entry->d_name);
        ::closedir(dir);
    }
    return all;
}

void TrayHarness::RegisterInstallPath()
{
    kvnplatform::WriteMachineRegistryString(wxS("SOFTWARE\\Zellcor\\Kavenna"), wxS("InstallPath"),
                                            wxString::FromUTF8(Folder(KVN_MAINAPP_PROGRAM).c_str()));
}

void TrayHarness::StopService()
{
    using namespace kvnplatform;
    SC_HANDLE manager = OpenSCManager(wxString(), wxString(), SC_MANAGER_ALL_ACCESS);
    if (!manager)
        return;
    // A service that was never installed fails to open, and the call then does nothing. That lets
    // the destructor call this after every test.
    if (SC_HANDLE service = OpenService(manager, wxS("Torvo Mailbox Synchronization"), SERVICE_ALL_ACCESS))
    {
        ServiceStatus status;
        // A process id of 0 means that no process runs for the service, so there is nothing to
        // stop or wait for.
        if (QueryServiceStatus(service, status) && status.processId != 0)
        {
            ControlService(service, SERVICE_CONTROL_STOP, status);
            if (status.currentState != SERVICE_STOPPED)
                ::kill(static_cast<pid_t>(status.processId), SIGKILL);
            const pid_t pid = static_cast<pid_t>(status.processId);
            // The service is not a child of this process, so waitpid cannot be used and its end is
            // polled for up to five seconds. Tests that start the tray again right after this rely
            // on the old process being gone.
            WaitUntil([pid] { return ProcessGone(pid); }, 5000);
        }
        CloseServiceHandle(service);
    }
    CloseServiceHandle(manager);
}

} // namespace kvntest
