#include "platform/programdata.h"

#include <cstdlib>

namespace kvnplatform
{

wxString ProgramDataFolder()
{
    const char* drive = std::getenv("SYSTEMDRIVE");
    if (drive == nullptr || *drive == '\0')
        return wxS("/var/lib/");
    wxString folder = wxString::FromUTF8(drive);
    if (!folder.EndsWith(wxS("/")))
        folder += wxS('/');
    return folder + wxS("ProgramData/");
}

} // namespace kvnplatform
