#pragma once

#include <wx/gauge.h>
#include <wx/panel.h>
#include <wx/stattext.h>

#include "kvnui/kvnuiapi.h"

// The scan panel's status line: a text and a busy bar beside it, both hidden
// at first. The panel itself always keeps its place in the layout.
class KVNUI_API ProgressPanel : public wxPanel
{
public:
    explicit ProgressPanel(wxWindow* parent);
    ~ProgressPanel() override;

    // Only texts to read, nothing to act on: never a Tab stop (a panel
    // without controls would take one, showing no mark).
    bool AcceptsFocus() const override { return false; }
    bool AcceptsFocusFromKeyboard() const override { return false; }

    wxStaticText* GetStatusText() const { return m_pStatusText; }
    wxGauge* GetProgressBar() const { return m_pProgressBar; }

private:
    wxStaticText* m_pStatusText = nullptr;
    wxGauge* m_pProgressBar = nullptr;
};
