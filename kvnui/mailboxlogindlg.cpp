/*
 * Asks for a mailbox name and password, tries them on the server while the dialog is still open,
 * and closes on success alone. SetServer may fill in a stored name, the text event of the name
 * field switches Login, and OnLogin does the rest: it opens the mailbox, makes it the current one
 * and updates the stored login. The controller has to be set before the server, because SetServer
 * looks for it.
 */
#include "kvnui/mailboxlogindlg.h"

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/intl.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/utils.h>

#include "kvndatasource/kvnconfig.h"
#include "kvndatasource/kvndatasource.h"
#include "kvndatasource/scanapicomponent.h"
#include "kvndatasource/server.h"
#include "kvnservices/kvnlogger.h"
#include "kvnui/logindlglayout.h"

MailboxLoginDlg::MailboxLoginDlg(wxWindow* parent, const wxString& title)
    : wxDialog(parent, wxID_ANY, title, wxDefaultPosition, wxDefaultSize, wxDEFAULT_DIALOG_STYLE)
{
    const LoginDlgControls controls = BuildLoginDlgLayout(this, _("Mailbox:"), true);
    m_pErrorText = controls.errorText;
    m_pMailboxField = controls.firstField;
    m_pPasswordField = controls.passwordField;
    m_pKeepLoggedIn = controls.keepLoggedIn;
    m_pLoginButton = controls.loginButton;
    m_pCancelButton = controls.cancelButton;
    m_pMailboxField->Bind(wxEVT_TEXT, &MailboxLoginDlg::OnMailboxText, this);
    m_pKeepLoggedIn->Bind(wxEVT_CHECKBOX, &MailboxLoginDlg::OnKeepLoggedIn, this);
    m_pLoginButton->Bind(wxEVT_BUTTON, &MailboxLoginDlg::OnLogin, this);
}

MailboxLoginDlg::~MailboxLoginDlg() = default;

void MailboxLoginDlg::SetServer(std::shared_ptr<Server> server)
{
    m_pServer = std::move(server);
    auto config = KVNDataSource::Get().GetConfig();
    wxString mailbox;
    wxString password;
    // The tests run from left to right, so GetIP is not reached without a server. Without a
    // controller a stored login is ignored and just the tick is restored.
    if (m_pController && m_pServer && config->GetMailBoxAutoLogin(m_pServer->GetIP(), mailbox, password))
    {
        // SetValue raises the text event, so Login follows the name. The
        // stored password is not put into the dialog.
        m_pMailboxField->SetValue(mailbox);
        m_pPasswordField->SetFocus();
        m_pKeepLoggedIn->SetValue(true);
    }
    else
    {
        m_pKeepLoggedIn->SetValue(config->GetMailBoxAutoLoginState());
    }
}

void MailboxLoginDlg::ShowKeepLoggedIn(bool show)
{
    // OnLogin asks whether the box is shown, so hiding it also decides that the login is not
    // stored.
    m_pKeepLoggedIn->Show(show);
    Layout();
}

void MailboxLoginDlg::OnMailboxText(wxCommandEvent& event)
{
    m_pLoginButton->Enable(IsLoginTextAcceptable(m_pMailboxField->GetValue()));
    event.Skip();
}

void MailboxLoginDlg::OnKeepLoggedIn(wxCommandEvent& event)
{
    // Ticking has no effect by itself; OnLogin reads the box once the login has succeeded.
    event.Skip();
}

void MailboxLoginDlg::OnLogin(wxCommandEvent& event)
{
    wxBusyCursor busy;
    const wxString mailbox = m_pMailboxField->GetValue();
    const wxString password = m_pPasswordField->GetValue();
    std::shared_ptr<ScanAPIComponent> component = m_pServer ? m_pServer->GetScanAPIComponent() : nullptr;
    // No Skip on this path or after a refusal: the dialog's own handler does not see the click and
    // the dialog stays open.
    if (!component)
        return;
    std::shared_ptr<MailBox> opened =
        component->LoginToMailBox(mailbox, password, m_userName, m_userPassword);
    m_pErrorText->Show(!opened);
    if (!opened)
    {
        // Showing or hiding the error line changes the height needed, so the dialog is fitted
        // again.
        GetSizer()->SetSizeHints(this);
        Layout();
        return;
    }
    component->SetCurrentMailBox(opened);
    m_pMailBox = opened;
    m_mailBoxName = mailbox;
    auto config = KVNDataSource::Get().GetConfig();
    const wxString ip = m_pServer->GetIP();
    if (m_pKeepLoggedIn->IsShown())
    {
        const bool keep = m_pKeepLoggedIn->GetValue();
        if (keep)
        {
            config->SaveMailBoxAutoLogin(ip, mailbox, password);
        }
        else if (config->ClearAutoLogin(ip))
        {
            // Unticked: a login kept earlier for this server must not log in
            // to an older mailbox on the next start.
            KVN_LOG_INFO << "Stored login of " << ip << " removed";
        }
        config->SaveMailBoxAutoLoginState(keep);
    }
    else
    {
        // Engine-box logins are never kept; the password leaves the disk now.
        config->ClearAutoLogin(ip);
    }
    // Passes the click on to wxDialog, which ends the modal loop with wxID_OK. By now GetMailBox
    // has its result.
    event.Skip();
}
