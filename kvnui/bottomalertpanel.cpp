#include "kvnui/bottomalertpanel.h"

#include <wx/sizer.h>

BottomAlertPanel::~BottomAlertPanel() = default;

bool BottomAlertPanel::Create(wxWindow* parent, wxWindowID id, const wxPoint& pos, const wxSize& size,
                              long style, const wxString& name)
{
    if (!wxPanel::Create(parent, id, pos, size, style, name))
        return false;
    // The toolkit was told at creation, before this class could answer,
    // that the panel takes the focus.
    SetCanFocus(false);
    m_alertText = new wxStaticText(this, wxID_ANY, wxString());
    auto* row = new wxBoxSizer(wxHORIZONTAL);
    row->Add(m_alertText, wxSizerFlags(1).Expand());
    SetSizerAndFit(row);
    return true;
}
