#include "tests/support/xwindows.h"

#include <X11/Xlib.h>

#include <memory>

namespace kvntest
{

namespace
{

int IgnoreXError(Display*, XErrorEvent*)
{
    return 0;
}

// A connection of its own for one question. A window destroyed while it is
// looked at raises an X error, which is expected here: the handler is
// process-wide, so the one before is put back when done.
struct Connection
{
    Connection()
        : display(XOpenDisplay(nullptr)), previous(display ? XSetErrorHandler(IgnoreXError) : nullptr)
    {
    }
    ~Connection()
    {
        if (!display)
            return;
        XSync(display, False);
        XCloseDisplay(display);
        XSetErrorHandler(previous);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    Display* display;
    int (*previous)(Display*, XErrorEvent*);
};

} // namespace

int StackingPosition(kvnplatform::TopLevelWindowId window)
{
    Connection x;
    if (!x.display)
        return -1;
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    int position = -1;
    if (XQueryTree(x.display, DefaultRootWindow(x.display), &root, &parent, &children, &count) && children)
    {
        for (unsigned int i = 0; i < count; ++i)
            if (children[i] == window)
                position = static_cast<int>(i);
        XFree(children);
    }
    return position;
}

bool WindowRectangle(kvnplatform::TopLevelWindowId window, int& x, int& y, int& width, int& height)
{
    Connection c;
    if (!c.display)
        return false;
    XWindowAttributes attributes{};
    Window child = 0;
    if (!XGetWindowAttributes(c.display, window, &attributes) ||
        !XTranslateCoordinates(c.display, window, DefaultRootWindow(c.display), 0, 0, &x, &y, &child))
        return false;
    width = attributes.width;
    height = attributes.height;
    return true;
}

} // namespace kvntest
