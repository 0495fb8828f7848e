#pragma once

// The suite's main application as the tray program sees it: a running copy is
// brought forward, else the installed one is started; on exit a running copy
// is asked to close.

#include <wx/string.h>

#include <vector>

// The main application's executable name.
extern const wxChar kMainAppExecutable[];

// The titles of the windows that bring a running copy forward, in the order
// they are looked for (all but the first translated).
std::vector<wxString> MainAppWindowTitles();

// Shows the first window of a running copy that has one of those titles;
// otherwise starts the installed program. False when neither happened; then
// problem (when given) says, for the user, what is missing.
bool OpenMainApplication(wxString* problem = nullptr);

// Asks the user's running copy to close (SIGTERM) and, when it is still there
// after graceMs, ends it. True when no copy runs afterwards or none ran.
bool CloseMainApplication(int graceMs);
