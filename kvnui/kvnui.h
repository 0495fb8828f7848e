#pragma once

#include <memory>
#include <vector>

#include <boost/signals2/connection.hpp>
#include <wx/panel.h>

#include "kvndatasource/kvnconfig.h"
#include "kvndatasource/kvntypes.h"
#include "kvnservices/uithreadpost.h"
#include "kvnui/ikvnuievents.h"
#include "kvnui/kvnuiapi.h"

class BottomAlertPanel;
class FunctionNotAvailablePanel;
class IPlugin;
class KVNUILaunchContext;
class LoadingPanel;
class MailBoxPanel;
class ProgressPanel;
class ScanMailBoxSelectionPanel;
class ScanPanel;
class ServersDataStore;
class SettingsSavePanel;
class ServersManagementDlgController;
class wxBoxSizer;
class wxButton;
class wxChoice;
class wxLocale;
class wxStaticLine;
class wxStaticText;

// The scan panel: the one window of the scan user interface that other
// deliverables embed in a dialog of theirs. It chooses and connects a server,
// shows the mailbox job panel or the scan settings panel, follows progress
// and alerts, and closes its host dialog when a job was handed over.
class KVNUI_API KVNUI : public wxPanel, public IKVNUIEvents
{
public:
    enum UIState
    {
        Loading = 0,
        Ready = 1,
        Message = 2,
    };

    // plugin must not be empty; context may be.
    KVNUI(wxWindow* parent, std::shared_ptr<IPlugin> plugin, std::shared_ptr<KVNUILaunchContext> context);
    ~KVNUI() override;

    // true: the scan settings panel, false: the mailbox job panel.
    void TogglePanel(bool showScanPanel);

    // IKVNUIEvents; called on the UI thread only.
    void OnActionStateChanged(bool enabled) override;
    void OnTaskEvent(TaskEventType type, const wxString& text) override;
    void OnAlertEvent(const AlertData& alert) override;
    void OnNewServerAdded(const FavServerData& server) override;
    void OnServerRemoved(int line) override;
    void OnRefresh(const wxString& ip) override;
    void OnCloseRequest() override;

    UIState GetUIState() const { return m_eUIState; }
    // The command the F1 accelerator sends.
    static int GetHelpCommandId();

protected:
    void OnServerSelectionChanged(wxCommandEvent& event);
    void OnAddServer(wxCommandEvent& event);
    void OnRemoveServer(wxCommandEvent& event);
    void OnAcquireClick(wxCommandEvent& event);
    void OnScanClick(wxCommandEvent& event);
    void OnHelpAbout(wxCommandEvent& event);
    void OnHelpShortcut(wxCommandEvent& event);
    void OnCloseClick(wxCommandEvent& event);

private:
    void Init();
    void RunInit();
    void ConnectSelectedServer(wxString ip, wxString name);
    // The status slot: runs on the server's worker thread and reaches the
    // panel only through the poster.
    static void OnServerStatusChange(const UiPoster& poster, KVNUI* panel, KVNTypes::ServerStatus status,
                                     unsigned generation);
    void HandleServerStatus(KVNTypes::ServerStatus status, unsigned generation);
    void LaunchServerManagement();
    void QueueNoServerCall();
    void SetUIState(UIState state);
    bool EnableUI(bool enable); // true when a control changed
    bool EnableServerActions(); // true when a button changed
    // Asks whether to cancel the running task and cancels it on Yes.
    void AskToCancelTask();
    void SetupLocale();
    wxButton* CreateBitmapButton(wxWindow* parent, const wxString& image, const wxString& pressedImage);
    void CreateContentPanel();
    void FillServerChooser();
    // The chooser's list, as GTK shows it, reports a line chosen from it only
    // when that line differs from the chosen one: these see the chosen line
    // chosen again (by pointer or keys) and connect again, as another line
    // would. The arguments are GTK's, passed untyped.
    void WatchChooserList();
    static void OnChooserListShown(void* chooser, void* property, void* panel);
    static void OnChooserLineActivated(void* list, char* path, void* panel);
    wxString ChooserLine(const KVNConfig::KVNConfigServerEntry& entry, bool showAddress) const;
    bool ShowAddressesInChooser() const;
    void InstallAccelerators();
    void ShowMessage(const wxString& message);
    // Ends a modal host dialog with code, or asks another top-level host to close.
    void CloseHost(int code);
    void ProgressShowTextOnly(const wxString& text);
    // percent: 0 to 100 shows that share on the bar; -1 (unknown) pulses it.
    // True when the bar or the text appeared.
    bool ProgressPulse(int percent = -1);
    // True when the text changed its size.
    bool ProgressSetText(const wxString& text);
    void ProgressHideBar();
    bool IsAcquireMode() const;

    std::shared_ptr<IPlugin> m_pIPlugin;
    std::shared_ptr<KVNUILaunchContext> m_pLaunchContext;
    std::unique_ptr<ServersDataStore> m_pServersDataStore;
    std::shared_ptr<ServersManagementDlgController> m_pServersController;
    std::vector<KVNConfig::KVNConfigServerEntry> m_servers;

    wxBoxSizer* m_pMainSizer = nullptr;
    wxStaticText* m_pServerLabel = nullptr;
    wxChoice* m_pServerChoice = nullptr;
    wxButton* m_pAddServerButton = nullptr;
    wxButton* m_pRemoveServerButton = nullptr;
    wxPanel* m_pContentPanel = nullptr;
    wxBoxSizer* m_pContentSizer = nullptr;
    wxStaticLine* m_pContentSeparator = nullptr;
    ScanMailBoxSelectionPanel* m_pSelectionPanel = nullptr;
    wxPanel* m_pInnerPanel = nullptr;
    MailBoxPanel* m_pMailBoxPanel = nullptr;
    ScanPanel* m_pScanPanel = nullptr;
    LoadingPanel* m_pLoadingPanel = nullptr;
    FunctionNotAvailablePanel* m_pMessagePanel = nullptr;
    ProgressPanel* m_pProgressPanel = nullptr;
    BottomAlertPanel* m_pAlertPanel = nullptr;
    SettingsSavePanel* m_pSettingsSavePanel = nullptr;
    wxButton* m_pHelpButton = nullptr;
    wxButton* m_pAcquireButton = nullptr;
    wxButton* m_pScanButton = nullptr;
    wxButton* m_pCloseButton = nullptr;

    std::unique_ptr<wxLocale> m_pOwnLocale;
    UIState m_eUIState = static_cast<UIState>(3);
    // What EnableUI set last, and what the mailbox page reported last.
    bool m_bControlsEnabled = true;
    bool m_bActionPossible = true;
    // The share the progress bar shows; -1 while it pulses.
    int m_progressShare = -1;
    boost::signals2::connection m_statusConnection;
    // Counts connection attempts: a status queued for an earlier server is dropped.
    unsigned m_statusGeneration = 0;
    // The chooser's line when its list opened, and the list watched.
    int m_lineAtListShown = wxNOT_FOUND;
    void* m_pWatchedList = nullptr;
    // Set while Init runs: the yield inside it must not start another Init.
    bool m_bInInit = false;
    bool m_bInitPending = false;
    UiThreadPost m_post;
};
