/*
 * Copies a rectangle of the default screen's root window into packed RGB bytes. The rectangle is
 * clipped to the screen and fetched as one image. MaskShape then turns that image's colour masks
 * into shifts and widths, which Channel uses to scale each pixel's fields to 0..255, whatever the
 * pixel layout.
 */
#include "platform/screencapture.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>

namespace kvnplatform
{

namespace
{

// The position of the lowest set bit, and the width of the mask.
void MaskShape(unsigned long mask, int& shift, int& bits)
{
    // Mask 0xF800 gives shift 11 and bits 5; an empty mask must return early, as the first loop
    // would never end on it.
    shift = 0;
    bits = 0;
    if (!mask)
        return;
    while (!(mask & 1))
    {
        mask >>= 1;
        ++shift;
    }
    while (mask & 1)
    {
        mask >>= 1;
        ++bits;
    }
}

uint8_t Channel(unsigned long pixel, int shift, int bits)
{
    // An empty mask has no maximum to divide by. With 5 bits, 16 becomes 16 * 255 / 31 = 131.
    if (bits == 0)
        return 0;
    const unsigned long value = (pixel >> shift) & ((1ul << bits) - 1);
    return static_cast<uint8_t>(value * 255 / ((1ul << bits) - 1));
}

} // namespace

bool CaptureScreenArea(int x, int y, int width, int height, std::vector<uint8_t>& rgb)
{
    if (width <= 0 || height <= 0)
        return false;
    Display* display = XOpenDisplay(nullptr);
    if (!display)
        return false;
    // Zeroed up front, so pixels not copied below stay black.
    rgb.assign(static_cast<size_t>(width) * height * 3, 0);
    const int screen = DefaultScreen(display);
    const Window root = RootWindow(display, screen);
    const int screenWidth = DisplayWidth(display, screen);
    const int screenHeight = DisplayHeight(display, screen);

    // Only the part on the screen can be read.
    const int left = std::max(x, 0);
    const int top = std::max(y, 0);
    const int right = std::min(x + width, screenWidth);
    const int bottom = std::min(y + height, screenHeight);
    bool ok = true;
    // An area wholly off the screen skips the fetch and still succeeds.
    if (right > left && bottom > top)
    {
        XImage* image = XGetImage(display, root, left, top, right - left, bottom - top, AllPlanes, ZPixmap);
        if (image)
        {
            int rs, rb, gs, gb, bs, bb;
            MaskShape(image->red_mask, rs, rb);
            MaskShape(image->green_mask, gs, gb);
            MaskShape(image->blue_mask, bs, bb);
            for (int row = top; row < bottom; ++row)
                for (int column = left; column < right; ++column)
                {
                    const unsigned long pixel = XGetPixel(image, column - left, row - top);
                    // Offsets count from the requested corner, not the clipped one: with y = -10,
                    // screen row 0 lands in buffer row 10.
                    uint8_t* out = &rgb[(static_cast<size_t>(row - y) * width + (column - x)) * 3];
                    out[0] = Channel(pixel, rs, rb);
                    out[1] = Channel(pixel, gs, gb);
                    out[2] = Channel(pixel, bs, bb);
                }
            XDestroyImage(image);
        }
        else
        {
            ok = false;
        }
    }
    XCloseDisplay(display);
    return ok;
}

} // namespace kvnplatform
