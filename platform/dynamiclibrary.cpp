#include "platform/dynamiclibrary.h"

#include <wx/log.h>

namespace kvnplatform
{

bool LoadLibraryVerbatim(wxDynamicLibrary& library, const wxString& name)
{
    // A missing optional library is normal: keep wx from reporting it.
    wxLogNull noLog;
    return library.Load(name, wxDL_DEFAULT | wxDL_VERBATIM | wxDL_QUIET);
}

} // namespace kvnplatform
