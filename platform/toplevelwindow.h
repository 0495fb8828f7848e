#pragma once

// Top-level windows of a process on the X display, found by exact title
// through the window manager's hints, and brought to the front.
//
// With a window manager the candidates are its client list
// (_NET_CLIENT_LIST); without one they are the mapped or unmapped children of
// the root window (and their children carrying WM_STATE when a manager
// reparents). A window belongs to a process by its _NET_WM_PID.

#include <wx/string.h>

#include <sys/types.h>

#include <vector>

namespace kvnplatform
{

using TopLevelWindowId = unsigned long;

// False when no X display can be opened (DISPLAY unset, or a display
// without X).
bool HaveWindowDisplay();

// The top-level windows of a process, in stacking order (bottom first).
std::vector<TopLevelWindowId> TopLevelWindowsOf(pid_t pid);

// The title of a window (_NET_WM_NAME, else WM_NAME); empty when none.
wxString WindowTitle(TopLevelWindowId window);

// The first top-level window of pid whose title is exactly title; 0 when none.
TopLevelWindowId FindTopLevelWindow(pid_t pid, const wxString& title);

// Shows the window (maps it, de-iconifies it), raises it and asks the window
// manager to activate it. False when the window is gone.
bool BringWindowToFront(TopLevelWindowId window);

// Whether the window is mapped and viewable.
bool IsWindowViewable(TopLevelWindowId window);

// Asks the window to close the way a window manager does (WM_DELETE_WINDOW),
// when it takes part in that protocol. False otherwise.
bool RequestWindowClose(TopLevelWindowId window);

} // namespace kvnplatform
