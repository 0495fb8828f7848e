#pragma once

// The body of the mapping dialog: switches the mapping of one mailbox on or
// off, picks the folder, and shows whether folder and server are reachable.
// It enables and disables the dialog's OK button itself.

#include "dirlink/ui/dirlinkmanager.h"

#include <wx/panel.h>

class AlertPanel;
class wxBoxSizer;
class wxCheckBox;
class wxStaticBitmap;
class wxStaticText;
class wxTextCtrl;

class MailboxToFolderPanel : public wxPanel
{
public:
    enum
    {
        ID_ENABLE = 4000,
        ID_FOLDER = 4001,
        ID_BROWSE = 4002,
    };

    // Which status picture is shown.
    enum class StatusImage
    {
        Link,
        Linked,
        FolderError,
        ServerError,
    };

    MailboxToFolderPanel(wxWindow* parent, int id, const wxPoint& pos = wxDefaultPosition,
                         const wxSize& size = wxDefaultSize);
    ~MailboxToFolderPanel() override;

    void SetMappingData(const wxString& mailboxName, const wxString& folder, const MappingState& state);
    // Leaves both outputs alone while the panel has no folder.
    void GetMappingData(wxString& folder, MappingState& state) const;
    // Looks at the chosen folder again as it is now: one that is gone, can no
    // longer take files or has been replaced by a link shows the alert, and
    // OK is disabled. False then.
    bool CheckFolderAgain();

    StatusImage GetStatusImage() const { return m_statusImageKind; }
    const wxString& GetInitialFolder() const { return m_initialFolder; }
    bool IsAlertShown() const { return m_alertShown; }
    AlertPanel* GetAlertPanel() const { return m_alertPanel; }

    // Gives the alert's message the height its lines take on the screen.
    void FitAlertToText();

private:
    void UpdateState();
    void ShowFolder(const wxString& folder);
    void EnableOK(bool enable);
    void SetStatusImage(StatusImage image);
    void OnEnableMapping(wxCommandEvent& event);
    void OnBrowse(wxCommandEvent& event);

    wxCheckBox* m_enable;
    wxBoxSizer* m_folderRow;
    wxTextCtrl* m_folderField;
    AlertPanel* m_alertPanel;
    wxStaticBitmap* m_statusImage;
    wxStaticText* m_mailboxName;
    wxString m_folder;
    wxString m_initialFolder;
    MappingState m_state;
    bool m_alertShown = false;
    StatusImage m_statusImageKind = StatusImage::Link;

    wxDECLARE_EVENT_TABLE();
};
