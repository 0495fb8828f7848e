#include "platform/programdata.h"

#include <cerrno>
#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

namespace kvnplatform
{

namespace
{

// The machine-wide folder is used when this user may write the suite's
// folder there: root, or a user the folder was made writable for.
bool MachineWideWritable()
{
    if (::access("/var/lib/Kavenna", W_OK) == 0)
        return true;
    return errno == ENOENT && ::access("/var/lib", W_OK) == 0;
}

// $XDG_DATA_HOME, else ~/.local/share, with a trailing '/'.
wxString UserDataFolder()
{
    const char* data = std::getenv("XDG_DATA_HOME");
    if (data != nullptr && data[0] == '/')
    {
        wxString folder = wxString::FromUTF8(data);
        if (!folder.EndsWith(wxS("/")))
            folder += wxS('/');
        return folder;
    }
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] != '/')
    {
        const passwd* user = ::getpwuid(::geteuid());
        home = user != nullptr ? user->pw_dir : "/";
    }
    wxString folder = wxString::FromUTF8(home);
    if (!folder.EndsWith(wxS("/")))
        folder += wxS('/');
    return folder + wxS(".local/share/");
}

} // namespace

wxString ProgramDataFolder()
{
    const char* drive = std::getenv("SYSTEMDRIVE");
    if (drive == nullptr || *drive == '\0')
        return MachineWideWritable() ? wxS("/var/lib/") : UserDataFolder();
    wxString folder = wxString::FromUTF8(drive);
    if (!folder.EndsWith(wxS("/")))
        folder += wxS('/');
    return folder + wxS("ProgramData/");
}

} // namespace kvnplatform
