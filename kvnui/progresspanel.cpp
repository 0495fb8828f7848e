#include "kvnui/progresspanel.h"

#include <wx/sizer.h>

ProgressPanel::ProgressPanel(wxWindow* parent)
    : wxPanel(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxNO_BORDER, wxS("panel"))
{
    // The toolkit was told at creation, before this class could answer,
    // that the panel takes the focus.
    SetCanFocus(false);
    auto* row = new wxBoxSizer(wxHORIZONTAL);
    m_pStatusText = new wxStaticText(this, wxID_ANY, wxString());
    row->Add(m_pStatusText, wxSizerFlags(0).Expand().Border(wxLEFT | wxRIGHT, 0));
    row->AddSpacer(5);
    m_pProgressBar = new wxGauge(this, wxID_ANY, 100, wxDefaultPosition, wxDefaultSize, wxGA_HORIZONTAL);
    row->Add(m_pProgressBar, wxSizerFlags(1).Expand().Border(wxLEFT | wxRIGHT, 0));
    m_pProgressBar->Pulse();
    m_pStatusText->Hide();
    m_pProgressBar->Hide();
    SetSizer(row);
}

ProgressPanel::~ProgressPanel() = default;
