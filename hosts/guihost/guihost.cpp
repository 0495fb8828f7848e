// kvnguihost: opens the windows of the suite one at a time, by hand or to
// render them into PNG files.
//
//   kvnguihost --list
//   kvnguihost --scene NAME                 open the scene and run until closed
//   kvnguihost --screenshot DIR --scene NAME
//                                           render the scene into DIR/NAME.png
//
// The command line is read before the toolkit starts: --help, --list and a
// bad command line need no display.

#include "hosts/guihost/scenes.h"
#include "hosts/guihost/textcheck.h"
#include "hosts/hostcommandline.h"
#include "kvnservices/kvnservicesutil.h"
#include "platform/screencapture.h"

#include <wx/app.h>
#include <wx/cmdline.h>
#include <wx/dialog.h>
#include <wx/evtloop.h>
#include <wx/filename.h>
#include <wx/image.h>
#include <wx/modalhook.h>
#include <wx/display.h>
#include <wx/stopwatch.h>
#include <wx/utils.h>
#include <wx/weakref.h>

#include <X11/Xlib.h>

#include <algorithm>
#include <cstdio>
#include <vector>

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
        if (watch.Time() > timeoutMs)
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
    if (!window)
    {
        std::printf("closed before capture: %s\n", path.utf8_str().data());
        return false;
    }
    const wxRect rect = window->IsTopLevel()
                            ? window->GetScreenRect()
                            : wxRect(window->ClientToScreen(wxPoint(0, 0)), window->GetClientSize());
    std::vector<uint8_t> rgb;
    bool saved = kvnplatform::CaptureScreenArea(rect.x, rect.y, rect.width, rect.height, rgb);
    if (saved)
    {
        wxImage image(rect.width, rect.height, false);
        std::copy(rgb.begin(), rgb.end(), image.GetData());
        saved = image.SaveFile(path, wxBITMAP_TYPE_PNG);
    }
    std::printf("%s %s\n", saved ? "wrote" : "cannot write", path.utf8_str().data());
    return CheckTexts(window, path) && saved;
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
                if (!m_captured)
                    m_captured = SaveWindow(dialog, m_path);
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
    {wxCMD_LINE_NONE, nullptr, nullptr, nullptr, wxCMD_LINE_VAL_NONE, 0},
};

const char* const kAbout = "kvnguihost: opens one window of the suite in one state (a scene), by hand or to\n"
                           "render it into a PNG file. Exit status: 0 done, 1 the scene could not be\n"
                           "rendered, 2 bad command line.\n";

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
        CallAfter(&GuiHostApp::RunScene);
        return true;
    }

    int OnExit() override { return m_exitCode; }
    int OnRun() override
    {
        const int rc = wxApp::OnRun();
        return m_exitCode ? m_exitCode : rc;
    }

private:
    void RunScene()
    {
        if (!m_context.screenshot)
        {
            m_scene->open(m_context);
            return;
        }
        wxFileName::Mkdir(m_folder, wxS_DIR_DEFAULT, wxPATH_MKDIR_FULL);
        const wxString path = wxFileName(m_folder, m_scene->name + ".png").GetFullPath();
        // The pointer starts away from where windows open.
        WarpPointer(wxDisplay(0u).GetGeometry().GetBottomRight());
        CaptureModalHook hook(path);
        hook.Register();
        wxWindow* window = m_scene->open(m_context);
        hook.Unregister();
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
        for (wxWindow* top : wxTopLevelWindows)
            top->Destroy();
        ExitMainLoop();
    }

    SceneContext m_context;
    const Scene* m_scene = nullptr;
    wxString m_folder;
    int m_exitCode = 0;
};

} // namespace

int main(int argc, char** argv)
{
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
    }
    wxApp::SetInstance(new GuiHostApp);
    return wxEntry(argc, argv);
}
