#pragma once

// Checks of a rendered window that a picture shows only to the eye: texts
// drawn in less room than they need, and warnings the toolkit printed.

#include <wx/string.h>

#include <vector>

class wxWindow;

// One line per text that a shown window of the tree draws in less room than
// it needs in its own font: labels and controls narrower than their text,
// list headers and cells narrower than their text.
std::vector<wxString> FindCutTexts(wxWindow* top);

// From now on, counts the warnings and critical messages of the toolkit
// (GTK, GDK, GLib) and prints them as they come.
void CountToolkitWarnings();
int ToolkitWarningCount();
