#include "dirlink/systemtrayicon/app.h"

#include "dirlink/systemtrayicon/syncservicecontrol.h"
#include "dirlink/systemtrayicon/trayicon.h"
#include "kvnservices/kvnlocale.h"
#include "kvnservices/kvnlogger.h"
#include "kvnservices/kvnservicesutil.h"
#include "platform/ownfolder.h"
#include "platform/servicemanager.h"
#include "platform/stopsignalwatch.h"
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

#include <cstdio>
#include <string>

namespace
{

const wxChar kInstanceNameFormat[] = wxS("ZLC_KVN_DIRLINKTRAYICON_58dfeA-C7A2-4b61-82CD-37-%s");
const wxChar kCatalogName[] = wxS("kvn");

const char kUsage[] = "Usage: KVNSysTrayIcon [--show]\n"
                      "       KVNSysTrayIcon --stop-service | --remove-service\n"
                      "\n"
                      "The Kavenna icon in the desktop's system tray (it needs a tray host). At\n"
                      "its start it installs the service \"Torvo Mailbox Synchronization\" when it\n"
                      "is missing and starts it when it does not run; the service keeps running\n"
                      "after the program ends. Its menu opens the mapped folders and Kavenna,\n"
                      "switches \"Start at login\" and exits. One runs per user; a second start\n"
                      "ends at once. SIGHUP, SIGINT and SIGTERM end it as \"Exit\" does, the\n"
                      "first one deciding: it then ends killed by that signal (status 128 plus\n"
                      "the signal's number in a shell); later ones change nothing.\n"
                      "\n"
                      "Started without arguments, as at login, it ends at once when \"Start at\n"
                      "login\" is off.\n"
                      "\n"
                      "Options:\n"
                      "  --show            run even when \"Start at login\" is off (a start by\n"
                      "                    hand)\n"
                      "  --stop-service    stop the service and exit (the next start of the\n"
                      "                    program starts it again)\n"
                      "  --remove-service  stop the service, uninstall it and exit (the next\n"
                      "                    start of the program installs it again)\n"
                      "  -h, --help        print this help and exit\n"
                      "\n"
                      "The service commands need no display; they exit 0 when done (or when the\n"
                      "service is not installed), 1 when it failed. Done means that no folder\n"
                      "engine of this configuration directory runs any more, whether the service\n"
                      "started it or not. An engine that another user started is stopped only by\n"
                      "root; for others the command fails at once, naming its process. Root\n"
                      "signals a process that another user's service records name only when it\n"
                      "runs as that user, or is seen holding the engine's lock. A service\n"
                      "file that is not a regular file (a folder or a link in its place) is left\n"
                      "as it is, and --remove-service fails, naming it.\n";

// English (United States), looked up by its name: the toolkit's numbering of
// languages changes between versions.
int EnglishUnitedStates()
{
    const wxLanguageInfo* info = wxLocale::FindLanguageInfo(wxS("en_US"));
    return info ? info->Language : int(wxLANGUAGE_ENGLISH_US);
}

// Why a service command failed, to follow its message: ": " and the reason,
// or nothing when none is known.
std::string Reason(const SyncServiceControl& service)
{
    const wxString failure = service.GetFailure();
    return failure.empty() ? std::string() : ": " + failure.ToStdString(wxConvUTF8);
}

} // namespace

TrayIconApp::TrayIconApp() = default;

TrayIconApp::~TrayIconApp() = default;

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

int TrayIconApp::HandleCommandLine(int argc, char** argv)
{
    std::string command;
    for (int i = 1; i < argc; ++i)
    {
        const std::string word = argv[i];
        if (word == "--help" || word == "-h")
        {
            std::fputs(kUsage, stdout);
            return 0;
        }
    }
    for (int i = 1; i < argc; ++i)
    {
        const std::string word = argv[i];
        if (word == "--show")
            continue;
        if (word != "--stop-service" && word != "--remove-service")
        {
            std::fprintf(stderr, "KVNSysTrayIcon: %s: %s\nTry 'KVNSysTrayIcon --help'.\n",
                         word.rfind("-", 0) == 0 ? "unknown option" : "unexpected argument", word.c_str());
            return 2;
        }
        if (!command.empty() && command != word)
        {
            std::fprintf(stderr, "KVNSysTrayIcon: %s and %s cannot be given together\n", command.c_str(),
                         word.c_str());
            return 2;
        }
        command = word;
    }
    if (command.empty())
        return -1;

    // A command with nothing to do creates nothing: the log goes where the
    // configuration directory is, made only when something is logged.
    KVNLogger::SetLogDirectory(SyncServiceControl::ConfigFolder() + wxS("TrayIcon"));
    // Only an installation needs the program's path.
    SyncServiceControl service{wxString()};
    const std::string name = wxString(kSyncServiceName).ToStdString(wxConvUTF8);
    if (!service.IsManagerAvailable())
    {
        const wxString problem = kvnplatform::ServiceFolderProblem();
        if (!problem.empty())
            std::fprintf(stderr, "KVNSysTrayIcon: the service manager cannot be opened: %s\n",
                         problem.ToStdString(wxConvUTF8).c_str());
        else
            std::fprintf(
                stderr, "KVNSysTrayIcon: the service manager cannot be opened: this user may not change %s\n",
                kvnplatform::ServiceFolder().ToStdString(wxConvUTF8).c_str());
        return 1;
    }
    if (!service.IsInstalled())
    {
        // An engine of this configuration directory may still run without
        // the record (started by hand, or left from an earlier install).
        if (SyncServiceControl::EngineRuns())
        {
            if (!service.Stop())
            {
                std::fprintf(stderr,
                             "KVNSysTrayIcon: the service \"%s\" is not installed, and the folder engine of "
                             "this configuration directory did not stop%s\n",
                             name.c_str(), Reason(service).c_str());
                return 1;
            }
            std::printf("The service \"%s\" is not installed; the folder engine that ran is stopped.\n",
                        name.c_str());
            return 0;
        }
        std::printf("The service \"%s\" is not installed.\n", name.c_str());
        return 0;
    }
    if (command == "--stop-service")
    {
        if (!service.Stop())
        {
            std::fprintf(stderr, "KVNSysTrayIcon: the service \"%s\" did not stop%s\n", name.c_str(),
                         Reason(service).c_str());
            return 1;
        }
        std::printf("The service \"%s\" is stopped.\n", name.c_str());
        return 0;
    }
    if (!service.Uninstall())
    {
        std::fprintf(stderr, "KVNSysTrayIcon: the service \"%s\" could not be stopped and removed%s\n",
                     name.c_str(), Reason(service).c_str());
        return 1;
    }
    std::printf("The service \"%s\" is stopped and removed.\n", name.c_str());
    return 0;
}

bool TrayIconApp::OnInit()
{
    // The tray installs the service and starts the engine on its
    // configuration directory: where another user decides that folder (a
    // folder of theirs, or a link on the way), it would leave records and an
    // engine of this user's, root's above all, where that user directs.
    const wxString configFolder = KVNServicesUtil::GetConfigDirectory();
    std::string notItsOwn;
    if (!kvnplatform::IsPathOfItsOwn(configFolder.utf8_string(), &notItsOwn))
    {
        std::fprintf(stderr, "KVNSysTrayIcon: %s; the tray does not run there\n", notItsOwn.c_str());
        return false;
    }
    {
        // The toolkit's own complaints about the lock file are not the
        // user's business.
        wxLogNull quiet;
        m_pInstanceChecker = std::make_unique<wxSingleInstanceChecker>();
        m_pInstanceChecker->Create(InstanceName(wxGetUserId()), wxStandardPaths::Get().GetUserConfigDir());
        if (m_pInstanceChecker->IsAnotherRunning())
        {
            m_pInstanceChecker.reset();
            return false;
        }
    }
    // From here the first stop signal ends the event loop, so that the
    // instance's lock and the icon go as at "Exit"; main() then ends by it.
    kvnplatform::CallOnStopFromEventLoop(
        [](int)
        {
            if (wxTheApp)
                wxTheApp->ExitMainLoop();
        });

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
            kvnplatform::StopCallingFromEventLoop();
            m_pInstanceChecker.reset();
            return false;
        }
    }

    InitLanguage();

    m_pTrayIcon = std::make_unique<TrayIcon>();
    if (!m_pTrayIcon->ShowIcon())
        KVN_LOG_ERROR << "Cannot show the tray icon";
    return true;
}

int TrayIconApp::OnExit()
{
    // A stop signal is only noted from now on. The icon goes first (it
    // writes "Start at login"), then the checker.
    kvnplatform::StopCallingFromEventLoop();
    m_pTrayIcon.reset();
    m_pInstanceChecker.reset();
    return 0;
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
        m_pOwnLocale = std::make_unique<wxLocale>();
        m_pLocale = m_pOwnLocale.get();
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
