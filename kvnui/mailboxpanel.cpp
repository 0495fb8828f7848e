/*
 * Shows one server's scan mailbox with its jobs and lets the user log in and out, save, delete and
 * map the mailbox to a folder. Update fetches the server from the plugin and tries the stored
 * login; that path and the login dialog both end in ShowMailbox, which connects the mailbox's
 * signals and fills the list. The handlers share m_pMailBox, whose signals have to be disconnected
 * when it is replaced, and m_bSaveRunning, which admits one acquisition at a time. Signals reach
 * the page as posted calls, and progress goes to the host through m_pEvents.
 */
#include "kvnui/mailboxpanel.h"

#include "dirlink/ui/dirlinkuiexports.h"
#include "dirlink/ui/mailboxidentity.h"
#include "dirlink/ui/toolbarbutton.h"
#include "kvndatasource/kvnconfig.h"
#include "kvndatasource/kvndatasource.h"
#include "kvndatasource/mailbox.h"
#include "kvndatasource/scanapicomponent.h"
#include "kvndatasource/scannercapability.h"
#include "kvndatasource/server.h"
#include "kvnservices/displayname.h"
#include "kvnservices/kvnlogger.h"
#include "kvnservices/resourceservice.h"
#include "dirlink/ui/entryfit.h"
#include "kvnui/dvwdataviewlistctrl.h"
#include "kvnui/ikvnuievents.h"
#include "kvnui/iplugin.h"
#include "kvnui/joblistmodel.h"
#include "kvnui/mailboxjobtexts.h"
#include "kvnui/mailboxpanelcontroller.h"
#include "kvnui/mailboxlogindlg.h"
#include "kvnui/userlogindlg.h"

#include <wx/button.h>
#include <wx/dcclient.h>
#include <wx/hyperlink.h>
#include <wx/msgdlg.h>
#include <wx/settings.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/utils.h>

namespace
{

std::shared_ptr<KVNConfig> Config()
{
    return KVNDataSource::Get().GetConfig();
}

// Null when there is no server or no component, so callers can treat a missing capability as a
// feature that is off.
std::shared_ptr<ScannerCapability> CapabilityOf(const std::shared_ptr<Server>& server)
{
    if (!server)
        return nullptr;
    std::shared_ptr<ScanAPIComponent> component = server->GetScanAPIComponent();
    return component ? component->GetScannerCapability() : nullptr;
}

} // namespace

MailBoxPanel::MailBoxPanel(wxWindow* parent)
    : wxPanel(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxNO_BORDER),
      m_pController(std::make_shared<MailBoxPanelController>()), m_post(this)
{
    m_pMainSizer = new wxBoxSizer(wxVERTICAL);
    m_pMainSizer->AddSpacer(5);

    // User block: only for servers whose engine box asks for a user.
    m_pUserBlock = new wxBoxSizer(wxVERTICAL);
    m_pUserBlock->Add(new wxStaticText(this, wxID_ANY, _("User:")), wxSizerFlags().Border(wxBOTTOM, 4));
    auto* userRow = new wxBoxSizer(wxHORIZONTAL);
    m_pUserField =
        new wxTextCtrl(this, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize, wxTE_READONLY);
    m_pUserField->Disable();
    userRow->Add(m_pUserField, wxSizerFlags(1).Border(wxLEFT | wxRIGHT, 0).Expand());
    userRow->AddSpacer(2);
    m_pUserButton = new wxButton(this, wxID_ANY, _("Login..."));
    userRow->Add(m_pUserButton, wxSizerFlags(0));
    m_pUserBlock->Add(userRow, wxSizerFlags().Expand());
    m_pUserBlock->AddSpacer(10);
    m_pMainSizer->Add(m_pUserBlock, wxSizerFlags().Border(wxALL, 0).Expand());
    m_pMainSizer->AddSpacer(10);

    m_pMailboxLabel = new wxStaticText(this, wxID_ANY, _("Mailbox:"));
    m_pMainSizer->Add(m_pMailboxLabel, wxSizerFlags().Border(wxBOTTOM, 4));
    auto* mailboxRow = new wxBoxSizer(wxHORIZONTAL);
    m_pMailboxField =
        new wxTextCtrl(this, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize, wxTE_READONLY);
    mailboxRow->Add(m_pMailboxField, wxSizerFlags(1).Border(wxLEFT | wxRIGHT, 0).Expand());
    mailboxRow->AddSpacer(2);
    m_pMailboxButton = new wxButton(this, wxID_ANY, _("Change Mailbox..."));
    mailboxRow->Add(m_pMailboxButton, wxSizerFlags(0));
    m_pMainSizer->Add(mailboxRow, wxSizerFlags().Border(wxLEFT | wxRIGHT, 0).Expand());
    m_pMainSizer->AddSpacer(10);

    auto* toolbar = new wxBoxSizer(wxHORIZONTAL);
    m_pSaveAsButton = CreateToolbarButton(this, _("Save As..."), wxS("saveas"));
    m_pSaveAsButton->Disable();
    m_pDeleteButton = CreateToolbarButton(this, _("Delete"), wxS("delete"));
    m_pDeleteButton->Disable();
    m_pRefreshButton = CreateToolbarButton(this, _("Refresh"), wxS("refresh"));
    for (ToolbarButton* button : {m_pSaveAsButton, m_pDeleteButton, m_pRefreshButton})
        toolbar->Add(button, wxSizerFlags().Border(wxRIGHT, 10));
    m_pMainSizer->Add(toolbar, wxSizerFlags().Border(wxBOTTOM, 4).Expand());

    m_pJobList = new DVWDataViewListCtrl(this, wxID_ANY, wxDefaultPosition, wxDefaultSize);
    m_pJobList->SetFont(wxSystemSettings::GetFont(wxSYS_DEFAULT_GUI_FONT));
    // The job store orders "Date & Time" by the job's time, not its text.
    m_pJobModel = new JobListModel;
    m_pJobList->AssociateModel(m_pJobModel);
    // The list took its own reference in AssociateModel. Dropping the one from new leaves the list
    // as owner, and m_pJobModel is then a borrowed pointer, good while the list holds the model.
    m_pJobModel->DecRef();
    // The order matters: columns are appended in this order and later fetched by the positions
    // JobListModel::NameColumn and TimeColumn. Titles stay untranslated here and are translated as
    // each column is added.
    const struct
    {
        const char* title;
        int width;
        wxArrayString widest;
    } columns[] = {{"Name", 110, MailBoxJobTexts::LongJobNames()},
                   {"Pages", 50, MailBoxJobTexts::WidestPageCounts()},
                   {"Size", 60, MailBoxJobTexts::WidestSizeTexts()},
                   {"Date & Time", 100, MailBoxJobTexts::WidestTimeTexts()}};
    for (const auto& column : columns)
    {
        wxDataViewColumn* added =
            m_pJobList->AppendTextColumn(wxGetTranslation(column.title), wxDATAVIEW_CELL_INERT, column.width,
                                         wxALIGN_LEFT, wxDATAVIEW_COL_RESIZABLE | wxDATAVIEW_COL_SORTABLE);
        added->SetMinWidth(10);
        m_pJobList->FitColumn(m_pJobList->GetColumnCount() - 1, column.widest);
    }
    // The name takes the room the other columns leave.
    m_pJobList->SetFillColumn(JobListModel::NameColumn);
    // Descending, so the latest job comes first.
    m_pJobList->GetColumn(JobListModel::TimeColumn)->SetSortOrder(false);
    m_pMainSizer->Add(m_pJobList, wxSizerFlags(1).Border(wxLEFT | wxRIGHT, 0).Expand());
    m_pMainSizer->AddSpacer(5);

    m_pMappingLink = new wxHyperlinkCtrl(this, wxID_ANY, _("Map mailbox to folder"), wxEmptyString,
                                         wxDefaultPosition, wxDefaultSize, wxHL_DEFAULT_STYLE);
    m_pMappingLink->Hide();
    m_pMainSizer->Add(m_pMappingLink, wxSizerFlags().Border(wxRIGHT, 0).Right());
    m_pMainSizer->AddSpacer(5);

    FitEntriesToFont(this);
    SetSizer(m_pMainSizer);
    // Measured while the user block and Refresh still count as shown, so the size has room for
    // both when they appear later.
    m_pMainSizer->Fit(this);
    // The block starts hidden: no server yet.
    m_pMainSizer->Show(m_pUserBlock, false, true);
    m_pRefreshButton->Hide();

    m_pUserButton->Bind(wxEVT_BUTTON, &MailBoxPanel::OnUserLogin, this);
    m_pMailboxButton->Bind(wxEVT_BUTTON, &MailBoxPanel::OnChangeMailbox, this);
    // The toolbar buttons are handled on the mouse release, not as wxEVT_BUTTON, which is why
    // their handlers take a wxMouseEvent.
    m_pSaveAsButton->Bind(wxEVT_LEFT_UP, &MailBoxPanel::OnSaveAs, this);
    m_pDeleteButton->Bind(wxEVT_LEFT_UP, &MailBoxPanel::OnDelete, this);
    m_pRefreshButton->Bind(wxEVT_LEFT_UP, &MailBoxPanel::OnRefreshJobs, this);
    m_pJobList->Bind(wxEVT_DATAVIEW_SELECTION_CHANGED, &MailBoxPanel::OnSelectionChanged, this);
    m_pMappingLink->Bind(wxEVT_HYPERLINK, &MailBoxPanel::OnMapMailboxToFolder, this);
}

MailBoxPanel::~MailBoxPanel()
{
    // The mailbox is shared and can outlive the page, while both its slots and the calls they post
    // hold a bare this. Posted calls are revoked and the slots disconnected before the members go.
    m_post.Revoke();
    DisconnectMailboxSignals();
}

ToolbarButton* MailBoxPanel::CreateToolbarButton(wxWindow* parent, const wxString& label,
                                                 const wxString& imageBase)
{
    ResourceService& resources = *ResourceService::Get();
    const wxBitmap& image = resources.GetBitmapResource(imageBase + wxS(".png"));
    wxClientDC dc(this);
    dc.SetFont(GetFont());
    // Picture, label and 15 pixels for the gaps: a 16 pixel picture and a 50 pixel label give 81.
    // The label is measured in the panel's font.
    const int width = image.GetWidth() + dc.GetTextExtent(label).GetWidth() + 15;
    auto* button = new ToolbarButton(parent, wxID_ANY, wxDefaultPosition, wxSize(width, 24), wxTAB_TRAVERSAL,
                                     wxS("ToolbarButton"));
    button->SetText(label);
    button->SetBitmap(image, ToolbarButton::ImageLeft);
    // The three pictures share one base name: "saveas" leads to saveas.png, saveas_disabled.png
    // and saveas_over.png.
    button->SetDisabledImageBitmap(resources.GetBitmapResource(imageBase + wxS("_disabled.png")));
    button->SetMouseOverImageBitmap(resources.GetBitmapResource(imageBase + wxS("_over.png")));
    return button;
}

void MailBoxPanel::HideSaveDeleteAndLink()
{
    m_pSaveAsButton->Hide();
    m_pDeleteButton->Hide();
    m_pMappingLink->Hide();
    // Remembered because ShowMailbox would otherwise bring the link back with the next mailbox.
    m_bLinkHidden = true;
    Layout();
}

wxString MailBoxPanel::ServerIp() const
{
    return m_pServer ? m_pServer->GetIP() : wxString();
}

bool MailBoxPanel::IsUserBlockShown() const
{
    return m_pMainSizer->IsShown(m_pUserBlock);
}

void MailBoxPanel::Update()
{
    // m_pServer is still the former server here; its entry has to go before the plugin's server
    // takes its place.
    if (m_pServer)
        m_pController->EraseOpenMailbox(m_pServer->GetIP());
    m_pServer = m_pPlugin ? m_pPlugin->GetServer() : nullptr;
    DisconnectMailboxSignals();
    m_pMailBox.reset();
    m_bSaveRunning = false;
    // Needs the new m_pServer to decide whether the user block shows. It also clears the
    // engine-box user, so the stored login below is tried with an empty user name and password.
    ResetUserRow();

    wxString mailboxName;
    wxString password;
    std::shared_ptr<KVNConfig> config = Config();
    if (!m_pServer || !config || !config->GetMailBoxAutoLogin(m_pServer->GetIP(), mailboxName, password))
    {
        ResetMailboxView();
    }
    else
    {
        std::shared_ptr<MailBox> mailbox;
        {
            // The inner block ends the busy cursor as soon as the server has answered, before the
            // page is rebuilt.
            wxBusyCursor busy;
            if (std::shared_ptr<ScanAPIComponent> component = m_pServer->GetScanAPIComponent())
                mailbox = component->LoginToMailBox(mailboxName, password, m_userName, m_userPassword);
            if (mailbox)
            {
                if (std::shared_ptr<ScanAPIComponent> component = m_pServer->GetScanAPIComponent())
                    component->SetCurrentMailBox(mailbox);
            }
        }
        if (mailbox)
        {
            m_pMailBox = mailbox;
            ShowMailbox();
        }
        else
        {
            // A refused stored login brings no message from this page and is not cleared here; the
            // page looks as it does without a mailbox.
            ResetMailboxView();
        }
    }
    Layout();
}

bool MailBoxPanel::NeedsUserLogin() const
{
    std::shared_ptr<ScannerCapability> capability = CapabilityOf(m_pServer);
    // The engine box must be on and ask for a user in at least one of two ways. Account tracking
    // alone is enough; user authentication with the engine box off is not.
    return capability && capability->IsEngineBoxEnabled() &&
           (capability->IsEngineBoxUserAuthEnabled() || capability->IsEngineBoxAccountTrackingEnabled());
}

bool MailBoxPanel::IsEngineBoxEnabled() const
{
    std::shared_ptr<ScannerCapability> capability = CapabilityOf(m_pServer);
    return capability && capability->IsEngineBoxEnabled();
}

void MailBoxPanel::ResetUserRow()
{
    const bool needsUser = NeedsUserLogin();
    m_pMainSizer->Show(m_pUserBlock, needsUser, true);
    m_pUserField->ChangeValue(_("Login to access mailbox"));
    m_pUserButton->SetLabel(_("Login..."));
    // The mailbox row stays disabled until a user has logged in; ShowUserLoggedIn enables it
    // again.
    m_pMailboxButton->Enable(!needsUser);
    m_pMailboxLabel->Enable(!needsUser);
    m_pMailboxField->Enable(!needsUser);
    m_pMailboxButton->SetLabel(_("Change Mailbox..."));
    m_pMailboxField->ChangeValue(wxEmptyString);
    m_pRefreshButton->Hide();
    // An empty name means that no user is logged in: OnUserLogin goes by it to choose between
    // logging in and logging out.
    m_userName.clear();
    m_userPassword.clear();
}

void MailBoxPanel::ClearJobList()
{
    // The selection is dropped while its rows still exist.
    m_pJobList->UnselectAll();
    m_pJobModel->Clear();
}

// Resets the controls alone: m_pMailBox and its connections stay as they are. ShowMailbox relies
// on this, as it calls here with the new mailbox already set; callers that close a mailbox drop
// both themselves.
void MailBoxPanel::ResetMailboxView()
{
    m_pMailboxButton->SetLabel(_("Change Mailbox..."));
    m_pMailboxField->ChangeValue(wxEmptyString);
    m_pSaveAsButton->Disable();
    m_pDeleteButton->Disable();
    m_pMappingLink->Hide();
    m_pRefreshButton->Hide();
    ClearJobList();
    // With the list empty there is nothing to act on, so the host's own controls go off too.
    if (m_pEvents)
        m_pEvents->OnActionStateChanged(false);
    std::shared_ptr<ScannerCapability> capability = CapabilityOf(m_pServer);
    // Without a mailbox password there is nothing to log in to, so the button is hidden. An
    // unknown capability counts as no password.
    m_pMailboxButton->Show(capability && capability->IsMailBoxPasswordRequired());
}

void MailBoxPanel::DisconnectMailboxSignals()
{
    m_jobSaveConnection.disconnect();
    m_jobListConnection.disconnect();
}

void MailBoxPanel::ConnectMailboxSignals()
{
    // Only this page's own slots: other holders of the mailbox (the scan
    // page, the host) keep theirs.
    DisconnectMailboxSignals();
    if (!m_pMailBox)
        return;
    UiPoster post = m_post.GetPoster();
    // The slot does no work of its own: it posts the call, and the page changes when the post
    // runs. The event is captured by value because the signal's argument may be gone by then.
    m_jobSaveConnection = m_pMailBox->JobSaveSignal.connect(
        [post, this](MailBox::JobSaveEvent event) { post.Post([this, event]() { OnJobSaveEvent(event); }); });
    m_jobListConnection = m_pMailBox->JobListRefreshedSignal.connect(
        [post, this]() { post.Post([this]() { OnJobListRefreshed(); }); });
}

void MailBoxPanel::ShowMailbox()
{
    // Takes away the former mailbox's rows, link and button states first; the steps below switch
    // on what the new one allows.
    ResetMailboxView();
    if (!m_pMailBox)
        return;
    const wxString ip = ServerIp();
    m_pController->SetOpenMailbox(ip, m_pMailBox->GetMailBoxName(), m_pMailBox->GetPassword());
    // The same HasAutoLogin test decides in OnChangeMailbox what a click does, so label and action
    // have to change together.
    m_pMailboxButton->SetLabel(HasAutoLogin(ip) ? _("Log out") : _("Change Mailbox..."));
    m_pMailboxField->ChangeValue(m_pMailBox->GetMailBoxName());
    ConnectMailboxSignals();
    const bool engineBox = IsEngineBoxEnabled();
    m_pRefreshButton->Show(engineBox);
    const bool acquireMode = m_pPlugin && m_pPlugin->IsAcquireMode();
    if (acquireMode || engineBox || m_bLinkHidden)
        m_pMappingLink->Hide();
    else
        UpdateMappingLink(true, false);
    FillJobList();
    // ResetMailboxView left the actions off; the notification from selecting the first row lets
    // OnSelectionChanged turn them on.
    m_pJobList->SelectRowAndNotify(0);
    Layout();
    Refresh();
}

// False means there is no mailbox. A mailbox without a job list counts as filled: the rows are
// cleared and the result is true.
bool MailBoxPanel::FillJobList()
{
    if (!m_pMailBox)
        return false;
    std::shared_ptr<std::vector<KVNTypes::KVNScannedJob>> jobs = m_pMailBox->GetScannedJobs();
    if (!jobs)
    {
        m_pJobModel->Clear();
        return true;
    }
    // Rows already in the list's order spare the list most of its sorting.
    const wxDataViewColumn* sorting = m_pJobList->GetSortingColumn();
    // Without a sorting column the model gets Unsorted, and the direction falls back to false
    // instead of reading a null column.
    m_pJobModel->SetJobs(*jobs, sorting ? sorting->GetModelColumn() : JobListModel::Unsorted,
                         sorting && sorting->IsSortOrderAscending());
    return true;
}

void MailBoxPanel::OnChangeMailbox(wxCommandEvent& event)
{
    event.Skip();
    const wxString ip = ServerIp();
    // One button, two actions: with a mailbox open and a login stored it logs out, otherwise it
    // opens the login dialog.
    if (m_pController->HasOpenMailbox(ip) && HasAutoLogin(ip))
    {
        LogoutMailbox();
        return;
    }
    MailboxLoginDlg dialog(this, _("Login"));
    // The controller goes in before the server, since SetServer fills in a stored login only when
    // it finds one.
    dialog.SetController(m_pController);
    dialog.SetServer(m_pServer);
    dialog.SetUserName(m_userName);
    dialog.SetUserPassword(m_userPassword);
    // For an engine box the hidden keep box also makes the dialog clear the login stored for this
    // server.
    dialog.ShowKeepLoggedIn(!IsEngineBoxEnabled());
    if (dialog.ShowModal() != wxID_OK)
        return;
    std::shared_ptr<MailBox> mailbox = dialog.GetMailBox();
    if (!mailbox)
        return;
    // A cancelled dialog has returned above, so the former mailbox stays open and connected up to
    // this point. The running flag below belonged to a save from that mailbox and is dropped with
    // it.
    DisconnectMailboxSignals();
    m_pMailBox = mailbox;
    m_bSaveRunning = false;
    ShowMailbox();
}

void MailBoxPanel::LogoutMailbox()
{
    if (!m_pMailBox)
        return;
    ResetMailboxView();
    DisconnectMailboxSignals();
    const wxString ip = ServerIp();
    // The stored login goes as well; if it stayed, the next Update would log straight back in.
    if (HasAutoLogin(ip))
    {
        if (std::shared_ptr<KVNConfig> config = Config())
            config->ClearAutoLogin(ip);
    }
    m_pController->EraseOpenMailbox(ip);
    m_pMailBox.reset();
    m_bSaveRunning = false;
    Layout();
    Refresh();
}

void MailBoxPanel::OnUserLogin(wxCommandEvent& event)
{
    event.Skip();
    if (!m_userName.empty())
    {
        ResetUserRow();
        Layout();
        return;
    }
    UserLoginDlg dialog(m_pServer, this, _("Login"));
    if (dialog.ShowModal() != wxID_OK)
        return;
    // An empty name is the mark for "logged out", so OK without a name cannot count as a login.
    if (dialog.GetUserName().empty())
        return;
    m_userName = dialog.GetUserName();
    m_userPassword = dialog.GetPassword();
    ShowUserLoggedIn();
}

void MailBoxPanel::ShowUserLoggedIn()
{
    m_pUserButton->SetLabel(_("Log Out"));
    m_pUserField->ChangeValue(m_userName);
    // Undoes the disabling in ResetUserRow; the user's name and password now go along with the
    // mailbox login.
    m_pMailboxButton->Enable();
    m_pMailboxLabel->Enable();
    m_pMailboxField->Enable();
    m_pMappingLink->Hide();
    Layout();
}

void MailBoxPanel::OnMapMailboxToFolder(wxHyperlinkEvent&)
{
    if (!m_pPlugin || !m_pMailBox)
        return;
    std::shared_ptr<Server> server = m_pPlugin->GetServer();
    if (!server)
        return;
    MailboxIdentity identity{server->GetIP(), server->GetName(), m_pMailBox->GetMailBoxID(),
                             m_pMailBox->GetMailBoxName(), m_pMailBox->GetPassword()};
    const int result = DoDirlinkUI(identity, wxEmptyString, this);
    // An aborted dialog leaves the link as it was. Otherwise 0 means not mapped and any other
    // result mapped, so the mapping library need not be asked again.
    if (result == wxID_ABORT)
        return;
    UpdateMappingLink(false, result != 0);
}

// The state comes from one of two sources: the mapping library when askMappingLibrary is set, in
// which case mapped is ignored, or else mapped itself. In acquire mode the link is left untouched.
void MailBoxPanel::UpdateMappingLink(bool askMappingLibrary, bool mapped)
{
    if (m_pPlugin && m_pPlugin->IsAcquireMode())
        return;
    int state = mapped ? 1 : 0;
    if (askMappingLibrary)
    {
        MailboxIdentity identity;
        identity.serverIP = ServerIp();
        if (m_pMailBox)
        {
            identity.mailbox = m_pMailBox->GetMailBoxID();
            identity.password = m_pMailBox->GetPassword();
        }
        // The call needs somewhere to put the folder; here just the status counts.
        wxString folder;
        state = GetDirlinkStatus(identity, folder);
    }
    // Status 1 alone reads as enabled; every other value offers the mapping.
    m_pMappingLink->SetLabel(state == 1 ? _("Folder mapping is enabled") : _("Map mailbox to folder"));
    m_pMappingLink->Show();
    Layout();
}

bool MailBoxPanel::HasAutoLogin(const wxString& serverIp) const
{
    std::shared_ptr<KVNConfig> config = Config();
    wxString name;
    wxString password;
    // The name and password are read because the call returns them; the answer is merely whether a
    // login is stored.
    return config && config->GetMailBoxAutoLogin(serverIp, name, password);
}

void MailBoxPanel::OnSelectionChanged(wxDataViewEvent& event)
{
    event.Skip();
    const bool any = m_pJobList->GetSelectedItemsCount() > 0;
    // When the host takes the jobs, its own control starts the transfer: the selection is reported
    // to it, and Save As and Delete are not enabled here.
    const bool hostTakesJobs = m_pPlugin && (m_pPlugin->IsAcquireMode() || m_pPlugin->IsAsyncAcquire());
    if (!hostTakesJobs)
    {
        m_pSaveAsButton->Enable(any);
        m_pDeleteButton->Enable(any);
    }
    else if (m_pEvents)
    {
        m_pEvents->OnActionStateChanged(any);
    }
}

// Returns 0 when no row is selected, which OnJobListRefreshed takes as "nothing to restore".
int MailBoxPanel::GetSelectedJobId() const
{
    const wxDataViewItem item = m_pJobList->GetSelection();
    if (!item.IsOk())
        return 0;
    return static_cast<int>(m_pJobModel->GetItemData(item));
}

// A row carries just the job's id, so the job itself is looked up in the mailbox's present list. A
// job that has left that list gives false, and the caller's job is then unchanged.
bool MailBoxPanel::FindSelectedJob(KVNTypes::KVNScannedJob& job) const
{
    if (!m_pMailBox)
        return false;
    const wxDataViewItem item = m_pJobList->GetSelection();
    if (!item.IsOk())
        return false;
    const int id = static_cast<int>(m_pJobModel->GetItemData(item));
    std::shared_ptr<std::vector<KVNTypes::KVNScannedJob>> jobs = m_pMailBox->GetScannedJobs();
    if (!jobs)
        return false;
    for (const KVNTypes::KVNScannedJob& listed : *jobs)
    {
        if (listed.id == id)
        {
            job = listed;
            return true;
        }
    }
    return false;
}

void MailBoxPanel::AcquireSelectedJob()
{
    KVNTypes::KVNScannedJob job;
    if (!m_pPlugin || m_bSaveRunning || !FindSelectedJob(job))
        return;
    // The host's controls go off before the download starts, so that no
    // second acquisition can begin while this one runs.
    m_bSaveRunning = true;
    // Cleared for each new save; if it stayed set from an earlier cancel, OnJobSaveEvent would
    // drop all events of this one.
    m_bSaveCancelled = false;
    if (m_pEvents)
        m_pEvents->OnTaskEvent(TaskStarted, _("Please wait..."));
    const int result = m_pPlugin->AcquireJob(m_pMailBox, job);
    if (result == 0)
    {
        // Three ways to succeed. An async host keeps m_bSaveRunning set, and a save event or
        // CancelSave ends it later. Acquire mode without async is finished now and asks to close,
        // without TaskCompleted. A plain save is finished now and reports TaskCompleted.
        const bool handedOver = m_pPlugin->IsAcquireMode() && !m_pPlugin->IsAsyncAcquire();
        if (!m_pPlugin->IsAsyncAcquire())
        {
            m_bSaveRunning = false;
            if (m_pEvents && !handedOver)
                m_pEvents->OnTaskEvent(TaskCompleted, wxEmptyString);
        }
        if (handedOver && m_pEvents)
            m_pEvents->OnCloseRequest();
        return;
    }
    // TaskStarted has already gone out, so a failed start must be answered with TaskCompleted, or
    // the host would go on waiting.
    m_bSaveRunning = false;
    if (m_pEvents)
        m_pEvents->OnTaskEvent(TaskCompleted, wxEmptyString);
    // Result 1 is the one that shows an error; other non-zero results end without a message.
    if (result == 1)
        wxMessageBox(_("Error... Unexpected error from the Torvo server."), wxS("Kavenna"),
                     wxICON_ERROR | wxOK, nullptr);
}

// Returns false when no save is running, so the caller can tell that nothing was cancelled.
bool MailBoxPanel::CancelSave()
{
    if (!m_bSaveRunning)
        return false;
    m_bSaveRunning = false;
    // Set before the mailbox is told, so that save events raised by the cancelling, or already
    // posted, are ignored in OnJobSaveEvent.
    m_bSaveCancelled = true;
    if (m_pMailBox)
        m_pMailBox->CancelJobSave();
    if (m_pEvents)
        m_pEvents->OnTaskEvent(TaskCancelled, _("Acquisition cancelled."));
    return true;
}

void MailBoxPanel::OnSaveAs(wxMouseEvent& event)
{
    AcquireSelectedJob();
    event.Skip();
}

void MailBoxPanel::OnDelete(wxMouseEvent& event)
{
    event.Skip();
    KVNTypes::KVNScannedJob job;
    if (!FindSelectedJob(job))
        return;
    // FindSelectedJob succeeded, so m_pMailBox is not null here.
    const wxString question = MailBoxJobTexts::FillDeleteQuestion(
        _("You are about to delete image ^1 in mailbox ^2. Do you want to continue?"),
        DisplayName(job.fileName), DisplayName(m_pMailBox->GetMailBoxName()));
    if (wxMessageBox(question, wxS("Kavenna"), wxYES_NO | wxICON_WARNING, nullptr) != wxYES)
        return;
    bool deleted = false;
    {
        wxBusyCursor busy;
        // The question runs its own event loop, in which the mailbox can change, so the pointer is
        // tested again. No row is removed here; OnJobListRefreshed brings the list up to date.
        deleted = m_pMailBox && m_pMailBox->DeleteJob(job.id);
    }
    if (!deleted)
    {
        KVN_LOG_ERROR << "Deleting job " << job.id << " failed";
        wxMessageBox(_("Error... Unexpected error from the Torvo server."), wxS("Kavenna"),
                     wxICON_ERROR | wxOK, nullptr);
    }
}

void MailBoxPanel::OnRefreshJobs(wxMouseEvent&)
{
    if (!m_pMailBox)
        return;
    wxBusyCursor busy;
    // The rows are not touched here; they are filled again when the mailbox raises
    // JobListRefreshedSignal.
    m_pMailBox->Refresh();
}

void MailBoxPanel::OnJobSaveEvent(const MailBox::JobSaveEvent& event)
{
    // After a cancel the remaining events are dropped, so a late SaveCompleted neither collects
    // images nor asks the host to close.
    if (!m_pEvents || !m_pPlugin || m_bSaveCancelled)
        return;
    switch (event.type)
    {
    case MailBox::SaveStarted:
        m_pEvents->OnTaskEvent(TaskProgress, _("Please wait..."));
        break;
    case MailBox::SaveProgress:
        m_pEvents->OnTaskEvent(TaskProgress,
                               MailBoxJobTexts::SaveProgressText(m_pPlugin->IsAcquireMode(),
                                                                 m_pPlugin->IsAsyncAcquire(), event.percent));
        break;
    case MailBox::SaveCompleted:
        m_bSaveRunning = false;
        // The images are collected before the host hears of the end, because a close request may
        // follow at once.
        m_pPlugin->CollectImages();
        m_pEvents->OnTaskEvent(TaskCompleted, wxEmptyString);
        if (m_pPlugin->IsAcquireMode() || m_pPlugin->IsAsyncAcquire())
            m_pEvents->OnCloseRequest();
        break;
    case MailBox::SaveFailed:
        m_bSaveRunning = false;
        m_pEvents->OnTaskEvent(TaskFailed, event.message);
        break;
    default:
        break;
    }
}

void MailBoxPanel::OnJobListRefreshed()
{
    // Read before the selection is cleared. The id is kept and not the row, since a refresh can
    // move the job.
    const int selectedId = GetSelectedJobId();
    m_pSaveAsButton->Disable();
    m_pDeleteButton->Disable();
    // The fill replaces every row at once: emptying the list first would
    // make the list drop all its rows once more.
    m_pJobList->UnselectAll();
    if (!m_pMailBox)
        m_pJobModel->Clear();
    if (m_pEvents)
        m_pEvents->OnActionStateChanged(false);
    if (!m_pMailBox)
        return;
    FillJobList();
    int row = 0;
    if (selectedId != 0)
    {
        // Walks the rows as shown, because sorting can make their order differ from the model's.
        // If job 7 was in row 0 and a newer job now stands above it, 7 is found at i = 1 and row
        // becomes 1.
        for (unsigned int i = 0; i < m_pJobModel->GetItemCount(); ++i)
        {
            const wxDataViewItem item = DVWDataViewListCtrl::ItemOfShownRow(m_pJobList, i);
            if (item.IsOk() && static_cast<int>(m_pJobModel->GetItemData(item)) == selectedId)
            {
                row = static_cast<int>(i);
                break;
            }
        }
    }
    // Falls back to the first row when the job is gone or none was selected. The notification
    // turns the actions switched off above back on.
    m_pJobList->SelectRowAndNotify(row);
}
