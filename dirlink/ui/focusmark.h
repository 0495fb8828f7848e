#pragma once

// The focus mark of the suite's self-drawn controls (they draw their own
// face, so the toolkit draws none): a dotted frame in the text's colour, shown
// while the control holds the focus. Compiled, as the colour theme, into each
// deliverable that shows windows (kvn_add_theme).

#include <wx/colour.h>
#include <wx/gdicmn.h>

class wxDC;
class wxWindow;

// Repaints the control whenever it gains or loses the focus.
void RepaintOnFocusChange(wxWindow* control);

// Draws the mark along rect when control holds the focus.
void DrawFocusMark(wxWindow* control, wxDC& dc, const wxRect& rect, const wxColour& colour);
