#pragma once

// A radio button of the scan page's colour modes that knows the server's
// value of the mode it stands for.

#include "kvnui/kvnuiapi.h"

#include <wx/radiobut.h>

class KVNUI_API ColorModeRadioButton : public wxRadioButton
{
public:
    ColorModeRadioButton(wxWindow* parent, wxWindowID id, const wxString& label,
                         const wxPoint& pos = wxDefaultPosition, const wxSize& size = wxDefaultSize,
                         long style = 0);

    const wxString& GetColorMode() const { return m_colorMode; }
    void SetColorMode(const wxString& value) { m_colorMode = value; }

private:
    wxString m_colorMode;
};
