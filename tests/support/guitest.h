#pragma once

// The GUI test kit: what a test of a window needs under the virtual display.
//
// The GUI test main (kvn_add_test ... GUI) keeps a wx event loop active for
// the whole run and installs one modal dialog hook. Then:
//
//   Waiting. Never sleep; wait on a condition with a deadline while events
//   are processed (paints, timers, CallAfter, idle):
//       ASSERT_TRUE(kvntest::WaitFor([&] { return panel->IsShown(); }));
//       kvntest::PumpEvents();           // process what is pending now
//
//   Modal dialogs. Every modal dialog, message box or folder chooser shown
//   while a test runs is answered by the oldest unanswered expectation; a
//   dialog nobody expected fails the test (with its title and text) and is
//   cancelled. Expectations left unanswered fail the test when the
//   ModalExpectations object ends.
//       kvntest::ModalExpectations modal;
//       modal.ExpectMessage("Can't access", wxID_OK);  // text contains
//       modal.ExpectDirChooser("/tmp/target");         // answers OK with it
//       modal.Expect([](wxDialog* d) { ...; return wxID_CANCEL; });
//       // Let the dialog really run and drive it from inside its loop:
//       modal.ExpectShown([](wxDialog* d) { kvntest::Click(FindChild<wxButton>(d, wxID_OK)); });
//
//   Pixels. CaptureWindow gives the window's client area as it is on the
//   screen (after a repaint has really happened), read from the display
//   server. Every test program shares one virtual display, so a program that
//   reads pixels is added with kvn_add_test(... GUI SERIAL). Check colours
//   against the theme:
//       wxImage shot = kvntest::CaptureWindow(button);
//       EXPECT_EQ(kvntest::PixelAt(shot, 1, 1), theme->m_buttonBackground);
//
//   Input. SendMouse delivers a mouse event to a window as the toolkit would
//   (through its event handlers); use wxUIActionSimulator or xdotool for
//   input that must pass through the display server.

#include <wx/colour.h>
#include <wx/dialog.h>
#include <wx/event.h>
#include <wx/image.h>
#include <wx/string.h>

#include <wx/timer.h>

#include <deque>
#include <memory>
#include <vector>
#include <functional>
#include <ostream>
#include <string>

class wxWindow;

// Colours print as #RRGGBB in test failures.
inline void PrintTo(const wxColour& colour, std::ostream* out)
{
    *out << (colour.IsOk() ? colour.GetAsString(wxC2S_HTML_SYNTAX).utf8_string()
                           : std::string("(no colour)"));
}

namespace kvntest
{

// Processes the events that are pending now (native events, posted events,
// idle handlers). Does nothing while a yield is already running.
void PumpEvents();

// Processes events until cond() is true or timeoutMs have passed; returns the
// last value of cond().
bool WaitFor(const std::function<bool()>& cond, int timeoutMs = 10000);

// Shows and repaints the window and waits until the display shows it
// (mapped and painted). False when it does not show or is destroyed meanwhile.
bool ShowAndWait(wxWindow* window, int timeoutMs = 10000);

// Destroys a top-level window and waits until it is gone from the screen.
bool DestroyAndWait(wxWindow* window, int timeoutMs = 10000);

// The window's client area as the screen shows it, after a repaint has been
// processed. An invalid image when the window is not shown.
wxImage CaptureWindow(wxWindow* window);
// The whole screen area rect (screen coordinates).
wxImage CaptureScreen(const wxRect& rect);

// The colour at (x, y) of an image; an invalid colour outside it.
wxColour PixelAt(const wxImage& image, int x, int y);
// True when every pixel of rect (clipped to the image) has this colour.
bool AreaHasColour(const wxImage& image, const wxRect& rect, const wxColour& colour);
// Count of pixels in rect (clipped) whose colour differs from colour.
int CountPixelsNot(const wxImage& image, const wxRect& rect, const wxColour& colour);

// Clicks a button or toggles a check box as a user would: through the
// control's own event, and only while it is enabled and shown. False (and
// nothing happens) otherwise.
bool Click(wxWindow* control);

// Delivers a mouse event of this type at pos (client coordinates) to the
// window's own event handlers.
bool SendMouse(wxWindow* window, wxEventType type, const wxPoint& pos = wxPoint(1, 1));

// The first descendant of parent (or parent itself) with this id and of type T.
template <class T>
T* FindChild(wxWindow* parent, int id)
{
    return dynamic_cast<T*>(wxWindow::FindWindowById(id, parent));
}

// The first window of type T in the tree below parent (parent included),
// depth first.
template <class T>
T* FindDescendant(wxWindow* parent)
{
    if (auto* found = dynamic_cast<T*>(parent))
        return found;
    for (wxWindow* child : parent->GetChildren())
        if (T* found = FindDescendant<T>(child))
            return found;
    return nullptr;
}

// The direct children of parent of type T, in their order.
template <class T>
std::vector<T*> ChildrenOf(wxWindow* parent)
{
    std::vector<T*> found;
    for (wxWindow* child : parent->GetChildren())
        if (auto* typed = dynamic_cast<T*>(child))
            found.push_back(typed);
    return found;
}

// The first button below parent, at any depth, that shows this label.
wxButton* ButtonLabelled(wxWindow* parent, const wxString& label);

// What a modal dialog showed, for expectations and failure messages.
struct ModalDialogInfo
{
    wxDialog* dialog = nullptr;
    wxString kind; // "message", "dirchooser", or the dialog's class name
    wxString title;
    wxString message; // a message box's text (with its extended text), a chooser's prompt
};

class ModalExpectations
{
public:
    using Handler = std::function<int(wxDialog* dialog, const ModalDialogInfo& info)>;

    ModalExpectations();
    ~ModalExpectations(); // fails the test for each expectation left unanswered

    // A message box whose text contains textPart; answers with result.
    void ExpectMessage(const wxString& textPart, int result);
    // A folder chooser; answers wxID_OK with path chosen, or wxID_CANCEL when
    // path is empty.
    void ExpectDirChooser(const wxString& path);
    // Any modal dialog; the handler's return value is the dialog's result,
    // or wxID_NONE to let the dialog show for real.
    void Expect(Handler handler, const wxString& description = "a modal dialog");
    // A modal dialog that really runs: drive(dialog) is called from inside
    // its event loop and must end it (a button that ends it, EndModal). A
    // dialog still open after timeoutMs fails the test and is cancelled.
    void ExpectShown(std::function<void(wxDialog*)> drive, int timeoutMs = 30000,
                     const wxString& description = "a dialog that runs");

    // Every dialog this object answered, oldest first.
    const std::deque<ModalDialogInfo>& Seen() const { return m_seen; }
    size_t Pending() const { return m_expected.size(); }

private:
    friend class ModalHook;
    struct Expectation
    {
        wxString description;
        Handler handler;
    };
    int Answer(wxDialog* dialog, const ModalDialogInfo& info);

    std::deque<Expectation> m_expected;
    std::vector<std::unique_ptr<wxTimer>> m_watchdogs;
    std::deque<ModalDialogInfo> m_seen;
    ModalExpectations* m_previous = nullptr;
};

// Installs the process's modal hook; called once by the GUI test main.
void InstallModalHook();

} // namespace kvntest
