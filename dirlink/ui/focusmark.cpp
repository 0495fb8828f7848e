/*
 * Has a self-drawn control repainted at each focus change and draws its dotted frame only while it
 * has the focus.
 */
#include "dirlink/ui/focusmark.h"

#include <wx/dc.h>
#include <wx/window.h>

void RepaintOnFocusChange(wxWindow* control)
{
    auto repaint = [control](wxFocusEvent& event)
    {
        control->Refresh(false);
        // Lets the control's other focus handling run too.
        event.Skip();
    };
    control->Bind(wxEVT_SET_FOCUS, repaint);
    control->Bind(wxEVT_KILL_FOCUS, repaint);
}

void DrawFocusMark(wxWindow* control, wxDC& dc, const wxRect& rect, const wxColour& colour)
{
    if (!control->HasFocus())
        return;
    dc.SetPen(wxPen(colour, 1, wxPENSTYLE_DOT));
    dc.SetBrush(*wxTRANSPARENT_BRUSH);
    dc.DrawRectangle(rect);
}
