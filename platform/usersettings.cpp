/*
 * Opens an application's settings and names their file; both calls pass the same application and
 * wxCONFIG_USE_LOCAL_FILE, so they mean the same file.
 */
#include "platform/usersettings.h"

#include <wx/fileconf.h>

namespace kvnplatform
{

std::unique_ptr<wxConfigBase> OpenUserSettings(const wxString& application)
{
    return std::make_unique<wxFileConfig>(application, wxString(), wxString(), wxString(),
                                          wxCONFIG_USE_LOCAL_FILE);
}

wxString UserSettingsFile(const wxString& application)
{
    return wxFileConfig::GetLocalFileName(application, wxCONFIG_USE_LOCAL_FILE);
}

} // namespace kvnplatform
