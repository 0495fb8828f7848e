/*
 * Shows one mailbox's mapping and lets the user switch it on or off and choose its folder.
 * m_folder and m_state hold the mapping being edited, and UpdateState checks the folder and brings
 * the row, picture, alert and check box in line with them. The handlers change these fields, set
 * the OK button and call UpdateState last, because it can only switch OK off. SetMappingData fills
 * the panel and GetMappingData hands the result back; nothing is saved here.
 */
#include "dirlink/ui/mailboxtofolderpanel.h"

#include "dirlink/common/mappingchecks.h"
#include "dirlink/ui/alertpanel.h"
#include "dirlink/ui/textfitting.h"
#include "dirlink/ui/entryfit.h"
#include "dirlink/ui/theme.h"
#include "dirlink/ui/uifonts.h"
#include "dirlink/ui/uiimages.h"
#include "kvnservices/displayname.h"

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/dcclient.h>
#include <wx/dirdlg.h>
#include <wx/intl.h>
#include <wx/settings.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <sys/stat.h>

wxBEGIN_EVENT_TABLE(MailboxToFolderPanel, wxPanel)
    EVT_CHECKBOX(MailboxToFolderPanel::ID_ENABLE, MailboxToFolderPanel::OnEnableMapping)
    EVT_BUTTON(MailboxToFolderPanel::ID_BROWSE, MailboxToFolderPanel::OnBrowse)
wxEND_EVENT_TABLE()

namespace
{

// A folder at the name itself, not a link to one: the marker and the jobs go
// into the folder the user chose, never to where a link points.
bool IsFolderAtItsName(const wxString& folder)
{
    struct stat st;
    // stat would report the folder behind a link, while lstat reports the link itself, which is no
    // directory. A missing name fails as well.
    return ::lstat(folder.fn_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

const char* ImageKey(MailboxToFolderPanel::StatusImage image)
{
    switch (image)
    {
    case MailboxToFolderPanel::StatusImage::Linked:
        return "dirlink_linked_png";
    case MailboxToFolderPanel::StatusImage::FolderError:
        return "dirlink_folder_error_png";
    case MailboxToFolderPanel::StatusImage::ServerError:
        return "dirlink_server_error_png";
    case MailboxToFolderPanel::StatusImage::Link:
        break;
    }
    return "dirlink_link_png";
}

} // namespace

MailboxToFolderPanel::MailboxToFolderPanel(wxWindow* parent, int /*id*/, const wxPoint& pos,
                                           const wxSize& size)
    : wxPanel(parent, wxID_ANY, pos, size, wxTAB_TRAVERSAL | wxNO_BORDER, wxPanelNameStr)
{
    UseThemeGround(this);

    auto* heading = new wxStaticText(this, wxID_ANY, _("Map mailbox to folder"));
    wxFont headingFont = wxSystemSettings::GetFont(wxSYS_DEFAULT_GUI_FONT);
    headingFont.SetSymbolicSize(wxFONTSIZE_LARGE);
    heading->SetFont(headingFont);
    heading->SetForegroundColour(wxColour(0, 33, 99));

    wxString description =
        _("Kavenna can map your mailbox to a folder on your computer or to a network shared folder.");
    auto* descriptionText = new wxStaticText(this, wxID_ANY, KVNHelper::FitTextToWidth(description, this));

    m_enable = new wxCheckBox(this, ID_ENABLE, " " + _("Enable mailbox to folder mapping"));
    m_statusImage = new wxStaticBitmap(this, wxID_ANY, LoadDirlinkUIBitmap(ImageKey(StatusImage::Link)));
    m_mailboxName = new wxStaticText(this, wxID_ANY, "ANOTHERMAILBOX");
    m_mailboxName->SetFont(GetDirlinkFont(10, wxFONTWEIGHT_BOLD));
    // Read-only, so that a folder comes only from the stored mapping or the Browse dialog and not
    // from typing.
    m_folderField =
        new wxTextCtrl(this, ID_FOLDER, wxEmptyString, wxDefaultPosition, wxDefaultSize, wxTE_READONLY);
    UseThemeGround(m_folderField);
    auto* browse = new wxButton(this, ID_BROWSE, _("Browse..."));
    m_alertPanel = new AlertPanel(this, wxID_ANY);

    auto* fieldRow = new wxBoxSizer(wxHORIZONTAL);
    fieldRow->Add(m_folderField, wxSizerFlags(1).CentreVertical());
    fieldRow->Add(browse, wxSizerFlags().Border(wxLEFT, 5).CentreVertical());

    auto* inner = new wxBoxSizer(wxVERTICAL);
    inner->Add(m_mailboxName, wxSizerFlags().Border(wxTOP, 5));
    inner->AddSpacer(15);
    inner->Add(fieldRow, wxSizerFlags().Expand());

    m_folderRow = new wxBoxSizer(wxHORIZONTAL);
    m_folderRow->Add(m_statusImage, wxSizerFlags().CentreVertical());
    m_folderRow->Add(inner, wxSizerFlags(1).Border(wxLEFT, 5).CentreVertical());

    auto* content = new wxBoxSizer(wxVERTICAL);
    content->Add(heading, wxSizerFlags().Border(wxALL, 0));
    content->AddSpacer(12);
    content->Add(descriptionText, wxSizerFlags().Border(wxALL, 0));
    content->AddSpacer(12);
    content->Add(m_enable, wxSizerFlags().Border(wxALL, 0));
    content->AddSpacer(18);
    content->Add(m_folderRow, wxSizerFlags().Expand().Border(wxLEFT, 24));

    auto* main = new wxBoxSizer(wxVERTICAL);
    main->Add(content, wxSizerFlags().Expand().Border(wxALL, 24));
    // Takes the spare height, which keeps the alert at the lower edge.
    main->AddStretchSpacer(1);
    main->Add(m_alertPanel, wxSizerFlags().Expand().Border(wxALL, 0));
    // Needs the entries to exist already, and comes before the layout so that it uses the raised
    // heights.
    FitEntriesToFont(this);
    SetSizer(main);

    m_alertShown = false;
    // The new check box is not ticked, so the folder row starts hidden. The last argument makes
    // Show search nested sizers, since the row sits inside content.
    main->Show(m_folderRow, m_enable->IsChecked(), true);
    m_alertPanel->Hide();
}

MailboxToFolderPanel::~MailboxToFolderPanel() = default;

void MailboxToFolderPanel::SetMappingData(const wxString& mailboxName, const wxString& folder,
                                          const MappingState& state)
{
    m_folder = folder;
    m_state = state;
    m_mailboxName->SetLabel(DisplayName(mailboxName));
    // Reads the fields set above, so it must follow them. OK is switched off afterwards because
    // nothing has been changed yet.
    UpdateState();
    EnableOK(false);
    // The folder OnBrowse compares a new choice with. On a new panel with an unmapped mailbox the
    // field is still empty, so whichever folder is chosen counts as a change.
    m_initialFolder = m_folderField->GetValue();
    m_initialFolder.Trim(false).Trim(true);
}

void MailboxToFolderPanel::GetMappingData(wxString& folder, MappingState& state) const
{
    // Without a folder both arguments stay untouched, so the caller must have set them. Switching
    // the mapping off keeps m_folder, so a removal is still handed over, with mapped 0.
    if (m_folder.empty())
        return;
    folder = m_folder;
    state = m_state;
}

bool MailboxToFolderPanel::CheckFolderAgain()
{
    // With the mapping off or no folder chosen there is nothing to check, which counts as good.
    if (m_state.mapped != 1 || m_folder.empty())
        return true;
    // The folder may have gone since the last check; this looks again and, if so, also shows the
    // alert and switches OK off. The answer covers the folder alone, not the server.
    UpdateState();
    return m_state.folderStatus == FolderStatusOk;
}

void MailboxToFolderPanel::UpdateState()
{
    m_alertShown = false;
    bool rowVisible = false;
    if (m_state.mapped == 1)
    {
        rowVisible = true;
        if (!m_folder.empty())
        {
            // Both tests must hold: a link to a writable folder is reported as unreachable.
            m_state.folderStatus = IsWritableFolder(m_folder) && IsFolderAtItsName(m_folder)
                                       ? FolderStatusOk
                                       : FolderStatusUnreachable;
            StatusImage image = StatusImage::Linked;
            wxString message;
            if (m_state.folderStatus == FolderStatusUnreachable)
            {
                m_alertShown = true;
                message = _("Can't access destination folder.\nCheck your network connection and try again.");
                image = StatusImage::FolderError;
                EnableOK(false);
            }
            // Comes second, so that when folder and server both fail, the server's message and
            // picture are the ones shown.
            if (m_state.serverStatus == ServerStatusUnreachable)
            {
                m_alertShown = true;
                message = _("Can't connect to the mailbox.\nCheck your network connection and try again.");
                image = StatusImage::ServerError;
                EnableOK(false);
            }
            ShowFolder(m_folder);
            SetStatusImage(image);
            m_alertPanel->m_message->SetLabel(message);
            // A new label is not wrapped: lines wider than the panel (a
            // larger font) are broken again.
            m_alertPanel->m_message->Wrap(350);
            FitAlertToText();
        }
        else
        {
            // Ticked, but no folder yet: the row is shown so that Browse can be reached, and there
            // is no alert.
            m_state.folderStatus = FolderStatusNone;
        }
    }
    // SetValue sends no check box event, so this does not lead back into OnEnableMapping.
    m_enable->SetValue(rowVisible);
    GetSizer()->Show(m_folderRow, rowVisible, true);
    m_alertPanel->Show(m_alertShown);
    Layout();
}

void MailboxToFolderPanel::FitAlertToText()
{
    // As tall as the lines are drawn: the label's own measure falls short at
    // a larger text scale, and is right only once the window is shown.
    wxStaticText* text = m_alertPanel->m_message;
    wxClientDC dc(text);
    dc.SetFont(text->GetFont());
    wxSize least = text->GetMinSize();
    // Grows each side only where needed: a minimum of 350 by 40 and a text of 300 by 60 give 350
    // by 60.
    least.IncTo(dc.GetMultiLineTextExtent(text->GetLabel()));
    text->SetMinSize(least);
    // Passes the text's new minimum on to the alert panel, so that the layout after it gives the
    // panel enough room.
    m_alertPanel->GetSizer()->SetSizeHints(m_alertPanel);
    Layout();
}

void MailboxToFolderPanel::ShowFolder(const wxString& folder)
{
    // A long path shows its end, the folder's own name; the whole path is
    // the tool tip.
    m_folderField->SetValue(folder);
    m_folderField->SetInsertionPointEnd();
    m_folderField->SetToolTip(folder);
}

void MailboxToFolderPanel::EnableOK(bool enable)
{
    // The button belongs to the dialog, so it is looked up under the parent; while there is none,
    // the call does nothing.
    if (wxWindow* ok = wxWindow::FindWindowById(wxID_OK, GetParent()))
        ok->Enable(enable);
}

void MailboxToFolderPanel::SetStatusImage(StatusImage image)
{
    m_statusImageKind = image;
    m_statusImage->SetBitmap(LoadDirlinkUIBitmap(ImageKey(image)));
}

void MailboxToFolderPanel::OnEnableMapping(wxCommandEvent&)
{
    m_state.mapped = m_enable->IsChecked() ? 1 : 0;
    // A toggle counts as a change once a folder is shown; with an empty field OK waits for Browse.
    // UpdateState may then take OK away for a folder out of reach, but it skips the checks when
    // the mapping is switched off, so such a mapping can still be removed.
    EnableOK(!m_folderField->GetValue().empty());
    UpdateState();
}

void MailboxToFolderPanel::OnBrowse(wxCommandEvent&)
{
    wxDirDialog chooser(this, wxEmptyString, wxEmptyString, wxDD_DEFAULT_STYLE);
    // Cancelling leaves the folder and the OK button as they were.
    if (chooser.ShowModal() != wxID_OK)
        return;
    m_folder = chooser.GetPath();
    // Paths compare as the file system compares them: exactly, here.
    EnableOK(m_folder != m_initialFolder);
    // Must come last: if the panel opened with /data/a, choosing /data/b switches OK on above, and
    // this switches it off again when /data/b cannot be written.
    UpdateState();
}
