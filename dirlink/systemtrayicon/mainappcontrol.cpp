#include "dirlink/systemtrayicon/mainappcontrol.h"

#include "kvnservices/kvnlogger.h"
#include "platform/processlist.h"
#include "platform/registry.h"
#include "platform/toplevelwindow.h"

#include <wx/filename.h>
#include <wx/intl.h>

using namespace kvnplatform;

const wxChar kMainAppExecutable[] = wxS("KavennaApp");

namespace
{

const wxChar kProductKey[] = wxS("SOFTWARE\\Zellcor\\Kavenna");

bool LaunchInstalledCopy()
{
    wxString installPath;
    if (!ReadMachineRegistryString(kProductKey, wxS("InstallPath"), installPath) || installPath.empty())
    {
        KVN_LOG_DEBUG << "No InstallPath registered; the main application is not started";
        return false;
    }
    wxFileName program(installPath, kMainAppExecutable);
    if (!program.IsAbsolute() || !program.FileExists())
    {
        KVN_LOG_DEBUG << "The main application " << program.GetFullPath() << " does not exist";
        return false;
    }
    const bool started = LaunchDetached({program.GetFullPath()});
    KVN_LOG_DEBUG << "Starting " << program.GetFullPath() << (started ? "" : " failed");
    return started;
}

} // namespace

std::vector<wxString> MainAppWindowTitles()
{
    return {wxS("Kavenna"), _("Connect to Server"), _("Search"), _("Login")};
}

bool OpenMainApplication()
{
    ProcessHandle process = FindProcessByName(kMainAppExecutable);
    if (process.IsOk())
    {
        // Only windows of the process that was found are considered.
        for (const wxString& title : MainAppWindowTitles())
        {
            const TopLevelWindowId window = FindTopLevelWindow(process.GetPid(), title);
            if (window != 0 && BringWindowToFront(window))
            {
                KVN_LOG_DEBUG << "Brought the window \"" << title << "\" of process "
                              << static_cast<long>(process.GetPid()) << " forward";
                return true;
            }
        }
    }
    return LaunchInstalledCopy();
}

bool CloseMainApplication(int graceMs)
{
    ProcessHandle process = FindProcessByName(kMainAppExecutable);
    if (!process.IsOk())
        return true;
    KVN_LOG_DEBUG << "Asking the main application (process " << static_cast<long>(process.GetPid())
                  << ") to close";
    const bool closed = process.Close(graceMs);
    if (!closed)
        KVN_LOG_WARNING << "The main application did not end";
    return closed;
}
