#pragma once

// The mapping dialog: the mailbox-to-folder panel with OK and Cancel. On OK
// it stores the change through the mapping manager, re-creates the marker
// file that the folder engine watches, and marks or unmarks the folders.
// The mapping file is written by a worker: while another process holds its
// lock the dialog says who and stays responsive, and Cancel ends the wait.

#include "dirlink/ui/dirlinkmanager.h"
#include "kvnservices/uithreadpost.h"

#include <wx/dialog.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

class MailboxToFolderPanel;
class wxStaticText;

class DirlinkDialog : public wxDialog
{
public:
    enum
    {
        ID_DIALOG = 1002,
        ID_MENU_FIRST = 4003,
        ID_MENU_HELP = 4004,
        ID_MENU_LAST = 4005,
    };

    DirlinkDialog(ServerSettingsList* servers, const MailboxIdentity& identity, const wxString& folder,
                  wxWindow* parent, const wxString& title);
    ~DirlinkDialog() override;

    MailboxToFolderPanel* GetPanel() const { return m_panel; }
    const MappingState& GetState() const { return m_state; }
    const wxString& GetFolder() const { return m_folder; }

    // The icon file a mapped folder is marked with.
    static wxString GetMappedFolderIconPath();

private:
    void OnInitDialog(wxInitDialogEvent& event);
    void OnMenuCommand(wxCommandEvent& event);
    void OnOK(wxCommandEvent& event);
    void OnCancel(wxCommandEvent& event);

    // Sizes the dialog to its content, never below the least size.
    void FitToContent();
    // Logs and tells the user; the text is translated by the caller.
    void ReportFailure(const wxString& logText, const wxString& userText);

    // Writes the change to the mapping file in a worker; Saved() follows on
    // this thread.
    void StartSave(const wxString& previous);
    void Saved(int result, const std::string& cause, bool cancelled, const wxString& previous);
    // Told on this thread how a write ended: its result (0 written), why
    // not, and whether Cancel ended its wait.
    using WriteDone = std::function<void(int result, const std::string& cause, bool cancelled)>;
    // Writes the mailbox's mapping in state to the file in a worker, waiting
    // for another process as the dialog shows and Cancel ends; done follows.
    void StartWrite(const MappingState& state, const WriteDone& done);
    // The end of the rewrite of a password found changed when the dialog
    // opened.
    void PasswordRewritten(const MappingState& state, int result, const std::string& cause, bool cancelled);
    // Shows text below the panel (empty: hides it).
    void ShowSaveState(const wxString& text);

    ServerSettingsList* m_servers;
    MailboxIdentity m_identity;
    wxString m_folder;
    MappingState m_state;
    MailboxToFolderPanel* m_panel;
    int m_mappedOnFile = 0; // what the mapping file holds for the mailbox
    wxStaticText* m_saveState;
    std::thread m_saver;
    std::shared_ptr<std::atomic<bool>> m_cancelSave; // set while a write runs
    UiThreadPost m_post{this};

    wxDECLARE_EVENT_TABLE();
};
