#pragma once

// The mapping library's fonts: Tahoma at 7, 8 and 10 points, each normal,
// light and bold. Made on the first call (they need a running GUI), kept until
// the library is unloaded. User-interface thread only.

#include <wx/font.h>

// points is 7, 8 or 10 (any other value gives the 8-point font).
const wxFont& GetDirlinkFont(int points, wxFontWeight weight);
