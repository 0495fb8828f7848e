#pragma once

// The mailbox page of the scan panel: who is logged in (an engine-box user
// where the server asks for one, and the mailbox), the jobs of the open
// mailbox, the toolbar "Save As...", "Delete" and "Refresh", and the link to
// the folder-mapping dialog. It reports to the scan panel through
// IKVNUIEvents only.

#include "kvndatasource/kvntypes.h"
#include "kvndatasource/mailbox.h"
#include "kvnservices/uithreadpost.h"
#include "kvnui/kvnuiapi.h"

#include <boost/signals2/connection.hpp>

#include <memory>

#include <wx/panel.h>

class DVWDataViewListCtrl;
class IKVNUIEvents;
class IPlugin;
class JobListModel;
class MailBoxPanelController;
class Server;
class ToolbarButton;
class wxBoxSizer;
class wxButton;
class wxDataViewEvent;
class wxHyperlinkCtrl;
class wxHyperlinkEvent;
class wxStaticText;
class wxTextCtrl;

class KVNUI_API MailBoxPanel : public wxPanel
{
public:
    explicit MailBoxPanel(wxWindow* parent);
    ~MailBoxPanel() override;

    // Set by the scan panel before the first Update.
    void SetEventSink(IKVNUIEvents* events) { m_pEvents = events; }
    void SetPlugin(std::shared_ptr<IPlugin> plugin) { m_pPlugin = std::move(plugin); }
    // Hides "Save As...", "Delete" and the mapping link (acquire mode).
    void HideSaveDeleteAndLink();

    // Reloads the page for the host's current server.
    void Update() override;
    // Hands the selected job to the host ("Save As..." and Acquire).
    void AcquireSelectedJob();
    // Whether a download this page started still runs.
    bool IsSaveRunning() const { return m_bSaveRunning; }
    // Stops the running download; the host is told the task was cancelled.
    // False when none ran.
    bool CancelSave();

    // What the page shows, for its owner and its tests.
    std::shared_ptr<MailBox> GetOpenMailBox() const { return m_pMailBox; }
    std::shared_ptr<MailBoxPanelController> GetController() const { return m_pController; }
    DVWDataViewListCtrl* GetJobList() const { return m_pJobList; }
    ToolbarButton* GetSaveAsButton() const { return m_pSaveAsButton; }
    ToolbarButton* GetDeleteButton() const { return m_pDeleteButton; }
    ToolbarButton* GetRefreshButton() const { return m_pRefreshButton; }
    wxButton* GetMailboxButton() const { return m_pMailboxButton; }
    wxButton* GetUserButton() const { return m_pUserButton; }
    wxTextCtrl* GetMailboxField() const { return m_pMailboxField; }
    wxTextCtrl* GetUserField() const { return m_pUserField; }
    wxStaticText* GetMailboxLabel() const { return m_pMailboxLabel; }
    wxHyperlinkCtrl* GetMappingLink() const { return m_pMappingLink; }
    bool IsUserBlockShown() const;
    // The job id of the selected row, 0 for none.
    int GetSelectedJobId() const;

private:
    ToolbarButton* CreateToolbarButton(wxWindow* parent, const wxString& label, const wxString& imageBase);
    void ResetUserRow();
    void ResetMailboxView();
    void ShowMailbox();
    bool FillJobList();
    void LogoutMailbox();
    void ShowUserLoggedIn();
    void UpdateMappingLink(bool askMappingLibrary, bool mapped);
    bool HasAutoLogin(const wxString& serverIp) const;
    bool IsEngineBoxEnabled() const;
    bool NeedsUserLogin() const;
    bool FindSelectedJob(KVNTypes::KVNScannedJob& job) const;
    void ConnectMailboxSignals();
    void DisconnectMailboxSignals();
    void ClearJobList();
    wxString ServerIp() const;

    void OnUserLogin(wxCommandEvent& event);
    void OnChangeMailbox(wxCommandEvent& event);
    void OnSaveAs(wxMouseEvent& event);
    void OnDelete(wxMouseEvent& event);
    void OnRefreshJobs(wxMouseEvent& event);
    void OnSelectionChanged(wxDataViewEvent& event);
    void OnMapMailboxToFolder(wxHyperlinkEvent& event);
    void OnJobSaveEvent(const MailBox::JobSaveEvent& event);
    void OnJobListRefreshed();

    wxBoxSizer* m_pMainSizer = nullptr;
    wxBoxSizer* m_pUserBlock = nullptr;
    wxTextCtrl* m_pMailboxField = nullptr;
    wxTextCtrl* m_pUserField = nullptr;
    ToolbarButton* m_pSaveAsButton = nullptr;
    ToolbarButton* m_pDeleteButton = nullptr;
    ToolbarButton* m_pRefreshButton = nullptr;
    wxButton* m_pMailboxButton = nullptr;
    wxButton* m_pUserButton = nullptr;
    DVWDataViewListCtrl* m_pJobList = nullptr;
    wxHyperlinkCtrl* m_pMappingLink = nullptr;
    wxStaticText* m_pMailboxLabel = nullptr;
    IKVNUIEvents* m_pEvents = nullptr;
    std::shared_ptr<IPlugin> m_pPlugin;
    std::shared_ptr<Server> m_pServer;
    std::shared_ptr<MailBox> m_pMailBox;
    std::shared_ptr<MailBoxPanelController> m_pController;
    wxString m_userName;
    wxString m_userPassword;

    JobListModel* m_pJobModel = nullptr;
    // True from a handed-over download until its end: a second acquisition
    // would start a second download into the host.
    bool m_bSaveRunning = false;
    // The user cancelled the last download: what it still reports is dropped.
    bool m_bSaveCancelled = false;
    bool m_bLinkHidden = false;
    // This page's own connections to the open mailbox's signals.
    boost::signals2::scoped_connection m_jobSaveConnection;
    boost::signals2::scoped_connection m_jobListConnection;
    UiThreadPost m_post;
};
