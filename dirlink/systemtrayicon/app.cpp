#include "dirlink/systemtrayicon/app.h"

#include "dirlink/systemtrayicon/trayicon.h"
#include "kvnservices/kvnlocale.h"
#include "kvnservices/kvnlogger.h"
#include "kvnservices/kvnservicesutil.h"
#include "platform/systemlanguage.h"
#include "platform/usersettings.h"

#include <wx/confbase.h>
#include <wx/filename.h>
#include <wx/image.h>
#include <wx/intl.h>
#include <wx/log.h>
#include <wx/snglinst.h>
#include <wx/stdpaths.h>
#include <wx/translation.h>
#include <wx/utils.h>

namespace
{

const wxChar kInstanceNameFormat[] = wxS("ZLC_KVN_DIRLINKTRAYICON_58dfeA-C7A2-4b61-82CD-37-%s");
const wxChar kCatalogName[] = wxS("kvn");

// English (United States), looked up by its name: the toolkit's numbering of
// languages changes between versions.
int EnglishUnitedStates()
{
    const wxLanguageInfo* info = wxLocale::FindLanguageInfo(wxS("en_US"));
    return info ? info->Language : int(wxLANGUAGE_ENGLISH_US);
}

} // namespace

wxString TrayIconApp::InstanceName(const wxString& userId)
{
    return wxString::Format(kInstanceNameFormat, userId);
}

int TrayIconApp::ChooseLanguage(int systemLanguage)
{
    if (systemLanguage == wxLANGUAGE_UNKNOWN || systemLanguage == wxLANGUAGE_DEFAULT)
        return EnglishUnitedStates();
    const wxLanguageInfo* info = wxLocale::GetLanguageInfo(systemLanguage);
    if (info == nullptr || info->LayoutDirection == wxLayout_RightToLeft)
        return EnglishUnitedStates();
    return systemLanguage;
}

wxString TrayIconApp::LocaleFolder()
{
    return KVNLocale().GetPathForLocaleFiles();
}

bool TrayIconApp::OnInit()
{
    {
        // The toolkit's own complaints about the lock file are not the
        // user's business.
        wxLogNull quiet;
        m_pInstanceChecker = new wxSingleInstanceChecker;
        m_pInstanceChecker->Create(InstanceName(wxGetUserId()), wxStandardPaths::Get().GetUserConfigDir());
        if (m_pInstanceChecker->IsAnotherRunning())
        {
            ReleaseInstanceChecker();
            return false;
        }
    }

    KVNLogger::SetLogDirectory(KVNServicesUtil::GetConfigDirectory() + wxS("TrayIcon"));
    wxInitAllImageHandlers();

    if (argc == 1)
    {
        // Started without arguments, as at login: the user's choice decides.
        std::unique_ptr<wxConfigBase> config = kvnplatform::OpenUserSettings(kTraySettingsApp);
        config->SetPath(kTraySettingsPath);
        bool startAtLogin = true;
        config->Read(kStartAtLoginKey, &startAtLogin, true);
        if (!startAtLogin)
        {
            KVN_LOG_DEBUG << "StartAtLogin is false, exiting";
            ReleaseInstanceChecker();
            return false;
        }
    }

    InitLanguage();

    m_pTrayIcon = new TrayIcon;
    if (!m_pTrayIcon->ShowIcon())
        KVN_LOG_ERROR << "Cannot show the tray icon";
    return true;
}

int TrayIconApp::OnExit()
{
    delete m_pTrayIcon;
    m_pTrayIcon = nullptr;
    ReleaseInstanceChecker();
    return 0;
}

// OnExit does not run when OnInit fails.
void TrayIconApp::ReleaseInstanceChecker()
{
    delete m_pInstanceChecker;
    m_pInstanceChecker = nullptr;
}

void TrayIconApp::InitLanguage()
{
    const int systemLanguage = kvnplatform::GetSystemLanguageEx();
    int language = wxLANGUAGE_DEFAULT;
    wxLocale* current = wxGetLocale();
    if (current && current->IsOk())
    {
        m_pLocale = current;
        language = current->GetLanguage();
    }
    else
    {
        language = ChooseLanguage(systemLanguage);
        m_pLocale = new wxLocale;
        // A language whose system locale is not installed still gets its
        // catalog; the toolkit's warning about the locale is not shown.
        wxLogNull quiet;
        m_pLocale->Init(language, wxLOCALE_LOAD_DEFAULT);
    }

    if (!m_pLocale->IsLoaded(kCatalogName))
    {
        wxFileTranslationsLoader::AddCatalogLookupPathPrefix(LocaleFolder());
        wxLogNull quiet;
        m_pLocale->AddCatalog(kCatalogName);
    }

    const wxLanguageInfo* systemInfo = wxLocale::GetLanguageInfo(systemLanguage);
    KVN_LOG_DEBUG << "UserLanguage Code : " << language << " Locale : " << m_pLocale->GetName()
                  << " CanonicalName : " << m_pLocale->GetCanonicalName()
                  << " SystemLanguage Code : " << systemLanguage
                  << " Name: " << (systemInfo ? systemInfo->CanonicalName : wxString());
}
