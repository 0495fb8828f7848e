// kvnguihost: opens the windows of the suite one at a time, by hand or to
// render them into PNG files.
//
//   kvnguihost --list
//   kvnguihost --scene NAME                 open the scene and run until closed
//   kvnguihost --screenshot DIR --scene NAME
//                                           render the scene into DIR/NAME.png

#include "hosts/guihost/scenes.h"
#include "kvnservices/kvnservicesutil.h"
#include "platform/screencapture.h"

#include <wx/app.h>
#include <wx/cmdline.h>
#include <wx/dialog.h>
#include <wx/evtloop.h>
#include <wx/filename.h>
#include <wx/image.h>
#include <wx/modalhook.h>
#include <wx/stopwatch.h>
#include <wx/utils.h>
#include <wx/weakref.h>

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

// The window as the screen shows it, frame included for top-level windows.
bool SaveWindow(wxWindow* shown, const wxString& path)
{
    wxWeakRef<wxWindow> window(shown);
    WaitUntil([&] { return window && window->IsShownOnScreen(); });
    if (!window)
        return false;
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
    return saved;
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

} // namespace

// Outside the unnamed namespace: the application macro defines wxGetApp() for it.
class GuiHostApp : public wxApp
{
public:
    bool OnInit() override
    {
        wxCmdLineParser parser(argc, argv);
        parser.AddSwitch("l", "list", "list the scenes");
        parser.AddOption("s", "scene", "the scene to open");
        parser.AddOption("o", "screenshot", "render the scene into this folder");
        if (parser.Parse() != 0)
            return false;
        wxInitAllImageHandlers();
        if (parser.Found("list"))
        {
            for (const Scene& scene : Scenes())
                std::printf("%-32s %s\n", scene.name.utf8_str().data(), scene.description.utf8_str().data());
            return false;
        }
        wxString name;
        if (!parser.Found("scene", &name))
        {
            std::fprintf(stderr, "kvnguihost: name a scene (--list shows them)\n");
            m_exitCode = 2;
            return false;
        }
        const Scene* scene = nullptr;
        for (const Scene& candidate : Scenes())
            if (candidate.name == name)
                scene = &candidate;
        if (!scene)
        {
            std::fprintf(stderr, "kvnguihost: no scene %s\n", name.utf8_str().data());
            m_exitCode = 2;
            return false;
        }
        m_context.screenshot = parser.Found("screenshot", &m_folder);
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
        CaptureModalHook hook(path);
        hook.Register();
        wxWindow* window = m_scene->open(m_context);
        hook.Unregister();
        bool saved = hook.Captured();
        if (window)
            saved = SaveWindow(window, path);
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

wxIMPLEMENT_APP(GuiHostApp);
