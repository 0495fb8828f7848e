#include "kvnui/functionnotavailablepanel.h"

#include <wx/sizer.h>

FunctionNotAvailablePanel::~FunctionNotAvailablePanel() = default;

bool FunctionNotAvailablePanel::Create(wxWindow* parent, wxWindowID id, const wxPoint& pos,
                                       const wxSize& size, long style, const wxString& name)
{
    if (!wxPanel::Create(parent, id, pos, size, style, name))
        return false;
    // The toolkit was told at creation, before this class could answer,
    // that the panel takes the focus.
    SetCanFocus(false);
    m_messageText = new wxStaticText(this, wxID_ANY, wxString());
    auto* column = new wxBoxSizer(wxVERTICAL);
    column->Add(m_messageText, wxSizerFlags().CenterHorizontal());
    auto* row = new wxBoxSizer(wxHORIZONTAL);
    row->Add(column, wxSizerFlags(1).CenterVertical());
    SetSizer(row);
    return true;
}
