#pragma once

// Reading what the screen shows in an area, straight from the display server
// over a connection of its own (so that no toolkit state is touched while a
// window is being set up). For windows that compose themselves with what lies
// behind them.

#include <cstdint>
#include <vector>

namespace kvnplatform
{

// Fills rgb with width * height pixels (red, green, blue; rows top down) of
// the screen area at (x, y); parts off the screen are black. False when no
// display can be reached or the area is empty.
bool CaptureScreenArea(int x, int y, int width, int height, std::vector<uint8_t>& rgb);

} // namespace kvnplatform
