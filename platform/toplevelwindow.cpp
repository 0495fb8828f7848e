/*
 * Finds, names and raises windows and asks them to close, by talking to the X server directly.
 * Each public function opens its own connection through OpenDisplay, which also installs
 * IgnoreXError, and DisplayDeleter closes it and puts the earlier handler back on every return
 * path. The searches take their candidates from ClientWindows and keep those whose WindowPid
 * matches; FindTopLevelWindow also compares TitleOf. A window may vanish between two calls, so
 * failed requests count as no data. The two functions that send events sync before they report
 * true.
 */
#include "platform/toplevelwindow.h"

#include "platform/textconv.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <memory>

namespace kvnplatform
{

namespace
{

using ErrorHandler = int (*)(Display*, XErrorEvent*);

// X errors (a window destroyed while we look at it) are expected here. The
// handler is process-wide, so the toolkit's own is put back when done.
int IgnoreXError(Display*, XErrorEvent*)
{
    // Returning is enough: the failed call reports failure or gives no data to its caller, whereas
    // Xlib's default handler would end the process.
    return 0;
}

// One short-lived connection per call: the caller's toolkit keeps its own.
struct DisplayDeleter
{
    ErrorHandler previous = nullptr;
    void operator()(Display* display) const
    {
        // Errors can arrive late, so the queue is flushed and the connection closed while
        // IgnoreXError is still in place; only then does the previous handler return.
        XSync(display, False);
        XCloseDisplay(display);
        XSetErrorHandler(previous);
    }
};
using DisplayPtr = std::unique_ptr<Display, DisplayDeleter>;

DisplayPtr OpenDisplay()
{
    Display* display = XOpenDisplay(nullptr);
    if (!display)
        return DisplayPtr(nullptr, DisplayDeleter{});
    return DisplayPtr(display, DisplayDeleter{XSetErrorHandler(IgnoreXError)});
}

// Reads a property as 32-bit items (CARDINAL or WINDOW lists).
std::vector<unsigned long> ReadLongs(Display* display, Window window, Atom property, Atom type)
{
    std::vector<unsigned long> values;
    Atom actualType = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long remaining = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, window, property, 0, 65536, False, type, &actualType, &format, &count,
                           &remaining, &data) == Success &&
        data)
    {
        if (actualType == type && format == 32)
        {
            // Xlib hands format 32 items over as longs, which take 8 bytes each on 64-bit Linux,
            // so a cast to a 32-bit type would misread them.
            const auto* items = reinterpret_cast<const unsigned long*>(data);
            values.assign(items, items + count);
        }
        XFree(data);
    }
    return values;
}

bool HasProperty(Display* display, Window window, Atom property)
{
    Atom actualType = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long remaining = 0;
    unsigned char* data = nullptr;
    // One 32-bit unit is enough, since only the type matters: for a property that does not exist
    // the call still succeeds and leaves actualType None.
    const bool ok = XGetWindowProperty(display, window, property, 0, 1, False, AnyPropertyType, &actualType,
                                       &format, &count, &remaining, &data) == Success;
    if (data)
        XFree(data);
    return ok && actualType != None;
}

pid_t WindowPid(Display* display, Window window)
{
    const std::vector<unsigned long> pid =
        ReadLongs(display, window, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL);
    // 0 stands for a window that names no process; the callers refuse a pid of 0 or less, so such
    // a window never matches.
    return pid.empty() ? 0 : static_cast<pid_t>(pid[0]);
}

std::vector<Window> Children(Display* display, Window window)
{
    std::vector<Window> children;
    Window root = 0;
    Window parent = 0;
    Window* list = nullptr;
    unsigned int count = 0;
    if (XQueryTree(display, window, &root, &parent, &list, &count) && list)
    {
        children.assign(list, list + count);
        XFree(list);
    }
    return children;
}

// Client windows in stacking order, bottom first.
std::vector<Window> ClientWindows(Display* display)
{
    const Window root = DefaultRootWindow(display);
    const std::vector<unsigned long> clients =
        ReadLongs(display, root, XInternAtom(display, "_NET_CLIENT_LIST_STACKING", False), XA_WINDOW);
    // An empty list is treated like a missing one, so the next source is tried.
    if (!clients.empty())
        return std::vector<Window>(clients.begin(), clients.end());
    const std::vector<unsigned long> unordered =
        ReadLongs(display, root, XInternAtom(display, "_NET_CLIENT_LIST", False), XA_WINDOW);
    if (!unordered.empty())
        return std::vector<Window>(unordered.begin(), unordered.end());

    // No window manager hints: the root's children, and below a frame the
    // child that carries WM_STATE.
    const Atom wmState = XInternAtom(display, "WM_STATE", False);
    std::vector<Window> windows;
    for (Window child : Children(display, root))
    {
        // A frame goes in before its client, so a search from the end meets the client first.
        windows.push_back(child);
        for (Window grandchild : Children(display, child))
            if (HasProperty(display, grandchild, wmState))
                windows.push_back(grandchild);
    }
    return windows;
}

wxString TitleOf(Display* display, Window window)
{
    Atom actualType = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long remaining = 0;
    unsigned char* data = nullptr;
    const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    if (XGetWindowProperty(display, window, XInternAtom(display, "_NET_WM_NAME", False), 0, 65536, False,
                           utf8, &actualType, &format, &count, &remaining, &data) == Success &&
        data)
    {
        wxString title;
        if (actualType == utf8 && format == 8)
            title = FromUtf8(std::string(reinterpret_cast<const char*>(data), count));
        XFree(data);
        // An empty or undecodable title falls through to the older WM_NAME.
        if (!title.empty())
            return title;
    }
    XTextProperty text;
    if (XGetWMName(display, window, &text) && text.value)
    {
        char** list = nullptr;
        int items = 0;
        wxString title;
        // A positive result counts characters that could not be converted and still comes with a
        // list; only negative values are errors.
        if (Xutf8TextPropertyToTextList(display, &text, &list, &items) >= Success && list)
        {
            if (items > 0 && list[0])
                title = FromUtf8(list[0]);
            XFreeStringList(list);
        }
        XFree(text.value);
        return title;
    }
    return wxString();
}

} // namespace

bool HaveWindowDisplay()
{
    return OpenDisplay() != nullptr;
}

std::vector<TopLevelWindowId> TopLevelWindowsOf(pid_t pid)
{
    std::vector<TopLevelWindowId> windows;
    DisplayPtr display = OpenDisplay();
    if (!display || pid <= 0)
        return windows;
    for (Window window : ClientWindows(display.get()))
        if (WindowPid(display.get(), window) == pid)
            windows.push_back(window);
    return windows;
}

wxString WindowTitle(TopLevelWindowId window)
{
    DisplayPtr display = OpenDisplay();
    return display ? TitleOf(display.get(), window) : wxString();
}

TopLevelWindowId FindTopLevelWindow(pid_t pid, const wxString& title)
{
    DisplayPtr display = OpenDisplay();
    if (!display || pid <= 0)
        return 0;
    // Topmost first, as a search of the window list finds them.
    const std::vector<Window> windows = ClientWindows(display.get());
    // If several windows share pid and title, the one latest in the list wins.
    for (auto it = windows.rbegin(); it != windows.rend(); ++it)
    {
        if (WindowPid(display.get(), *it) == pid && TitleOf(display.get(), *it) == title)
            return *it;
    }
    return 0;
}

bool BringWindowToFront(TopLevelWindowId window)
{
    DisplayPtr display = OpenDisplay();
    if (!display || window == 0)
        return false;
    Display* d = display.get();
    XWindowAttributes attributes;
    // The attributes are not used; the request needs a reply, which shows whether the window still
    // exists before anything is sent to it.
    if (!XGetWindowAttributes(d, window, &attributes))
        return false;
    XMapRaised(d, window);
    // With a window manager: ask it to activate (source: a pager, which
    // managers honour without focus-stealing checks).
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = 2;
    event.xclient.data.l[1] = CurrentTime;
    // Sent to the root with these masks, the message reaches the window manager, which selects
    // them there. True means only that the request was sent, not that the window is active.
    XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    XSync(d, False);
    return true;
}

bool IsWindowViewable(TopLevelWindowId window)
{
    DisplayPtr display = OpenDisplay();
    XWindowAttributes attributes;
    // IsViewable also needs every ancestor to be mapped, so a mapped window inside an unmapped
    // frame gives false. The attributes are read only after the call has filled them.
    return display && window != 0 && XGetWindowAttributes(display.get(), window, &attributes) &&
           attributes.map_state == IsViewable;
}

bool RequestWindowClose(TopLevelWindowId window)
{
    DisplayPtr display = OpenDisplay();
    if (!display || window == 0)
        return false;
    Display* d = display.get();
    const Atom deleteWindow = XInternAtom(d, "WM_DELETE_WINDOW", False);
    Atom* protocols = nullptr;
    int count = 0;
    bool supported = false;
    if (XGetWMProtocols(d, window, &protocols, &count) && protocols)
    {
        for (int i = 0; i < count; ++i)
            supported = supported || protocols[i] == deleteWindow;
        XFree(protocols);
    }
    if (!supported)
        return false;
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(deleteWindow);
    event.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the server delivers the event to the client that created the
    // window. That client may still ask its user or refuse, so true does not mean closed.
    XSendEvent(d, window, False, NoEventMask, &event);
    XSync(d, False);
    return true;
}

} // namespace kvnplatform
