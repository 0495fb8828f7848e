#pragma once

#include <memory>

#include <wx/dialog.h>

#include "kvnui/kvnuiapi.h"

class MailBox;
class MailBoxPanelController;
class Server;
class wxButton;
class wxCheckBox;
class wxStaticText;
class wxTextCtrl;

// Logs in to a scan mailbox of the connected server. Checks the mailbox
// name and password with the server before it closes, stays open with a red
// error line on a refusal, and keeps or drops the stored auto-login.
class KVNUI_API MailboxLoginDlg : public wxDialog
{
public:
    MailboxLoginDlg(wxWindow* parent, const wxString& title);
    ~MailboxLoginDlg() override;

    // Its presence lets SetServer fill in a stored login.
    void SetController(std::shared_ptr<MailBoxPanelController> controller)
    {
        m_pController = std::move(controller);
    }
    void SetServer(std::shared_ptr<Server> server);
    // The engine-box user checked before; empty when none.
    void SetUserName(const wxString& user) { m_userName = user; }
    void SetUserPassword(const wxString& password) { m_userPassword = password; }
    // Hidden for engine-box servers, whose logins are never kept.
    void ShowKeepLoggedIn(bool show);

    // The mailbox opened; empty until a login succeeded.
    std::shared_ptr<MailBox> GetMailBox() const { return m_pMailBox; }
    const wxString& GetMailBoxName() const { return m_mailBoxName; }

private:
    void OnMailboxText(wxCommandEvent& event);
    void OnKeepLoggedIn(wxCommandEvent& event);
    void OnLogin(wxCommandEvent& event);

    std::shared_ptr<Server> m_pServer;
    wxStaticText* m_pErrorText = nullptr;
    wxTextCtrl* m_pMailboxField = nullptr;
    wxTextCtrl* m_pPasswordField = nullptr;
    wxCheckBox* m_pKeepLoggedIn = nullptr;
    wxButton* m_pLoginButton = nullptr;
    wxButton* m_pCancelButton = nullptr;
    std::shared_ptr<MailBoxPanelController> m_pController;
    std::shared_ptr<MailBox> m_pMailBox;
    wxString m_mailBoxName;
    wxString m_userName;
    wxString m_userPassword;
};
