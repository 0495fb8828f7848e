/*
 * Asks for a user name and password and keeps them only once the server's authenticator accepts
 * the pair. Editing the name enables or disables the login button; clicking it runs the check,
 * which either shows the error text or stores both values and lets the click continue.
 */
#include "kvnui/userlogindlg.h"

#include <wx/button.h>
#include <wx/intl.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/utils.h>

#include "kvndatasource/authenticator.h"
#include "kvndatasource/scanapicomponent.h"
#include "kvndatasource/server.h"
#include "kvnui/logindlglayout.h"

UserLoginDlg::UserLoginDlg(std::shared_ptr<Server> server, wxWindow* parent, const wxString& title)
    : wxDialog(parent, wxID_ANY, title, wxDefaultPosition, wxDefaultSize, wxDEFAULT_DIALOG_STYLE),
      m_pServer(std::move(server))
{
    const LoginDlgControls controls = BuildLoginDlgLayout(this, _("Username:"), false);
    m_pErrorText = controls.errorText;
    m_pUserField = controls.firstField;
    m_pPasswordField = controls.passwordField;
    m_pLoginButton = controls.loginButton;
    m_pCancelButton = controls.cancelButton;
    m_pUserField->Bind(wxEVT_TEXT, &UserLoginDlg::OnUserText, this);
    m_pLoginButton->Bind(wxEVT_BUTTON, &UserLoginDlg::OnLogin, this);
}

UserLoginDlg::~UserLoginDlg() = default;

void UserLoginDlg::OnUserText(wxCommandEvent& event)
{
    m_pLoginButton->Enable(IsLoginTextAcceptable(m_pUserField->GetValue()));
    event.Skip();
}

void UserLoginDlg::OnLogin(wxCommandEvent& event)
{
    wxBusyCursor busy;
    const wxString user = m_pUserField->GetValue();
    const wxString password = m_pPasswordField->GetValue();
    // A missing link is carried down as null, so one test covers server, component and
    // authenticator.
    std::shared_ptr<ScanAPIComponent> component = m_pServer ? m_pServer->GetScanAPIComponent() : nullptr;
    std::shared_ptr<ServerAuthenticator> authenticator =
        component ? component->GetServerAuthenticator() : nullptr;
    if (!authenticator)
        return;
    const int result = authenticator->CheckEngineBoxUser(user, password);
    // Zero means accepted; the same call hides the error left by an earlier try.
    m_pErrorText->Show(result != 0);
    if (result != 0)
    {
        // The error text needs room, so the dialog is refitted before its layout.
        GetSizer()->SetSizeHints(this);
        Layout();
        return;
    }
    m_userName = user;
    m_password = password;
    // Only an accepted login passes the click on to further handling.
    event.Skip();
}
