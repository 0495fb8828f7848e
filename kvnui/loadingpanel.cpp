#include "kvnui/loadingpanel.h"

#include <wx/intl.h>
#include <wx/sizer.h>

LoadingPanel::~LoadingPanel() = default;

bool LoadingPanel::Create(wxWindow* parent, const wxPoint& pos, const wxSize& size, long,
                          const wxString& name)
{
    if (!wxPanel::Create(parent, wxID_ANY, pos, size, wxTAB_TRAVERSAL, name))
        return false;
    // The toolkit was told at creation, before this class could answer,
    // that the panel takes the focus.
    SetCanFocus(false);
    auto* column = new wxBoxSizer(wxVERTICAL);
    column->Add(new wxStaticText(this, wxID_ANY, _("Connecting...")), wxSizerFlags().CenterHorizontal());
    m_detailText = new wxStaticText(this, wxID_ANY, wxString());
    column->Add(m_detailText, wxSizerFlags().CenterHorizontal());
    auto* row = new wxBoxSizer(wxHORIZONTAL);
    row->Add(column, wxSizerFlags(1).CenterVertical());
    SetSizer(row);
    return true;
}
