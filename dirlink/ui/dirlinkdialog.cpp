#include "dirlink/ui/dirlinkdialog.h"

#include "dirlink/common/markerfile.h"
#include "dirlink/commonsources/kvnhelper.h"
#include "dirlink/ui/mailboxtofolderpanel.h"
#include "dirlink/ui/theme.h"
#include "kvnservices/kvnlogger.h"
#include "platform/atomicfile.h"

#include <wx/accel.h>
#include <wx/button.h>
#include <wx/filefn.h>
#include <wx/intl.h>
#include <wx/msgdlg.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

wxBEGIN_EVENT_TABLE(DirlinkDialog, wxDialog)
    EVT_INIT_DIALOG(DirlinkDialog::OnInitDialog)
    EVT_MENU(DirlinkDialog::ID_MENU_FIRST, DirlinkDialog::OnMenuCommand)
    EVT_MENU(DirlinkDialog::ID_MENU_HELP, DirlinkDialog::OnMenuCommand)
    EVT_MENU(DirlinkDialog::ID_MENU_LAST, DirlinkDialog::OnMenuCommand)
    EVT_BUTTON(wxID_OK, DirlinkDialog::OnOK)
    EVT_BUTTON(wxID_CANCEL, DirlinkDialog::OnCancel)
wxEND_EVENT_TABLE()

DirlinkDialog::DirlinkDialog(ServerSettingsList* servers, const MailboxIdentity& identity,
                             const wxString& folder, wxWindow* parent, const wxString& title)
    : wxDialog(parent, ID_DIALOG, title, wxDefaultPosition, wxSize(450, 390), wxDEFAULT_DIALOG_STYLE,
               "KVN_Dirlink_Dialog"),
      m_servers(servers), m_identity(identity), m_folder(folder)
{
    // The folder argument is not used: the mapping store's folder is shown.
    m_folder.clear();
    UseThemeGround(this);

    m_panel = new MailboxToFolderPanel(this, 0);
    auto* strip =
        new wxPanel(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxNO_BORDER);
    auto* buttons = new wxBoxSizer(wxHORIZONTAL);
    buttons->AddSpacer(12);
    buttons->AddStretchSpacer();
    buttons->Add(new wxButton(strip, wxID_OK, _("OK")), wxSizerFlags().CentreVertical().Border(wxALL, 8));
    buttons->Add(new wxButton(strip, wxID_CANCEL, _("Cancel")),
                 wxSizerFlags().CentreVertical().Border(wxLEFT, 8));
    buttons->AddSpacer(12);
    strip->SetSizer(buttons);

    m_saveState = new wxStaticText(this, wxID_ANY, wxString());
    m_saveState->Hide();

    auto* column = new wxBoxSizer(wxVERTICAL);
    column->Add(m_panel, wxSizerFlags(1).Expand().Border(wxALL, 0));
    column->Add(m_saveState, wxSizerFlags(0).Expand().Border(wxLEFT | wxRIGHT | wxTOP, 12));
    column->AddSpacer(12);
    column->Add(strip, wxSizerFlags(0).Expand().Border(wxALL, 8));
    SetSizer(column);
    FitToContent();
    CentreOnScreen(wxBOTH);

    DirlinkManager::GetDirlinkInfo(*m_servers, m_identity, m_folder, m_state);
    m_mappedOnFile = m_state.mapped;
    if (m_state.serverStatus == ServerStatusPasswordMismatch)
    {
        // Store the password the user is logged in with: in a worker, as
        // another process may hold the mapping; the dialog shows meanwhile.
        m_state.serverStatus = ServerStatusLoggedIn;
        const MappingState rewritten = m_state;
        StartWrite(rewritten, [this, rewritten](int result, const std::string& cause, bool cancelled)
                   { PasswordRewritten(rewritten, result, cause, cancelled); });
    }
    m_panel->SetMappingData(m_identity.mailboxName, m_folder, m_state);
    FitToContent();
    // Texts measure right only on the screen: fitted again once shown.
    Bind(wxEVT_SHOW,
         [this](wxShowEvent& event)
         {
             event.Skip();
             if (event.IsShown())
                 CallAfter(
                     [this]
                     {
                         m_panel->FitAlertToText();
                         FitToContent();
                     });
         });
}

void DirlinkDialog::FitToContent()
{
    // 450 by 390 at the least; more where a larger font or a shown alert
    // needs it.
    wxSize size(450, 390);
    size.IncTo(GetSizer()->ComputeFittingWindowSize(this));
    SetSize(size);
    Layout();
}

DirlinkDialog::~DirlinkDialog()
{
    m_post.Revoke();
    if (m_cancelSave)
        *m_cancelSave = true;
    if (m_saver.joinable())
        m_saver.join();
}

wxString DirlinkDialog::GetMappedFolderIconPath()
{
    return KVNHelper::GetInstallPath() + "Resources" + wxFILE_SEP_PATH + "Images" + wxFILE_SEP_PATH +
           "kvn_ok.ico";
}

void DirlinkDialog::ReportFailure(const wxString& logText, const wxString& userText)
{
    KVN_LOG_ERROR << logText;
    wxMessageBox(userText, GetTitle(), wxOK | wxICON_ERROR, this);
}

void DirlinkDialog::OnInitDialog(wxInitDialogEvent& event)
{
    wxAcceleratorEntry help(wxACCEL_NORMAL, WXK_F1, ID_MENU_HELP);
    SetAcceleratorTable(wxAcceleratorTable(1, &help));
    event.Skip();
}

void DirlinkDialog::OnMenuCommand(wxCommandEvent&)
{
}

void DirlinkDialog::OnOK(wxCommandEvent&)
{
    // The password found changed is still being stored: its wait is shown
    // and Cancel ends it first.
    if (m_cancelSave)
        return;
    // The folder may have gone, or a link may have taken its place, since it
    // was chosen: then the panel says so and nothing is written.
    if (!m_panel->CheckFolderAgain())
        return;
    const wxString previous = m_folder;
    m_panel->GetMappingData(m_folder, m_state);
    if (m_folder.empty())
    {
        EndModal(m_state.mapped);
        return;
    }

    m_state.serverStatus = ServerStatusLoggedIn;
    StartSave(previous);
}

void DirlinkDialog::ShowSaveState(const wxString& text)
{
    m_saveState->SetLabel(text);
    m_saveState->Show(!text.empty());
    if (!text.empty())
        m_saveState->Wrap(GetClientSize().x - 24);
    Layout();
}

void DirlinkDialog::StartSave(const wxString& previous)
{
    wxWindow* ok = FindWindow(wxID_OK);
    if (ok)
        ok->Disable();
    ShowSaveState(wxString());
    StartWrite(m_state, [this, previous](int result, const std::string& cause, bool cancelled)
               { Saved(result, cause, cancelled, previous); });
}

void DirlinkDialog::StartWrite(const MappingState& state, const WriteDone& done)
{
    if (m_saver.joinable())
        m_saver.join(); // a write that ended: its result was taken
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    m_cancelSave = cancel;
    const UiPoster post = m_post.GetPoster();

    // A click never waits on another process: the worker does, telling the
    // dialog whom it waits for, until the holder lets go or Cancel is clicked.
    kvnplatform::LockWait wait;
    wait.cancelled = [cancel] { return cancel->load(); };
    wait.waiting = [post, this](const std::string&, pid_t holder)
    {
        const wxString who = wxString::FromUTF8(kvnplatform::DescribeProcess(holder));
        post.Post(
            [this, who]
            {
                ShowSaveState(wxString::Format(_("Waiting for %s, which is using the folder mappings. Click "
                                                 "Cancel to stop waiting."),
                                               who));
            });
    };
    m_saver = std::thread(
        [post, wait, cancel, done, identity = m_identity, folder = m_folder, state]
        {
            std::string cause;
            const int result = DirlinkManager::ChangeMappingFile(identity, folder, state, wait, cause);
            const bool cancelled = result != 0 && cancel->load();
            post.Post([done, result, cause, cancelled] { done(result, cause, cancelled); });
        });
}

void DirlinkDialog::PasswordRewritten(const MappingState& state, int result, const std::string& cause,
                                      bool cancelled)
{
    m_cancelSave.reset();
    if (cancelled)
    {
        ShowSaveState(_("The wait was cancelled: the new mailbox password is not saved for the folder "
                        "mapping."));
        return;
    }
    ShowSaveState(wxString());
    if (result != 0)
    {
        ReportFailure("The mapping of " + m_identity.serverIP +
                          " could not be rewritten with the current password: " + wxString::FromUTF8(cause),
                      _("The new mailbox password could not be saved for the folder mapping."));
        return;
    }
    DirlinkManager::ChangeMappingList(*m_servers, m_identity, m_folder, state);
}

void DirlinkDialog::Saved(int result, const std::string& cause, bool cancelled, const wxString& previous)
{
    m_cancelSave.reset();
    wxWindow* ok = FindWindow(wxID_OK);
    if (cancelled)
    {
        // The dialog stays, as it was, for another try or a Cancel.
        m_folder = previous;
        ShowSaveState(_("The wait was cancelled: the folder mapping is not saved."));
        if (ok)
            ok->Enable();
        return;
    }
    ShowSaveState(wxString());
    if (result != 0)
    {
        // The file keeps what it had: so do the list and the result.
        ReportFailure("The mapping of mailbox " + m_identity.mailboxName +
                          " could not be saved: " + wxString::FromUTF8(cause),
                      _("The folder mapping could not be saved.\nCheck that the configuration folder can be "
                        "written and try again."));
        EndModal(m_mappedOnFile);
        return;
    }
    DirlinkManager::ChangeMappingList(*m_servers, m_identity, m_folder, m_state);

    if (!RecreateMarkerFile())
        ReportFailure("The folder engine could not be told of the new mapping",
                      _("The folder mapping was saved, but the mailbox synchronization could not be told.\n"
                        "It takes effect when the synchronization service starts again."));

    bool iconsOk = true;
    if (m_state.mapped == 1)
        iconsOk = KVNHelper::SetFolderIconIni(m_folder, GetMappedFolderIconPath(), false) != 0;
    else
        iconsOk = KVNHelper::ResetIconOfUnmappedFolder(*m_servers, m_folder);

    // The folder the mapping moved away from, unless another mailbox still
    // maps to it.
    if (previous != m_folder)
        iconsOk = KVNHelper::ResetIconOfUnmappedFolder(*m_servers, previous) && iconsOk;
    if (!iconsOk)
        ReportFailure("The folder icon of " + m_folder + " could not be changed",
                      _("The folder mapping was saved, but the folder icon could not be changed."));

    EndModal(m_state.mapped);
}

void DirlinkDialog::OnCancel(wxCommandEvent&)
{
    // While a save waits, Cancel ends the wait; the dialog stays to say so.
    if (m_cancelSave)
    {
        *m_cancelSave = true;
        return;
    }
    EndModal(m_mappedOnFile);
}
