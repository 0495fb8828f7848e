// kvnguihost: opens the windows of the suite one at a time, by hand or to
// render them into PNG files.
//
//   kvnguihost --list
//   kvnguihost --scene NAME                 open the scene and run until its
//                                           windows are closed
//   kvnguihost --screenshot DIR --scene NAME
//                                           render the scene into DIR/NAME.png
//
// A scene runs on a configuration of its own (a new folder, removed at the
// end), so that what a scene writes, such as its simulated servers as the
// recent and current ones or its mapping, stays out of the user's
// configuration. With --user-config that folder starts as a copy of the
// user's configuration: the scene shows it, and never writes it.
//
// SIGINT, SIGTERM and SIGHUP end the scene at any time, whatever window is
// open; the program then removes that folder and ends by the signal.
//
// The command line is read before the toolkit starts: --help, --list and a
// bad command line need no display.

#include "hosts/guihost/scenes.h"
#include "hosts/guihost/simulatedservers.h"
#include "hosts/guihost/stopsignal.h"
#include "platform/stopsignals.h"
#include "hosts/guihost/textcheck.h"
#include "hosts/hostcommandline.h"
#include "kvnservices/kvnservicesutil.h"
#include "kvnservices/toolkitasserts.h"
#include "platform/atomicfile.h"
#include "platform/leftovers.h"
#include "platform/programdata.h"
#include "platform/registry.h"
#include "platform/textconv.h"
#include "platform/screencapture.h"

#include <wx/app.h>
#include <wx/cmdline.h>
#include <wx/dialog.h>
#include <wx/evtloop.h>
#include <wx/filename.h>
#include <wx/image.h>
#include <wx/mstream.h>
#include <wx/modalhook.h>
#include <wx/mstream.h>
#include <wx/display.h>
#include <wx/stopwatch.h>
#include <wx/timer.h>
#include <wx/utils.h>
#include <wx/weakref.h>

#include <X11/Xlib.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

using guihost::FirstStopSignal;

std::vector<Scene>& Scenes()
{
    static std::vector<Scene> scenes;
    return scenes;
}

wxWindow* FindTopLevel(const wxString& name)
{
    for (wxWindow* window : wxTopLevelWindows)
        if (window->GetName() == name && window->IsShown())
            return window;
    return nullptr;
}

bool WaitUntil(const std::function<bool()>& cond, int timeoutMs)
{
    wxStopWatch watch;
    while (!cond())
    {
        // A scene that is to stop waits no longer.
        if (watch.Time() > timeoutMs || FirstStopSignal())
            return false;
        if (wxEventLoopBase* loop = wxEventLoopBase::GetActive())
            if (!loop->IsYielding())
                loop->YieldFor(wxEVT_CATEGORY_ALL);
        wxMilliSleep(5);
    }
    return true;
}

namespace
{

// Puts the pointer at a point of the screen, through the display server.
void WarpPointer(const wxPoint& point)
{
    Display* display = XOpenDisplay(nullptr);
    if (!display)
        return;
    XWarpPointer(display, None, DefaultRootWindow(display), 0, 0, 0, 0, point.x, point.y);
    XFlush(display);
    XCloseDisplay(display);
}

// Moves the pointer, where it lies over the window, to a corner of the
// screen outside it, so that nothing in the picture shows as pointed at.
void MovePointerOff(wxWindow* window)
{
    const wxRect shown = window->GetScreenRect();
    if (!shown.Contains(wxGetMousePosition()))
        return;
    const wxRect screen = wxDisplay(window).GetGeometry();
    for (const wxPoint& corner :
         {screen.GetBottomRight(), screen.GetTopLeft(), screen.GetTopRight(), screen.GetBottomLeft()})
    {
        if (!shown.Contains(corner))
        {
            WarpPointer(corner);
            return;
        }
    }
}

// Prints each text the window draws in less room than it needs; false when
// there is one.
bool CheckTexts(wxWindow* window, const wxString& path)
{
    const std::vector<wxString> cut = FindCutTexts(window);
    for (const wxString& line : cut)
        std::printf("cut text in %s: %s\n", path.utf8_str().data(), line.utf8_str().data());
    return cut.empty();
}

// Prints each text the picture of the window (the screen from origin on)
// shows in a colour that does not read on its ground; false when there is
// one.
bool CheckReadable(wxWindow* window, const wxImage& picture, const wxPoint& origin, const wxString& path)
{
    const std::vector<wxString> unreadable = FindUnreadableTexts(window, picture, origin);
    for (const wxString& line : unreadable)
        std::printf("unreadable text in %s: %s\n", path.utf8_str().data(), line.utf8_str().data());
    return unreadable.empty();
}

// Prints a top-level window that reaches beyond the screen's work area,
// where a user could not see all of it; false then.
bool CheckFitsScreen(wxWindow* window, const wxString& path)
{
    if (!window->IsTopLevel())
        return true;
    const wxRect shown = window->GetScreenRect();
    const wxRect area = wxDisplay(window).GetClientArea();
    if (area.Contains(shown))
        return true;
    std::printf("does not fit the screen in %s: %dx%d at %d,%d, the screen's work area is %dx%d at %d,%d\n",
                path.utf8_str().data(), shown.width, shown.height, shown.x, shown.y, area.width, area.height,
                area.x, area.y);
    return false;
}

// Takes the focus round the window's Tab stops and prints each one that
// shows no sign of the focus; false when there is one.
bool CheckFocusMarks(wxWindow* window, const wxString& path)
{
    const std::vector<wxString> unmarked =
        FindUnmarkedFocusStops(window,
                               [&]
                               {
                                   // The toolkit paints a change of focus with its next frames.
                                   window->Refresh();
                                   window->Update();
                                   wxStopWatch settle;
                                   WaitUntil([&] { return settle.Time() > 150; }, 1000);
                               });
    for (const wxString& line : unmarked)
        std::printf("no focus mark in %s: %s\n", path.utf8_str().data(), line.utf8_str().data());
    return unmarked.empty();
}

// The window as the screen shows it, frame included for top-level windows.
bool SaveWindow(wxWindow* shown, const wxString& path)
{
    wxWeakRef<wxWindow> window(shown);
    WaitUntil([&] { return window && window->IsShownOnScreen(); });
    if (!window)
        return false;
    MovePointerOff(window);
    window->Refresh();
    window->Update();
    // Let the window manager and the paint settle.
    wxStopWatch settle;
    WaitUntil([&] { return settle.Time() > 400; }, 1000);
    if (FirstStopSignal())
        return false;
    if (!window)
    {
        std::printf("closed before capture: %s\n", path.utf8_str().data());
        return false;
    }
    const wxRect rect = window->IsTopLevel()
                            ? window->GetScreenRect()
                            : wxRect(window->ClientToScreen(wxPoint(0, 0)), window->GetClientSize());
    std::vector<uint8_t> rgb;
    std::string cause = "the screen could not be read";
    bool saved = kvnplatform::CaptureScreenArea(rect.x, rect.y, rect.width, rect.height, rgb);
    bool readable = true;
    if (saved)
    {
        wxImage image(rect.width, rect.height, false);
        std::copy(rgb.begin(), rgb.end(), image.GetData());
        readable = CheckReadable(window, image, rect.GetTopLeft(), path);
        // Encoded first, then written whole beside the name and renamed over
        // it: a failed write leaves no picture cut short, and a link at the
        // name is replaced, never written through. A render that a stop
        // signal ends leaves no picture: none is written after the signal,
        // and one whose writing it overtook goes.
        wxMemoryOutputStream png;
        saved = image.SaveFile(png, wxBITMAP_TYPE_PNG);
        cause = "the picture could not be encoded";
        if (saved)
        {
            if (FirstStopSignal())
                return false;
            std::string bytes(png.GetLength(), '\0');
            png.CopyTo(bytes.data(), bytes.size());
            saved = kvnplatform::WriteFileReplacing(std::string(path.fn_str()), bytes);
            cause = std::strerror(errno);
            if (saved && FirstStopSignal())
            {
                std::remove(path.fn_str());
                return false;
            }
        }
    }
    if (saved)
        std::printf("wrote %s\n", path.utf8_str().data());
    else
        std::printf("cannot write %s: %s\n", path.utf8_str().data(), cause.c_str());
    const bool whole = CheckTexts(window, path) && CheckFitsScreen(window, path);
    // Last: it moves the focus, which the picture shows as the scene left it.
    const bool marked = CheckFocusMarks(window, path);
    return whole && readable && marked && saved;
}

// In screenshot mode: captures each modal dialog once it shows, then
// cancels it.
class CaptureModalHook : public wxModalDialogHook
{
public:
    explicit CaptureModalHook(const wxString& path) : m_path(path) {}
    bool Captured() const { return m_captured; }

protected:
    int Enter(wxDialog* dialog) override
    {
        dialog->CallAfter(
            [this, dialog]
            {
                if (!m_captured && !FirstStopSignal())
                    m_captured = SaveWindow(dialog, m_path);
                // A stop may have ended it already.
                if (dialog->IsModal())
                    dialog->EndModal(wxID_CANCEL);
            });
        return wxID_NONE;
    }
    void Exit(wxDialog*) override {}

private:
    wxString m_path;
    bool m_captured = false;
};

const wxCmdLineEntryDesc kOptions[] = {
    HostHelpSwitch(),
    {wxCMD_LINE_SWITCH, "l", "list", "list the scenes and exit", wxCMD_LINE_VAL_NONE, 0},
    {wxCMD_LINE_OPTION, "s", "scene", "open this scene and run until its windows are closed",
     wxCMD_LINE_VAL_STRING, 0},
    {wxCMD_LINE_OPTION, "o", "screenshot", "render the scene into DIR/NAME.png instead, and exit",
     wxCMD_LINE_VAL_STRING, 0},
    {wxCMD_LINE_SWITCH, nullptr, "user-config",
     "run on a copy of the user's configuration (SYSTEMDRIVE or the default folder, the machine registry) "
     "instead of an empty folder of the scene's own; what the scene writes goes to the copy only",
     wxCMD_LINE_VAL_NONE, 0},
    {wxCMD_LINE_NONE, nullptr, nullptr, nullptr, wxCMD_LINE_VAL_NONE, 0},
};

const char* const kAbout =
    "kvnguihost: opens one window of the suite in one state (a scene), by hand or to\n"
    "render it into a PNG file. Opened by hand, the scene ends when its windows are\n"
    "closed (Close, Escape or the close box). SIGINT, SIGTERM and SIGHUP end it at\n"
    "any time; the program then ends by the first of them. Exit status: 0 done, 1 the\n"
    "scene could not be rendered, 2 bad command line, 128+N ended by stop signal N.\n"
    "A scene's own configuration folder is $TMPDIR/kvnguihost-PID-START-N (its\n"
    "process number and start time); the next start removes one a killed run left.\n";

// Copies the regular files and folders below from into to, as they are
// (with their modes), but links, locks and logs.
void CopyConfiguration(const std::filesystem::path& from, const std::filesystem::path& to)
{
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(from, ignored))
    {
        const std::string name = entry.path().filename().string();
        if (entry.is_symlink(ignored))
            continue;
        if (entry.is_directory(ignored) && name != "Logs")
        {
            std::filesystem::create_directory(to / name, ignored);
            CopyConfiguration(entry.path(), to / name);
        }
        else if (entry.is_regular_file(ignored) &&
                 !(name.size() > 5 && name.compare(name.size() - 5, 5, ".lock") == 0))
            std::filesystem::copy_file(entry.path(), to / name, ignored);
    }
}

// The scene's own configuration: a new folder that the suite's settings, the
// machine registry, the home folder and the temporary files point into;
// removed when the scene ends. Made from a copy of the user's configuration
// and registry, a scene shows them without ever writing them.
class SceneConfiguration
{
public:
    bool Make(bool fromUsers)
    {
        // Where the user's configuration is, before the variables point away.
        const std::string usersFolder =
            fromUsers ? kvnplatform::ToUtf8(kvnplatform::ProgramDataFolder() + wxS("Kavenna"))
                      : std::string();
        const std::string usersRegistry = fromUsers ? kvnplatform::MachineRegistryPath() : std::string();
        const char* tmp = std::getenv("TMPDIR");
        const std::string parent = tmp && *tmp ? tmp : "/tmp";
        // The folder carries this process and its start: a run that was
        // killed leaves it to the next start, which never takes a running
        // one's.
        kvnplatform::RemoveFoldersOfEndedMakers(parent, kFolderPrefix);
        m_folder = kvnplatform::MakeFolderOfOwnProcess(parent, kFolderPrefix);
        if (m_folder.empty())
        {
            std::fprintf(stderr, "kvnguihost: cannot make a configuration folder in %s\n", parent.c_str());
            return false;
        }
        std::error_code ignored;
        for (const char* sub : {"drive", "home", "tmp"})
            std::filesystem::create_directory(m_folder + "/" + sub, ignored);
        ::setenv("SYSTEMDRIVE", (m_folder + "/drive").c_str(), 1);
        ::setenv("KVN_REGISTRY_FILE", (m_folder + "/registry").c_str(), 1);
        ::setenv("HOME", (m_folder + "/home").c_str(), 1);
        ::setenv("TMPDIR", (m_folder + "/tmp").c_str(), 1);
        if (fromUsers)
        {
            const std::filesystem::path copy = m_folder + "/drive/ProgramData/Kavenna";
            std::filesystem::create_directories(copy, ignored);
            CopyConfiguration(usersFolder, copy);
            if (std::filesystem::is_regular_file(std::filesystem::symlink_status(usersRegistry, ignored)))
                std::filesystem::copy_file(usersRegistry, m_folder + "/registry", ignored);
        }
        return true;
    }

    ~SceneConfiguration()
    {
        if (m_folder.empty())
            return;
        // Nothing of the scene may write there any more.
        StopSimulatedServers();
        std::error_code ignored;
        std::filesystem::remove_all(m_folder, ignored);
    }

private:
    static constexpr const char* kFolderPrefix = "kvnguihost-";
    std::string m_folder;
};

const Scene* FindScene(const wxString& name)
{
    for (const Scene& candidate : Scenes())
        if (candidate.name == name)
            return &candidate;
    return nullptr;
}

class GuiHostApp : public wxApp
{
public:
    bool OnInit() override
    {
        // main() checked the command line and the scene's name.
        wxCmdLineParser parser(kOptions, argc, argv);
        wxString name;
        if (parser.Parse(false) != 0 || !parser.Found("scene", &name))
            return false;
        const Scene* scene = FindScene(name);
        if (!scene)
            return false;
        // From here a stop signal reaches the event loop, in a dialog's modal
        // loop too; one that came before ends the program at once.
        guihost::CallOnStopFromEventLoop(&GuiHostApp::OnStopSignal);
        if (FirstStopSignal())
        {
            guihost::StopCallingFromEventLoop();
            return false;
        }
        wxInitAllImageHandlers();
        m_context.screenshot = parser.Found("screenshot", &m_folder);
        if (m_context.screenshot)
            CountToolkitWarnings();
        m_context.configDirectory = KVNServicesUtil::GetConfigDirectory();
        m_context.host =
            new wxFrame(nullptr, wxID_ANY, "Kavenna GUI host", wxPoint(20, 20), wxSize(300, 120));
        if (!m_context.screenshot)
            m_context.host->Show();
        m_scene = scene;
        if (!m_context.screenshot)
        {
            // The host frame's close box ends the scene too.
            m_context.host->Bind(wxEVT_CLOSE_WINDOW, [this](wxCloseEvent&) { EndScene(); });
            Bind(wxEVT_CHAR_HOOK, &GuiHostApp::OnCharHook, this);
        }
        CallAfter(&GuiHostApp::RunScene);
        return true;
    }

    int OnExit() override
    {
        // The application goes: a stop signal is only noted now.
        guihost::StopCallingFromEventLoop();
        return m_exitCode;
    }
    int OnRun() override
    {
        const int rc = wxApp::OnRun();
        return m_exitCode ? m_exitCode : rc;
    }

private:
    // Tracks the dialogs whose modal loops run, innermost last. Once the
    // scene is to stop, no modal loop starts and each ends in turn.
    class ModalLoops : public wxModalDialogHook
    {
    public:
        explicit ModalLoops(GuiHostApp& app) : m_app(app) {}
        wxDialog* Innermost() const { return m_dialogs.empty() ? nullptr : m_dialogs.back(); }

    protected:
        int Enter(wxDialog* dialog) override
        {
            if (FirstStopSignal())
                return wxID_CANCEL;
            m_dialogs.push_back(dialog);
            return wxID_NONE;
        }
        void Exit(wxDialog* dialog) override
        {
            m_dialogs.erase(std::remove(m_dialogs.begin(), m_dialogs.end(), dialog), m_dialogs.end());
            // The next loop out ends once this one has returned.
            if (FirstStopSignal())
                m_app.CallAfter(&GuiHostApp::ContinueStop);
        }

    private:
        GuiHostApp& m_app;
        std::vector<wxDialog*> m_dialogs;
    };

    // On the event loop, once, for the first stop signal.
    static void OnStopSignal(int) { static_cast<GuiHostApp*>(wxTheApp)->ContinueStop(); }

    // Ends the innermost modal loop; once none is left and the scene's code
    // has returned, the scene.
    void ContinueStop()
    {
        if (wxDialog* dialog = m_modalLoops.Innermost())
        {
            if (dialog->IsModal())
                dialog->EndModal(wxID_CANCEL);
            // A message box runs the native dialog's own loop.
            else if (GtkWidget* native = dialog->GetHandle(); native && GTK_IS_DIALOG(native))
                gtk_dialog_response(GTK_DIALOG(native), GTK_RESPONSE_CANCEL);
            return;
        }
        if (!m_sceneRunning)
            EndScene();
    }

    // The scene's shown windows but the host's own frame.
    std::vector<wxTopLevelWindow*> SceneWindows() const
    {
        std::vector<wxTopLevelWindow*> shown;
        for (wxWindow* window : wxTopLevelWindows)
            if (window != m_context.host && window->IsShown() && !window->IsBeingDeleted())
                if (auto* top = dynamic_cast<wxTopLevelWindow*>(window))
                    shown.push_back(top);
        return shown;
    }

    // By hand: says when the scene waits for its windows to be closed (each
    // time a dialog's modal loop starts, and once only frames are left).
    class WaitingHook : public wxModalDialogHook
    {
    protected:
        int Enter(wxDialog*) override
        {
            SayWaiting();
            return wxID_NONE;
        }
        void Exit(wxDialog*) override {}
    };

    static void SayWaiting()
    {
        std::printf("the scene is open: close its windows (Close, Escape or the close box) to end it\n");
        std::fflush(stdout);
    }

    // By hand: the scene runs until its windows are closed. A scene shows
    // its dialogs without a modal loop, so that they can be captured; here
    // they run modally, as a host application shows them, so that their
    // Close button, Escape and close box end them as they end there.
    void RunSceneByHand()
    {
        WaitingHook waiting;
        waiting.Register();
        // Called first, so that a stop keeps the others from seeing a dialog.
        m_modalLoops.Register();
        m_scene->open(m_context);
        for (;;)
        {
            wxDialog* dialog = nullptr;
            for (wxTopLevelWindow* window : SceneWindows())
                if (auto* shown = dynamic_cast<wxDialog*>(window); shown && !shown->IsModal())
                    dialog = shown;
            if (!dialog || FirstStopSignal())
                break;
            // The keyboard goes to the dialog's controls, as when it opens.
            dialog->SetFocus();
            dialog->ShowModal();
            dialog->Destroy();
        }
        waiting.Unregister();
        if (FirstStopSignal())
        {
            EndScene();
            return;
        }
        if (!SceneWindows().empty())
            SayWaiting();
        // What is left (frames, the About screen) closes as usual, or on
        // Escape; the scene ends with its last window.
        m_watch.Bind(wxEVT_TIMER,
                     [this](wxTimerEvent&)
                     {
                         if (SceneWindows().empty())
                             EndScene();
                     });
        m_watch.Start(200);
    }

    void OnCharHook(wxKeyEvent& event)
    {
        auto* window = dynamic_cast<wxWindow*>(event.GetEventObject());
        wxWindow* top = window ? wxGetTopLevelParent(window) : nullptr;
        // Dialogs handle Escape themselves; a scene's frame closes on it.
        if (event.GetKeyCode() == WXK_ESCAPE && top && top != m_context.host && !dynamic_cast<wxDialog*>(top))
        {
            top->Close();
            return;
        }
        event.Skip();
    }

    void EndScene()
    {
        if (m_ended)
            return;
        m_ended = true;
        m_watch.Stop();
        for (wxWindow* top : wxTopLevelWindows)
            top->Destroy();
        ExitMainLoop();
    }

    void RunScene()
    {
        if (FirstStopSignal())
            return;
        // Until it returns, the scene's code runs with its windows: a stop
        // ends their modal loops and lets the code return.
        m_sceneRunning = true;
        if (m_context.screenshot)
            RunSceneForScreenshot();
        else
            RunSceneByHand();
        m_sceneRunning = false;
    }

    void RunSceneForScreenshot()
    {
        wxFileName::Mkdir(m_folder, wxS_DIR_DEFAULT, wxPATH_MKDIR_FULL);
        const wxString path = wxFileName(m_folder, m_scene->name + ".png").GetFullPath();
        // The pointer starts away from where windows open.
        WarpPointer(wxDisplay(0u).GetGeometry().GetBottomRight());
        CaptureModalHook hook(path);
        hook.Register();
        m_modalLoops.Register();
        wxWindow* window = m_scene->open(m_context);
        hook.Unregister();
        if (FirstStopSignal())
        {
            EndScene();
            return;
        }
        bool saved = hook.Captured();
        if (window)
            saved = SaveWindow(window, path);
        if (ToolkitWarningCount() > 0)
        {
            std::printf("the toolkit warned %d times in %s\n", ToolkitWarningCount(), path.utf8_str().data());
            saved = false;
        }
        if (!saved)
            m_exitCode = 1;
        std::fflush(stdout);
        // Close whatever the scene left open.
        EndScene();
    }

    SceneContext m_context;
    const Scene* m_scene = nullptr;
    wxString m_folder;
    int m_exitCode = 0;
    wxTimer m_watch;
    ModalLoops m_modalLoops{*this};
    bool m_sceneRunning = false;
    bool m_ended = false;
};

} // namespace

int main(int argc, char** argv)
{
    bool usersConfiguration = false;
    {
        wxCmdLineParser parser(kOptions, argc, argv);
        if (const int rc = CheckHostCommandLine(parser, "kvnguihost", kAbout); rc >= 0)
            return rc;
        if (parser.Found("list"))
        {
            for (const Scene& scene : Scenes())
                std::printf("%-32s %s\n", scene.name.utf8_str().data(), scene.description.utf8_str().data());
            return 0;
        }
        wxString name;
        if (!parser.Found("scene", &name))
        {
            std::fprintf(stderr, "kvnguihost: name a scene with --scene (--list shows them)\n");
            return 2;
        }
        if (!FindScene(name))
        {
            std::fprintf(stderr, "kvnguihost: no scene %s (--list shows them)\n", name.utf8_str().data());
            return 2;
        }
        usersConfiguration = parser.Found("user-config");
    }
    // Until the toolkit runs, a stop signal is only noted; one ignored at the
    // start stays ignored.
    guihost::NoteFirstStopSignal();
    int rc = 1;
    {
        SceneConfiguration configuration;
        if (!configuration.Make(usersConfiguration))
            return 1;
        KVNLogger::LogToolkitAsserts();
        wxApp::SetInstance(new GuiHostApp);
        rc = wxEntry(argc, argv);
    }
    // Stopped by a signal: the configuration folder is gone; end by the
    // first, whatever comes meanwhile.
    if (const int signal = guihost::FirstStopSignal())
        stopsignals::EndBy(signal);
    return rc;
}
