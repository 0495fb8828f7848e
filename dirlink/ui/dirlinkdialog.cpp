#include "dirlink/ui/dirlinkdialog.h"

#include "dirlink/common/markerfile.h"
#include "dirlink/commonsources/kvnhelper.h"
#include "dirlink/ui/mailboxtofolderpanel.h"
#include "dirlink/ui/theme.h"
#include "kvnservices/kvnlogger.h"

#include <wx/accel.h>
#include <wx/button.h>
#include <wx/filefn.h>
#include <wx/intl.h>
#include <wx/msgdlg.h>
#include <wx/panel.h>
#include <wx/sizer.h>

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

    auto* column = new wxBoxSizer(wxVERTICAL);
    column->Add(m_panel, wxSizerFlags(1).Expand().Border(wxALL, 0));
    column->AddSpacer(12);
    column->Add(strip, wxSizerFlags(0).Expand().Border(wxALL, 8));
    SetSizer(column);
    FitToContent();
    CentreOnScreen(wxBOTH);

    DirlinkManager::GetDirlinkInfo(*m_servers, m_identity, m_folder, m_state);
    m_mappedOnFile = m_state.mapped;
    if (m_state.serverStatus == ServerStatusPasswordMismatch)
    {
        // Store the password the user is logged in with.
        m_state.serverStatus = ServerStatusLoggedIn;
        if (DirlinkManager::DoDirlink(*m_servers, m_identity, m_folder, m_state) != 0)
        {
            DirlinkManager::ReloadServers();
            ReportFailure("The mapping of " + m_identity.serverIP +
                              " could not be rewritten with the current password",
                          _("The new mailbox password could not be saved for the folder mapping."));
        }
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

DirlinkDialog::~DirlinkDialog() = default;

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
    if (DirlinkManager::DoDirlink(*m_servers, m_identity, m_folder, m_state) != 0)
    {
        // The file keeps what it had: so do the list and the result.
        DirlinkManager::ReloadServers();
        ReportFailure("The mapping of mailbox " + m_identity.mailboxName + " could not be saved",
                      _("The folder mapping could not be saved.\nCheck that the configuration folder can be "
                        "written and try again."));
        EndModal(m_mappedOnFile);
        return;
    }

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
    EndModal(m_state.mapped);
}
