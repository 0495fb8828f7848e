#pragma once

// Single-line entries as tall as their font needs. wx sizes an entry from
// the font it knew when the entry was made and shrinks it as the desktop's
// text grows (a larger text scale), so that the lower parts of g, j, y and
// the underscore are cut. Compiled, as the colour theme, into each
// deliverable that shows windows (kvn_add_theme).

class wxTextCtrl;
class wxWindow;

// The height in pixels the entry needs to show a line of its font whole:
// the font's ascent and descent and the entry's frame.
int EntryHeightForFont(wxTextCtrl* entry);

// Gives every single-line entry of window's tree (window included) at least
// that height; the caller lays the window out afterwards.
void FitEntriesToFont(wxWindow* window);
