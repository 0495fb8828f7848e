#pragma once

#include <wx/panel.h>
#include <wx/stattext.h>

#include "kvnui/kvnuiapi.h"

// The strip at the bottom of the scan panel that shows the server's alerts.
class KVNUI_API BottomAlertPanel : public wxPanel
{
public:
    BottomAlertPanel() = default;
    explicit BottomAlertPanel(wxWindow* parent) { Create(parent); }
    ~BottomAlertPanel() override;

    // Only texts to read, nothing to act on: never a Tab stop (a panel
    // without controls would take one, showing no mark).
    bool AcceptsFocus() const override { return false; }
    bool AcceptsFocusFromKeyboard() const override { return false; }

    bool Create(wxWindow* parent, wxWindowID id = wxID_ANY, const wxPoint& pos = wxDefaultPosition,
                const wxSize& size = wxDefaultSize, long style = wxTAB_TRAVERSAL,
                const wxString& name = wxS("BottomAlertPanel"));

    wxStaticText* GetAlertText() const { return m_alertText; }

private:
    wxStaticText* m_alertText = nullptr;
};
