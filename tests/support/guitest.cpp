/*
 * Drives real windows from test code: it pumps the active event loop until a condition holds,
 * answers modal dialogs from a queue, reads pixels back from the display and hands events straight
 * to controls. A modal dialog first reaches the registered hook, which passes it to the innermost
 * live ModalExpectations; that object takes its oldest handler and returns the result to wx.
 * Nested expectation objects share one file-level pointer, so they must end in reverse order of
 * creation. The functions that wait, show or capture make progress through PumpEvents and so need
 * an active event loop.
 */
#include "tests/support/guitest.h"

#include "platform/screencapture.h"

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/dirdlg.h>
#include <wx/evtloop.h>
#include <wx/modalhook.h>
#include <wx/msgdlg.h>
#include <wx/stopwatch.h>
#include <wx/utils.h>
#include <wx/weakref.h>
#include <wx/window.h>

namespace kvntest
{

namespace
{

// The innermost live expectations object, not owned; null while no test expects a dialog.
ModalExpectations* g_current = nullptr;

wxString Utf8Text(const ModalDialogInfo& info)
{
    return info.kind + " \"" + info.title + "\": " + info.message;
}

// The two fixed kinds are what handlers compare against; another dialog gets its class name and
// leaves message empty.
ModalDialogInfo Describe(wxDialog* dialog)
{
    ModalDialogInfo info;
    info.dialog = dialog;
    info.title = dialog->GetTitle();
    if (auto* box = dynamic_cast<wxMessageDialogBase*>(dialog))
    {
        info.kind = "message";
        info.message = box->GetMessage();
        if (!box->GetExtendedMessage().empty())
            info.message += "\n" + box->GetExtendedMessage();
    }
    else if (auto* chooser = dynamic_cast<wxDirDialog*>(dialog))
    {
        info.kind = "dirchooser";
        info.message = chooser->GetMessage();
    }
    else
    {
        info.kind =
            dialog->GetClassInfo() ? wxString(dialog->GetClassInfo()->GetClassName()) : wxString("dialog");
    }
    return info;
}

// Sets the path a folder chooser reports, as if the user had picked it (the
// native chooser only takes it from its own widget on acceptance).
struct DirDialogAccess : wxDirDialog
{
    static void SetChosenPath(wxDirDialog* dialog, const wxString& path)
    {
        // The protected member can be named only through the derived class, yet the resulting
        // pointer has the base's type, so it applies to a plain wxDirDialog without a cast.
        wxString wxDirDialogBase::*member = &DirDialogAccess::m_path;
        dialog->*member = path;
    }
};

} // namespace

class ModalHook : public wxModalDialogHook
{
protected:
    // Called before the dialog shows. A result other than wxID_NONE becomes ShowModal's return
    // value and the dialog never appears.
    int Enter(wxDialog* dialog) override
    {
        const ModalDialogInfo info = Describe(dialog);
        if (g_current)
            return g_current->Answer(dialog, info);
        ADD_FAILURE() << "unexpected modal " << Utf8Text(info).utf8_str().data();
        return wxID_CANCEL;
    }
    void Exit(wxDialog*) override {}
};

void InstallModalHook()
{
    static ModalHook hook;
    static bool installed = false;
    if (!installed)
    {
        hook.Register();
        installed = true;
    }
}

ModalExpectations::ModalExpectations() : m_previous(g_current)
{
    g_current = this;
}

ModalExpectations::~ModalExpectations()
{
    for (auto& watchdog : m_watchdogs)
        watchdog->Stop();
    // Dialogs from here on go to the outer object again. Unanswered expectations are reported, not
    // handed to it.
    g_current = m_previous;
    for (const Expectation& expected : m_expected)
        ADD_FAILURE() << "expected modal dialog never shown: " << expected.description.utf8_str().data();
}

void ModalExpectations::ExpectMessage(const wxString& textPart, int result)
{
    // The captures are copies because the handler runs after this call has returned. A mismatch
    // fails the test but still returns result, so the code under test carries on.
    Expect(
        [textPart, result](wxDialog*, const ModalDialogInfo& info)
        {
            EXPECT_EQ(info.kind, "message") << Utf8Text(info).utf8_str().data();
            EXPECT_NE(info.message.Find(textPart), wxNOT_FOUND)
                << "message box text: " << info.message.utf8_str().data()
                << "\nexpected to contain: " << textPart.utf8_str().data();
            return result;
        },
        "message box containing \"" + textPart + "\"");
}

void ModalExpectations::ExpectDirChooser(const wxString& path)
{
    Expect(
        [path](wxDialog* dialog, const ModalDialogInfo& info)
        {
            auto* chooser = dynamic_cast<wxDirDialog*>(dialog);
            EXPECT_TRUE(chooser) << "expected a folder chooser, got " << Utf8Text(info).utf8_str().data();
            // A dialog of another type is cancelled too, since it has no path to set.
            if (!chooser || path.empty())
                return static_cast<int>(wxID_CANCEL);
            DirDialogAccess::SetChosenPath(chooser, path);
            return static_cast<int>(wxID_OK);
        },
        "folder chooser");
}

void ModalExpectations::Expect(Handler handler, const wxString& description)
{
    m_expected.push_back({description, std::move(handler)});
}

int ModalExpectations::Answer(wxDialog* dialog, const ModalDialogInfo& info)
{
    // Recorded before the queue is checked, so Seen also holds unexpected dialogs. The recorded
    // dialog pointer is valid only while that dialog lives.
    m_seen.push_back(info);
    if (m_expected.empty())
    {
        ADD_FAILURE() << "unexpected modal " << Utf8Text(info).utf8_str().data();
        return wxID_CANCEL;
    }
    // Taken off the queue before it runs, because a handler may itself open a dialog: with A and B
    // queued, a dialog opened inside A's handler is answered by B.
    Expectation expected = std::move(m_expected.front());
    m_expected.pop_front();
    return expected.handler(dialog, info);
}

void ModalExpectations::ExpectShown(std::function<void(wxDialog*)> drive, int timeoutMs,
                                    const wxString& description)
{
    Expect(
        [this, drive, timeoutMs, description](wxDialog* dialog, const ModalDialogInfo&)
        {
            wxWeakRef<wxDialog> ref(dialog);
            auto watchdog = std::make_unique<wxTimer>();
            watchdog->Bind(wxEVT_TIMER,
                           [ref, description](wxTimerEvent&)
                           {
                               // The timer may fire after the dialog has ended or been destroyed;
                               // then it does nothing.
                               if (ref && ref->IsModal())
                               {
                                   ADD_FAILURE() << "dialog still open after its time: "
                                                 << description.utf8_str().data();
                                   ref->EndModal(wxID_CANCEL);
                               }
                           });
            watchdog->StartOnce(timeoutMs);
            // Kept in the object because destroying a wxTimer stops it, and the local pointer ends
            // with this handler.
            m_watchdogs.push_back(std::move(watchdog));
            // Queued now, while the dialog's loop has not started, so that loop delivers it.
            dialog->CallAfter(
                [ref, drive]
                {
                    if (ref)
                        drive(ref);
                });
            return static_cast<int>(wxID_NONE);
        },
        description);
}

void PumpEvents()
{
    wxEventLoopBase* loop = wxEventLoopBase::GetActive();
    // A nested yield is not allowed, so a call from a handler that a pump is running returns at
    // once.
    if (!loop || loop->IsYielding())
        return;
    loop->YieldFor(wxEVT_CATEGORY_ALL);
}

// Events are pumped before the first check, so even a timeout of 0 sees the effect of pending
// ones. The time is read only between rounds, so a slow handler can overrun it. cond runs many
// times and should have no side effects.
bool WaitFor(const std::function<bool()>& cond, int timeoutMs)
{
    wxStopWatch watch;
    for (;;)
    {
        PumpEvents();
        if (cond())
            return true;
        if (watch.Time() >= timeoutMs)
            return cond();
        // Let the display server and timers move on between rounds.
        wxMilliSleep(2);
    }
}

bool ShowAndWait(wxWindow* window, int timeoutMs)
{
    if (!window)
        return false;
    // Not raised: on X11 without a window manager raising a window moves the
    // focus, and windows that close on losing it would close.
    wxWeakRef<wxWindow> ref(window);
    wxWindow* top = wxGetTopLevelParent(window);
    if (top && !top->IsShown())
        top->Show();
    window->Show();
    // A destroyed window ends the wait early, and the final test of ref turns that into false. The
    // width test rules out a window not yet laid out.
    const bool shown =
        WaitFor([&] { return !ref || (ref->IsShownOnScreen() && ref->GetClientSize().x > 0); }, timeoutMs) &&
        ref;
    if (!ref)
        return false;
    window->Refresh();
    window->Update();
    PumpEvents();
    // Tested again because the last pump may have run a handler that destroyed the window.
    return shown && ref;
}

bool DestroyAndWait(wxWindow* window, int timeoutMs)
{
    if (!window)
        return true;
    wxWeakRef<wxWindow> ref(window);
    window->Hide();
    window->Destroy();
    // A top-level window is deleted later, from the event loop; the weak reference clears only
    // then.
    const bool gone = WaitFor([&] { return !ref; }, timeoutMs);
    // Let the display server uncover what lay beneath.
    for (int i = 0; i < 3; ++i)
    {
        PumpEvents();
        wxMilliSleep(5);
    }
    return gone;
}

wxImage CaptureScreen(const wxRect& rect)
{
    // Straight from the display server: what the screen shows now.
    std::vector<uint8_t> rgb;
    if (rect.IsEmpty() || !kvnplatform::CaptureScreenArea(rect.x, rect.y, rect.width, rect.height, rgb))
        return wxImage();
    // The pixels start unset because the copy fills them all: it needs three bytes each, so 10 by
    // 4 takes 120.
    wxImage image(rect.width, rect.height, false);
    std::copy(rgb.begin(), rgb.end(), image.GetData());
    return image;
}

wxImage CaptureWindow(wxWindow* window)
{
    if (!window || !window->IsShownOnScreen())
        return wxImage();
    // Repaint and wait until the window has really painted: the toolkit
    // paints on its next frame, not inside Refresh or Update.
    bool painted = false;
    auto observe = [&painted](wxPaintEvent& event)
    {
        painted = true;
        // Lets the window's own paint handler run after this one; without it the window would not
        // be drawn.
        event.Skip();
    };
    window->Bind(wxEVT_PAINT, observe);
    window->Refresh();
    window->Update();
    const bool ok = WaitFor([&] { return painted; }, 5000);
    // Needed on timeout too, as the handler refers to a local variable. Unbind must get the same
    // object that was bound.
    window->Unbind(wxEVT_PAINT, observe);
    // Let the drawing reach the display server.
    for (int i = 0; i < 3; ++i)
    {
        PumpEvents();
        wxMilliSleep(5);
    }
    if (!ok)
        return wxImage();
    const wxSize size = window->GetClientSize();
    const wxPoint origin = window->ClientToScreen(wxPoint(0, 0));
    return CaptureScreen(wxRect(origin, size));
}

wxColour PixelAt(const wxImage& image, int x, int y)
{
    if (!image.IsOk() || x < 0 || y < 0 || x >= image.GetWidth() || y >= image.GetHeight())
        return wxColour();
    return wxColour(image.GetRed(x, y), image.GetGreen(x, y), image.GetBlue(x, y));
}

int CountPixelsNot(const wxImage& image, const wxRect& rect, const wxColour& colour)
{
    // Not 0, so that AreaHasColour fails on an invalid image.
    if (!image.IsOk())
        return -1;
    const wxRect area = rect.Intersect(wxRect(0, 0, image.GetWidth(), image.GetHeight()));
    int count = 0;
    // GetBottom is the last row inside: y 2 with height 3 gives 4, so rows 2 to 4 are visited. An
    // area outside the image visits none and counts 0.
    for (int y = area.y; y < area.GetBottom() + 1; ++y)
        for (int x = area.x; x < area.GetRight() + 1; ++x)
            if (image.GetRed(x, y) != colour.Red() || image.GetGreen(x, y) != colour.Green() ||
                image.GetBlue(x, y) != colour.Blue())
                ++count;
    return count;
}

bool AreaHasColour(const wxImage& image, const wxRect& rect, const wxColour& colour)
{
    return CountPixelsNot(image, rect, colour) == 0;
}

bool Click(wxWindow* control)
{
    if (!control || !control->IsEnabled() || !control->IsShownOnScreen())
        return false;
    if (auto* box = dynamic_cast<wxCheckBox*>(control))
    {
        // SetValue sends no event, so the state changes first and the event carrying the new value
        // is sent by hand.
        box->SetValue(!box->GetValue());
        wxCommandEvent event(wxEVT_CHECKBOX, box->GetId());
        event.SetEventObject(box);
        event.SetInt(box->GetValue() ? 1 : 0);
        return box->GetEventHandler()->ProcessEvent(event), true;
    }
    if (auto* button = dynamic_cast<wxButton*>(control))
    {
        wxCommandEvent event(wxEVT_BUTTON, button->GetId());
        event.SetEventObject(button);
        // Runs the handler before returning, so a modal dialog it opens must end before Click
        // does.
        button->GetEventHandler()->ProcessEvent(event);
        return true;
    }
    return false;
}

bool SendMouse(wxWindow* window, wxEventType type, const wxPoint& pos)
{
    if (!window)
        return false;
    wxMouseEvent event(type);
    event.SetEventObject(window);
    event.SetId(window->GetId());
    event.m_x = pos.x;
    event.m_y = pos.y;
    // Only a left press reports the button as held; a motion event sent here does not look like a
    // drag.
    if (type == wxEVT_LEFT_DOWN)
        event.m_leftDown = true;
    return window->GetEventHandler()->ProcessEvent(event);
}

// Parent must not be null and is not itself tested. Each child is tried before its own
// descendants, then the next sibling. The label must match exactly, including any mnemonic
// ampersand.
wxButton* ButtonLabelled(wxWindow* parent, const wxString& label)
{
    for (wxWindow* child : parent->GetChildren())
    {
        if (auto* button = dynamic_cast<wxButton*>(child); button && button->GetLabel() == label)
            return button;
        if (wxButton* found = ButtonLabelled(child, label))
            return found;
    }
    return nullptr;
}

} // namespace kvntest
