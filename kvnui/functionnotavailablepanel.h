#pragma once

#include <wx/panel.h>
#include <wx/stattext.h>

#include "kvnui/kvnuiapi.h"

// The message the scan panel shows, centred, instead of its content when it
// cannot offer its functions.
class KVNUI_API FunctionNotAvailablePanel : public wxPanel
{
public:
    FunctionNotAvailablePanel() = default;
    explicit FunctionNotAvailablePanel(wxWindow* parent) { Create(parent); }
    ~FunctionNotAvailablePanel() override;

    // Only texts to read, nothing to act on: never a Tab stop (a panel
    // without controls would take one, showing no mark).
    bool AcceptsFocus() const override { return false; }
    bool AcceptsFocusFromKeyboard() const override { return false; }

    bool Create(wxWindow* parent, wxWindowID id = wxID_ANY, const wxPoint& pos = wxDefaultPosition,
                const wxSize& size = wxDefaultSize, long style = wxTAB_TRAVERSAL,
                const wxString& name = wxS("FunctionNotAvailablePanel"));

    wxStaticText* GetMessageText() const { return m_messageText; }

private:
    wxStaticText* m_messageText = nullptr;
};
