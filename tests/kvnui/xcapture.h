#pragma once

// A window's client area as the X server holds it now. The toolkit's screen
// device context answers from a stale copy after the first capture, so the
// panels' colour checks read the server directly.

#include <wx/image.h>

class wxWindow;

namespace kvntest
{

wxImage CaptureFromServer(wxWindow* window);

// Repaints the window and waits until check(capture) holds or the deadline
// passes; returns the last capture.
wxImage CaptureWhen(wxWindow* window, bool (*check)(const wxImage&, const void*), const void* context,
                    int timeoutMs = 3000);

} // namespace kvntest
