#pragma once

#include <wx/panel.h>
#include <wx/stattext.h>

#include "kvnui/kvnuiapi.h"

// Shown while the scan panel connects: "Connecting..." over the server's name.
class KVNUI_API LoadingPanel : public wxPanel
{
public:
    LoadingPanel() = default;
    ~LoadingPanel() override;

    // Only texts to read, nothing to act on: never a Tab stop (a panel
    // without controls would take one, showing no mark).
    bool AcceptsFocus() const override { return false; }
    bool AcceptsFocusFromKeyboard() const override { return false; }

    // The style given is not used: the panel is always wxTAB_TRAVERSAL.
    bool Create(wxWindow* parent, const wxPoint& pos = wxDefaultPosition, const wxSize& size = wxDefaultSize,
                long style = wxTAB_TRAVERSAL, const wxString& name = wxS("LoadingPanel"));

    // The line under "Connecting...", which the scan panel fills.
    wxStaticText* GetDetailText() const { return m_detailText; }

private:
    wxStaticText* m_detailText = nullptr;
};
