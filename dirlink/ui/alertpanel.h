#pragma once

// The warning strip at the bottom of the mailbox-to-folder panel: a rule, a
// warning icon and a message. The owner sets the message through the label of
// m_message and shows or hides the whole strip.

#include <wx/panel.h>

class wxStaticText;
class wxBoxSizer;

class AlertPanel : public wxPanel
{
public:
    AlertPanel(wxWindow* parent, int id, const wxPoint& pos = wxDefaultPosition,
               const wxSize& size = wxDefaultSize);
    ~AlertPanel() override;

    // Only a message to read, nothing to act on: never a Tab stop (a panel
    // without controls would take one, showing no mark).
    bool AcceptsFocus() const override { return false; }
    bool AcceptsFocusFromKeyboard() const override { return false; }

    wxStaticText* m_message;
    wxBoxSizer* m_column;

    static const wxColour& MessageColour();

private:
    wxDECLARE_EVENT_TABLE();
};
