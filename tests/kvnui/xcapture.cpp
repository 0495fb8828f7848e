/*
 * Copies a window's client area pixel by pixel from the X root window into a wxImage, over a
 * display connection opened and closed for each capture. CaptureWhen repeats that until the
 * caller's check accepts an image.
 */
#include "tests/kvnui/xcapture.h"

#include "tests/support/guitest.h"

#include <wx/window.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace kvntest
{

wxImage CaptureFromServer(wxWindow* window)
{
    if (!window || !window->IsShownOnScreen())
        return wxImage();
    const wxSize size = window->GetClientSize();
    const wxPoint origin = window->ClientToScreen(wxPoint(0, 0));
    if (size.x <= 0 || size.y <= 0)
        return wxImage();
    Display* display = XOpenDisplay(nullptr);
    if (!display)
        return wxImage();
    wxImage image;
    // Root coordinates: anything lying over the window is captured too.
    XImage* shot = XGetImage(display, DefaultRootWindow(display), origin.x, origin.y, size.x, size.y,
                             AllPlanes, ZPixmap);
    if (shot)
    {
        image.Create(size.x, size.y);
        for (int y = 0; y < size.y; ++y)
        {
            for (int x = 0; x < size.x; ++x)
            {
                const unsigned long pixel = XGetPixel(shot, x, y);
                // The shifts fit only 8-bit channels laid out as red, green, blue: 0x336699 gives
                // 0x33, 0x66, 0x99.
                image.SetRGB(x, y, (pixel & shot->red_mask) >> 16, (pixel & shot->green_mask) >> 8,
                             pixel & shot->blue_mask);
            }
        }
        XDestroyImage(shot);
    }
    XCloseDisplay(display);
    return image;
}

wxImage CaptureWhen(wxWindow* window, bool (*check)(const wxImage&, const void*), const void* context,
                    int timeoutMs)
{
    // Refresh only queues the repaint, so early captures may show old contents.
    window->Refresh();
    wxImage shot;
    WaitFor(
        [&]
        {
            shot = CaptureFromServer(window);
            // The check never sees an invalid image.
            return shot.IsOk() && check(shot, context);
        },
        timeoutMs);
    return shot;
}

} // namespace kvntest
