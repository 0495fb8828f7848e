#include "dirlink/systemtrayicon/trayicon.h"

#include "dirlink/systemtrayicon/mainappcontrol.h"
#include "dirlink/systemtrayicon/trayiconimage.h"
#include "kvnservices/kvnlogger.h"
#include "platform/desktopopen.h"
#include "platform/usersettings.h"

#include <wx/app.h>
#include <wx/confbase.h>
#include <wx/filename.h>
#include <wx/icon.h>
#include <wx/image.h>
#include <wx/menu.h>
#include <wx/msgdlg.h>
#include <wx/mstream.h>
#include <wx/settings.h>
#include <wx/time.h>

#include <utility>

const wxChar kTraySettingsApp[] = wxS("Kavenna");
const wxChar kTraySettingsPath[] = wxS("/TrayIcon");
const wxChar kStartAtLoginKey[] = wxS("StartAtLogin");

namespace
{

// How long a main application asked to close by "Exit" may take.
constexpr int kMainAppCloseGraceMs = 5000;

} // namespace

TrayIcon::TrayIcon(const wxString& serviceBinaryPath)
    : m_mappingMutex(kMappingMutexName), m_service(serviceBinaryPath)
{
    m_pConfig = kvnplatform::OpenUserSettings(kTraySettingsApp);
    m_pConfig->SetPath(kTraySettingsPath);
    m_pConfig->Read(kStartAtLoginKey, &m_bStartAtLogin, true);

    Bind(wxEVT_MENU, &TrayIcon::OnOpenFolder, this, kFirstFolderCommand, kLastFolderCommand);
    Bind(wxEVT_MENU, &TrayIcon::OnStartService, this, ID_TRAY_START_SERVICE);
    Bind(wxEVT_MENU, &TrayIcon::OnStopService, this, ID_TRAY_STOP_SERVICE);
    Bind(wxEVT_MENU, &TrayIcon::OnOpenMainApp, this, ID_TRAY_OPEN_MAINAPP);
    Bind(wxEVT_MENU, &TrayIcon::OnStartAtLogin, this, ID_TRAY_START_AT_LOGIN);
    Bind(wxEVT_MENU, &TrayIcon::OnExit, this, ID_TRAY_EXIT);
    Bind(wxEVT_TASKBAR_LEFT_DCLICK, &TrayIcon::OnLeftDoubleClick, this);
#ifdef __WXGTK__
    // GTK reports every click of a double-click as a click of its own; two
    // of them within the double-click time make the double-click.
    Bind(wxEVT_TASKBAR_LEFT_DOWN, &TrayIcon::OnLeftDown, this);
#endif

    // The service's start may take long: never on the user-interface thread.
    m_serviceThread.Post([this] { m_service.EnsureInstalledAndRunning(); });
}

TrayIcon::~TrayIcon()
{
    m_post.Revoke();
    m_service.Cancel();
    m_pConfig->Write(kStartAtLoginKey, m_bStartAtLogin);
    m_pConfig->Flush();
    m_entries.clear();
}

bool TrayIcon::ShowIcon()
{
    wxMemoryInputStream stream(trayicon_png, sizeof trayicon_png);
    wxImage image(stream, wxBITMAP_TYPE_ANY);
    if (!image.IsOk())
        return false;
    wxIcon icon;
    icon.CopyFromBitmap(wxBitmap(image));
    return SetIcon(icon, wxS("Kavenna"));
}

wxMenu* TrayIcon::BuildMenu(const MappedFolderList& entries, bool startAtLogin, bool lastRead)
{
    auto* menu = new wxMenu;
    const size_t listed = std::min(entries.size(), kMaxListedFolders);
    for (size_t i = 0; i < listed; ++i)
        menu->Append(kFirstFolderCommand + static_cast<int>(i), FolderMenuLabel(entries[i].folder));
    if (lastRead)
        menu->Append(wxID_ANY, _("(Folders as last read: another program is changing them)"))->Enable(false);
    if (listed > 0 || lastRead)
        menu->AppendSeparator();
    menu->Append(ID_TRAY_OPEN_MAINAPP, _("Open Kavenna"));
    menu->AppendCheckItem(ID_TRAY_START_AT_LOGIN, _("Start at login"))->Check(startAtLogin);
    menu->AppendSeparator();
    menu->Append(ID_TRAY_EXIT, _("Exit"));
    return menu;
}

wxMenu* TrayIcon::CreatePopupMenu()
{
    // Read again at every opening: the mapping dialog may have changed it.
    // The menu is due at once, so another program holding the mapping is not
    // waited for: the folders read before are listed, and the menu says so.
    kvnplatform::LockWait noWait;
    noWait.giveUpAfter = std::chrono::milliseconds(0);
    std::string held;
    MappedFolderList entries = ReadMappedFolders(MappingFilePath(), m_mappingMutex, noWait, &held);
    if (held.empty())
        m_entries = std::move(entries);
    else
        KVN_LOG_INFO << "The menu lists the mapped folders as last read: " << held;
    m_pMenu = BuildMenu(m_entries, m_bStartAtLogin, !held.empty());
    return m_pMenu;
}

void TrayIcon::OnOpenFolder(wxCommandEvent& event)
{
    const size_t index = static_cast<size_t>(event.GetId() - kFirstFolderCommand);
    if (index >= m_entries.size())
        return;
    const wxString& folder = m_entries[index].folder;
    // Only an existing folder named by an absolute path goes to the desktop.
    if (!wxFileName(folder).IsAbsolute() || !wxFileName::DirExists(folder))
    {
        KVN_LOG_DEBUG << "Not opening " << folder << ": no such folder";
        return;
    }
    if (!kvnplatform::OpenWithDesktop(folder))
        KVN_LOG_ERROR << "Cannot open the folder " << folder;
}

void TrayIcon::OnStartService(wxCommandEvent&)
{
    m_serviceThread.Post([this] { m_service.Start(); });
}

void TrayIcon::OnStopService(wxCommandEvent&)
{
    m_serviceThread.Post([this] { m_service.Stop(); });
}

void TrayIcon::OnOpenMainApp(wxCommandEvent&)
{
    OpenMainApp();
}

void TrayIcon::OpenMainApp()
{
    wxString problem;
    if (!OpenMainApplication(&problem) && !problem.empty())
        wxMessageBox(problem, wxS("Kavenna"), wxOK | wxICON_WARNING);
}

void TrayIcon::OnLeftDown(wxTaskBarIconEvent&)
{
    const wxLongLong now = wxGetUTCTimeMillis();
    int doubleClickMs = wxSystemSettings::GetMetric(wxSYS_DCLICK_MSEC);
    if (doubleClickMs <= 0)
        doubleClickMs = 400;
    if (m_lastLeftDown != 0 && now - m_lastLeftDown <= doubleClickMs)
    {
        m_lastLeftDown = 0;
        OpenMainApp();
        return;
    }
    m_lastLeftDown = now;
}

void TrayIcon::OnLeftDoubleClick(wxTaskBarIconEvent&)
{
    OpenMainApp();
}

void TrayIcon::OnStartAtLogin(wxCommandEvent&)
{
    m_bStartAtLogin = !m_bStartAtLogin;
    m_pConfig->Write(kStartAtLoginKey, m_bStartAtLogin);
    m_pConfig->Flush();
}

void TrayIcon::OnExit(wxCommandEvent&)
{
    RemoveIcon();
    // The main application gets time to close; the tray stays responsive.
    m_exitThread.Post(
        [post = m_post.GetPoster()]
        {
            CloseMainApplication(kMainAppCloseGraceMs);
            post.Post(
                []
                {
                    if (wxTheApp)
                        wxTheApp->ExitMainLoop();
                });
        });
}
