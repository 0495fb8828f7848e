#pragma once

#include <memory>

#include <wx/panel.h>

#include "kvndatasource/kvnconfig.h"
#include "kvnservices/uithreadpost.h"
#include "kvnui/kvnuiapi.h"

class wxButton;
class wxStaticText;

// A line of the scan panel, hidden while the settings file saves without
// waiting: the store's saves run in the background while the panel lives,
// and when one waits for another process that holds the file, this says
// whom it waits for and offers to stop waiting. A save that did not happen
// is said too, until a save succeeds.
class KVNUI_API SettingsSavePanel : public wxPanel
{
public:
    // config: the store whose saves the panel follows; its saves go back to
    // their callers when the panel goes.
    SettingsSavePanel(wxWindow* parent, std::shared_ptr<KVNConfig> config);
    ~SettingsSavePanel() override;

    wxStaticText* GetStateText() const { return m_pText; }
    wxButton* GetStopButton() const { return m_pStopButton; }

    // What the line says while a save waits for holder (0: not seen).
    static wxString WaitingText(pid_t holder);
    // What it says when a save ended without saving.
    static wxString NotSavedText(const KVNConfig::SaveOutcome& outcome);

private:
    void OnWaiting(pid_t holder);
    void OnEnded(const KVNConfig::SaveOutcome& outcome);
    void OnStopWaiting(wxCommandEvent& event);
    void ShowLine(const wxString& text, bool canStop);

    std::shared_ptr<KVNConfig> m_pConfig;
    wxStaticText* m_pText = nullptr;
    wxButton* m_pStopButton = nullptr;
    UiThreadPost m_post;
};
