#pragma once

#include <memory>

#include <wx/dialog.h>

#include "kvnui/kvnuiapi.h"

class Server;
class wxButton;
class wxStaticText;
class wxTextCtrl;

// Checks the user name and password of a server whose engine box asks for
// user authentication or account tracking. The results stay in memory only.
class KVNUI_API UserLoginDlg : public wxDialog
{
public:
    UserLoginDlg(std::shared_ptr<Server> server, wxWindow* parent, const wxString& title);
    ~UserLoginDlg() override;

    // Empty unless the server accepted them.
    const wxString& GetUserName() const { return m_userName; }
    const wxString& GetPassword() const { return m_password; }

private:
    void OnUserText(wxCommandEvent& event);
    void OnLogin(wxCommandEvent& event);

    std::shared_ptr<Server> m_pServer;
    wxStaticText* m_pErrorText = nullptr;
    wxTextCtrl* m_pUserField = nullptr;
    wxTextCtrl* m_pPasswordField = nullptr;
    wxButton* m_pLoginButton = nullptr;
    wxButton* m_pCancelButton = nullptr;
    wxString m_userName;
    wxString m_password;
};
