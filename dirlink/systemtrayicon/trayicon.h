#pragma once

// The tray program's notification-area icon: keeps the synchronisation
// service installed and running, lists the mapped folders in its menu, opens
// the main application and keeps the start-at-login choice.

#include "dirlink/systemtrayicon/mappedfolders.h"
#include "dirlink/systemtrayicon/syncservicecontrol.h"
#include "dirlink/systemtrayicon/taskthread.h"
#include "kvnservices/uithreadpost.h"
#include "platform/namedmutex.h"

#include <wx/longlong.h>
#include <wx/taskbar.h>

#include <memory>

class wxConfigBase;
class wxMenu;

enum TrayCommand
{
    // Above the toolkit's stock ids (up to wxID_HIGHEST): an item with a
    // stock id gets the stock command's shortcut shown beside it.
    ID_TRAY_START_SERVICE = 6001,
    ID_TRAY_STOP_SERVICE = 6002,
    ID_TRAY_OPEN_MAINAPP = 6004,
    ID_TRAY_START_AT_LOGIN = 6005,
    ID_TRAY_EXIT = 6006,
};

// The per-user settings of the tray program: application "Kavenna", group
// "TrayIcon", value "StartAtLogin" (missing reads as true).
extern const wxChar kTraySettingsApp[];
extern const wxChar kTraySettingsPath[];
extern const wxChar kStartAtLoginKey[];

class TrayIcon : public wxTaskBarIcon
{
public:
    // Reads the start-at-login value and, on its worker thread, installs the
    // service when missing and starts it when it does not run.
    explicit TrayIcon(const wxString& serviceBinaryPath = SyncServiceControl::DefaultBinaryPath());
    ~TrayIcon() override;

    // The icon image and the tool tip.
    bool ShowIcon();

    // The menu of the mapped folders and the program's commands. With
    // lastRead, the folders are those read before, as another program holds
    // the mapping: a line below them says so.
    static wxMenu* BuildMenu(const MappedFolderList& entries, bool startAtLogin, bool lastRead = false);

    const MappedFolderList& GetEntries() const { return m_entries; }
    bool IsStartAtLogin() const { return m_bStartAtLogin; }
    // True while a service start or stop is under way.
    bool IsServiceBusy() const { return m_serviceThread.IsBusy(); }

protected:
    wxMenu* CreatePopupMenu() override;

private:
    void OnOpenFolder(wxCommandEvent& event);
    void OnStartService(wxCommandEvent& event);
    void OnStopService(wxCommandEvent& event);
    void OnOpenMainApp(wxCommandEvent& event);
    // Brings the main application forward or starts it; tells the user what
    // is missing when it cannot be started.
    void OpenMainApp();
    void OnStartAtLogin(wxCommandEvent& event);
    void OnExit(wxCommandEvent& event);
    void OnLeftDown(wxTaskBarIconEvent& event);
    void OnLeftDoubleClick(wxTaskBarIconEvent& event);

    wxMenu* m_pMenu = nullptr; // shown and freed by the toolkit
    MappedFolderList m_entries;
    named_mutex m_mappingMutex;
    std::unique_ptr<wxConfigBase> m_pConfig;
    bool m_bStartAtLogin = true;
    wxLongLong m_lastLeftDown = 0;
    // The worker threads' way back to the icon's thread.
    UiThreadPost m_post{this};
    SyncServiceControl m_service;
    TaskThread m_serviceThread; // after m_service: it ends first
    TaskThread m_exitThread;
};
