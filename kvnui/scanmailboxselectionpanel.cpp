/*
 * Builds a strip of two equally wide toggle buttons between two lines and tells its owner which
 * one was clicked. The constructor neither presses a button nor runs the callback, so the first
 * choice is up to the owner.
 */
#include "kvnui/scanmailboxselectionpanel.h"

#include "kvnui/togglebutton.h"

#include <algorithm>

#include <wx/dcclient.h>
#include <wx/sizer.h>
#include <wx/statline.h>

ScanMailBoxSelectionPanel::ScanMailBoxSelectionPanel(wxWindow* parent, const wxPoint& pos, const wxSize& size)
    : wxPanel(parent, wxID_ANY, pos, size, wxTAB_TRAVERSAL | wxNO_BORDER)
{
    const wxString mailboxLabel = _("FROM MAILBOX");
    const wxString scanLabel = _("SCAN");
    // Translated labels vary in length, so both are measured in the panel's own font before the
    // buttons are made.
    wxClientDC dc(this);
    dc.SetFont(GetFont());
    const wxSize buttonSize(
        ButtonWidth(dc.GetTextExtent(mailboxLabel).GetWidth(), dc.GetTextExtent(scanLabel).GetWidth()), 30);

    auto* sizer = new wxBoxSizer(wxHORIZONTAL);
    sizer->Add(new wxStaticLine(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxLI_HORIZONTAL),
               wxSizerFlags(1).CenterVertical().Border(wxALL, 0));
    m_pMailBoxButton = new ToggleButton(this, wxID_ANY, mailboxLabel, wxDefaultPosition, buttonSize, 0);
    sizer->Add(m_pMailBoxButton, wxSizerFlags(0).Center().Border(wxALL, 0));
    m_pScanButton = new ToggleButton(this, wxID_ANY, scanLabel, wxDefaultPosition, buttonSize, 0);
    sizer->Add(m_pScanButton, wxSizerFlags(0).Center().Border(wxALL, 0));
    sizer->Add(new wxStaticLine(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxLI_HORIZONTAL),
               wxSizerFlags(1).CenterVertical().Border(wxALL, 0));
    SetSizer(sizer);

    m_pMailBoxButton->Bind(wxEVT_BUTTON, &ScanMailBoxSelectionPanel::OnMailBoxClicked, this);
    m_pScanButton->Bind(wxEVT_BUTTON, &ScanMailBoxSelectionPanel::OnScanClicked, this);
}

int ScanMailBoxSelectionPanel::ButtonWidth(int firstLabelWidth, int secondLabelWidth)
{
    // Labels 60 and 40 wide give 90, raised to 100; labels 120 and 40 wide give 150.
    return std::max(std::max(firstLabelWidth, secondLabelWidth) + 30, 100);
}

void ScanMailBoxSelectionPanel::OnScanClicked(wxCommandEvent&)
{
    // The buttons do not release each other, so each handler sets both, and does so before the
    // callback, which then finds the strip in its new state.
    m_pScanButton->SetPressed(true);
    m_pMailBoxButton->SetPressed(false);
    if (m_selectionCallback)
        m_selectionCallback(true);
}

void ScanMailBoxSelectionPanel::OnMailBoxClicked(wxCommandEvent&)
{
    m_pScanButton->SetPressed(false);
    m_pMailBoxButton->SetPressed(true);
    if (m_selectionCallback)
        m_selectionCallback(false);
}
