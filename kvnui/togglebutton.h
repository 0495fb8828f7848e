#pragma once

// The selector's two-state button. Drawn entirely by itself: a native button
// of the toolkit paints its own face and ignores the colours, so the pressed
// look (accent background, white text) and the normal look (grey, black)
// would never show. A click sends wxEVT_BUTTON like a button does.

#include "kvnui/kvnuiapi.h"

#include <wx/control.h>

class KVNUI_API ToggleButton : public wxControl
{
public:
    ToggleButton(wxWindow* parent, wxWindowID id, const wxString& label,
                 const wxPoint& pos = wxDefaultPosition, const wxSize& size = wxDefaultSize, long style = 0);

    // Sets the colours of the state and repaints.
    void SetPressed(bool pressed);
    bool IsPressed() const { return m_pressed; }

    void OnPaint(wxPaintEvent& event);

    bool AcceptsFocusFromKeyboard() const override { return IsEnabled(); }

protected:
    wxSize DoGetBestSize() const override;

private:
    void OnLeftDown(wxMouseEvent& event);
    void OnLeftUp(wxMouseEvent& event);
    void OnMouseMove(wxMouseEvent& event);
    void OnKeyUp(wxKeyEvent& event);
    void SendClick();

    bool m_pressed = false;
    bool m_mouseDown = false;
    bool m_hover = false;
};
