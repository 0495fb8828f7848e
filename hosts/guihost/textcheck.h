#pragma once

// Checks of a rendered window that a picture shows only to the eye: texts
// drawn in less room than they need, and warnings the toolkit printed.

#include <wx/gdicmn.h>
#include <wx/string.h>

#include <functional>
#include <vector>

class wxImage;
class wxWindow;

// One line per text that a shown window of the tree draws in less room than
// it needs in its own font: labels and controls narrower than their text,
// list headers and cells narrower than their text.
std::vector<wxString> FindCutTexts(wxWindow* top);

// One line per text that a shown window of the tree draws in a colour that
// does not read on the ground behind it, judged on picture, the screen from
// origin on: static texts, check box and radio button labels, entries and
// fields with a text, and the cells of lists. A text reads where enough of its pixels stand out from
// the ground as ink does (light on white, as a dark theme's text on the
// suite's ground, does not).
std::vector<wxString> FindUnreadableTexts(wxWindow* top, const wxImage& picture, const wxPoint& origin);

// One line per Tab stop of the window that shows no sign of holding the
// focus: its area on the screen looks the same while it holds the focus as
// once the focus moved on. The focus goes once round every stop, as Tab
// takes it, from the window holding it (or the first stop); settle() lets
// the toolkit paint. The focus is left where it ends.
std::vector<wxString> FindUnmarkedFocusStops(wxWindow* top, const std::function<void()>& settle);

// From now on, counts the warnings and critical messages of the toolkit
// (GTK, GDK, GLib) and prints them as they come.
void CountToolkitWarnings();
int ToolkitWarningCount();
