/*
 * Opening looks up a running process by executable name and tries its windows title by title until
 * one can be raised. With no process, or no window raised, the program in the registered install
 * folder is launched, and a failure there becomes a translated message for the user. Closing uses
 * the same lookup but launches nothing. No state is kept between calls.
 */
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

bool LaunchInstalledCopy(wxString& problem)
{
    wxString installPath;
    // An empty value is refused like a missing one, since it names no folder to join the program
    // name to.
    if (!ReadMachineRegistryString(kProductKey, wxS("InstallPath"), installPath) || installPath.empty())
    {
        KVN_LOG_DEBUG << "No InstallPath registered; the main application is not started";
        problem = wxString::Format(_("Kavenna cannot be opened: no install folder is set.\n\n"
                                     "Set the value InstallPath of %s in the machine registry (%s) "
                                     "to the folder that holds %s."),
                                   kProductKey, MachineRegistryFile(), kMainAppExecutable);
        return false;
    }
    wxFileName program(installPath, kMainAppExecutable);
    // A relative InstallPath is refused even when the file exists: it would depend on the tray
    // program's current directory.
    if (!program.IsAbsolute() || !program.FileExists())
    {
        KVN_LOG_DEBUG << "The main application " << program.GetFullPath() << " does not exist";
        problem = wxString::Format(_("Kavenna cannot be opened: %s does not exist.\n\n"
                                     "The install folder is the value InstallPath of %s in the machine "
                                     "registry (%s)."),
                                   program.GetFullPath(), kProductKey, MachineRegistryFile());
        return false;
    }
    const bool started = LaunchDetached({program.GetFullPath()});
    KVN_LOG_DEBUG << "Starting " << program.GetFullPath() << (started ? "" : " failed");
    if (!started)
        problem =
            wxString::Format(_("Kavenna cannot be opened: %s could not be started."), program.GetFullPath());
    return started;
}

} // namespace

std::vector<wxString> MainAppWindowTitles()
{
    // Built on each call, so the translated titles follow the language in use at that moment.
    return {wxS("Kavenna"), _("Connect to Server"), _("Search"), _("Login")};
}

bool OpenMainApplication(wxString* problem)
{
    ProcessHandle process = FindProcessByName(kMainAppExecutable);
    if (process.IsOk())
    {
        // Only windows of the process that was found are considered.
        for (const wxString& title : MainAppWindowTitles())
        {
            const TopLevelWindowId window = FindTopLevelWindow(process.GetPid(), title);
            // A window that is found but cannot be raised does not end the search; the next title
            // is tried.
            if (window != 0 && BringWindowToFront(window))
            {
                KVN_LOG_DEBUG << "Brought the window \"" << title << "\" of process "
                              << static_cast<long>(process.GetPid()) << " forward";
                return true;
            }
        }
    }
    // Also reached when a copy runs but no window of it could be raised. On success the text stays
    // empty, and the caller's problem is overwritten with it.
    wxString why;
    const bool started = LaunchInstalledCopy(why);
    if (problem)
        *problem = why;
    return started;
}

bool CloseMainApplication(int graceMs)
{
    // Finding no process counts as success, so a caller may close without checking first.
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
