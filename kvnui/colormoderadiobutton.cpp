/*
 * Passes its arguments straight to wxRadioButton; the mode text stays empty until SetColorMode.
 */
#include "kvnui/colormoderadiobutton.h"

ColorModeRadioButton::ColorModeRadioButton(wxWindow* parent, wxWindowID id, const wxString& label,
                                           const wxPoint& pos, const wxSize& size, long style)
    : wxRadioButton(parent, id, label, pos, size, style)
{
}
