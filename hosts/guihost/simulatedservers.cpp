#include "hosts/guihost/simulatedservers.h"

#include "torvosim/launcher.h"

#include <wx/filename.h>
#include <wx/stdpaths.h>

#include <cstdlib>
#include <unistd.h>

namespace
{

// Stopped when the host ends; --exit-with-parent stops it too when the host
// dies without ending.
torvosim::Launcher g_simulator;

} // namespace

bool StartSimulatedServers(const std::string& scenarioJson)
{
    if (g_simulator.IsRunning())
        return true;
    const wxString binFolder = wxFileName(wxStandardPaths::Get().GetExecutablePath()).GetPath();
    torvosim::Launcher::Options options;
    options.program = wxFileName(binFolder, "torvosim").GetFullPath().utf8_string();
    if (::access(options.program.c_str(), X_OK) != 0)
        return false;
    // In the host's temporary folder, which its scene's configuration holds.
    const wxString folderTemplate =
        wxFileName(wxFileName::GetTempDir(), "kvnguihost-sim-XXXXXX").GetFullPath();
    std::string folder = folderTemplate.utf8_string();
    if (!::mkdtemp(folder.data()))
        return false;
    options.folder = folder;
    options.scenarioJson = scenarioJson;
    options.logLevel = "warning";
    options.exitWithParent = true;
    options.startTimeoutMs = 20000;
    std::string error;
    if (!g_simulator.Start(options, error))
        return false;
    g_simulator.SetClientEnvironment();
    return true;
}

void StopSimulatedServers()
{
    if (g_simulator.IsRunning())
        g_simulator.Stop();
}
