#pragma once

// The strip of two toggle buttons, "FROM MAILBOX" and "SCAN", above the scan
// panel's pages: pressing one shows its page.

#include "kvnui/kvnuiapi.h"

#include <functional>

#include <wx/panel.h>

class ToggleButton;

class KVNUI_API ScanMailBoxSelectionPanel : public wxPanel
{
public:
    ScanMailBoxSelectionPanel(wxWindow* parent, const wxPoint& pos = wxDefaultPosition,
                              const wxSize& size = wxDefaultSize);

    // true when "SCAN" is pressed, false for "FROM MAILBOX". Set before the
    // first click.
    std::function<void(bool)> m_selectionCallback;

    ToggleButton* GetScanButton() const { return m_pScanButton; }
    ToggleButton* GetMailBoxButton() const { return m_pMailBoxButton; }

    // Both buttons' width for two label widths: the wider plus 30, at least 100.
    static int ButtonWidth(int firstLabelWidth, int secondLabelWidth);

private:
    void OnScanClicked(wxCommandEvent& event);
    void OnMailBoxClicked(wxCommandEvent& event);

    ToggleButton* m_pScanButton = nullptr;
    ToggleButton* m_pMailBoxButton = nullptr;
};
