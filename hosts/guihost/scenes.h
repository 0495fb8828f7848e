#pragma once

// The GUI host's scenes: a named way to open one window of the suite in one
// state. A source file of hosts/guihost registers its scenes with
// KVN_GUIHOST_SCENE; the host lists them, opens one by hand, or renders them
// into PNG files (scripts/screenshots.sh).
//
//   KVN_GUIHOST_SCENE(about_still, "About screen as it opens")
//   {
//       ShowKVNAboutScreen(context.host);
//       return FindTopLevel("KVNSplashScreen");
//   }
//
// A scene returns the window to capture, or nullptr when it showed a modal
// dialog: in screenshot mode every modal dialog is captured once it is idle
// and then cancelled. Each scene runs in a process of its own with a fresh
// configuration directory, so it may write the files its window reads.

#include <wx/frame.h>
#include <wx/string.h>

#include <functional>
#include <vector>

struct SceneContext
{
    wxFrame* host = nullptr;  // an empty frame, hidden in screenshot mode
    wxString configDirectory; // the process's configuration directory
    bool screenshot = false;
};

using SceneFunction = std::function<wxWindow*(SceneContext& context)>;

struct Scene
{
    wxString name;
    wxString description;
    SceneFunction open;
};

std::vector<Scene>& Scenes();

struct SceneRegistrar
{
    SceneRegistrar(const char* name, const char* description, SceneFunction open)
    {
        Scenes().push_back({name, description, std::move(open)});
    }
};

#define KVN_GUIHOST_SCENE(id, description)                                                                   \
    static wxWindow* Scene_##id(SceneContext& context);                                                      \
    static SceneRegistrar s_register_##id(#id, description, Scene_##id);                                     \
    static wxWindow* Scene_##id(SceneContext& context)

// The index-th direct child of parent that is a T, or nullptr.
template <class T>
T* ChildOf(wxWindow* parent, int index = 0)
{
    for (wxWindow* child : parent->GetChildren())
        if (auto* typed = dynamic_cast<T*>(child))
            if (index-- == 0)
                return typed;
    return nullptr;
}

// The first shown top-level window with this name (wxWindow::GetName).
wxWindow* FindTopLevel(const wxString& name);

// Processes events until cond() or the time is up.
bool WaitUntil(const std::function<bool()>& cond, int timeoutMs = 5000);
