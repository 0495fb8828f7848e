#pragma once

// Other processes' windows on the X display, seen from outside: for tests
// that check which window is in front or click into one. A window that goes
// away meanwhile is no error, only an answer of "not there".

#include "platform/toplevelwindow.h"

namespace kvntest
{

// Position of a window among the root window's children: higher is nearer
// the top; -1 when it is not one of them or no display can be opened.
int StackingPosition(kvnplatform::TopLevelWindowId window);

// The window's rectangle on the screen (its inside, without a frame); false
// when the window is gone or no display can be opened.
bool WindowRectangle(kvnplatform::TopLevelWindowId window, int& x, int& y, int& width, int& height);

} // namespace kvntest
