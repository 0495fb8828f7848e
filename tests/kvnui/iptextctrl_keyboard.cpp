// The address entry typed into through the display server, as a user types.
// Real key presses go to the focused window of the shared display, so this
// runs in the program that runs alone (see CMakeLists.txt).

#include "kvnui/iptextctrl.h"
#include "tests/support/guitest.h"

#include <gtest/gtest.h>
#include <wx/frame.h>
#include <wx/uiaction.h>

namespace
{

TEST(IPTextCtrlKeyboardTest, TypedAddressEndsInTheFields)
{
    auto* frame = new wxFrame(nullptr, wxID_ANY, "typing", wxPoint(40, 40), wxSize(320, 80));
    auto* entry = new IPTextCtrl(frame, wxString(), wxDefaultPosition, wxSize(300, -1));
    ASSERT_TRUE(kvntest::ShowAndWait(frame));
    frame->Raise();
    entry->SetFocus();
    ASSERT_TRUE(kvntest::WaitFor([&] { return wxWindow::FindFocus() == entry; }, 5000));

    wxUIActionSimulator sim;
    // Letters and signs typed among the digits never show.
    sim.Text("192.16a8.1.-20");
    EXPECT_TRUE(kvntest::WaitFor([&] { return entry->GetAddress() == "192.168.1.20"; }, 5000))
        << entry->GetAddress();
    EXPECT_EQ(" 192 . 168 .  1  . 20  ", entry->GetValue());

    sim.Char(WXK_BACK);
    sim.Char(WXK_BACK);
    EXPECT_TRUE(kvntest::WaitFor([&] { return entry->GetAddress() == "192.168.1."; }, 5000))
        << entry->GetAddress();
    frame->Destroy();
}

} // namespace

namespace
{

// The x of a point over text position pos, by the entry's own hit test.
int XOf(IPTextCtrl* entry, long pos)
{
    const int y = entry->GetClientSize().y / 2;
    for (int x = 0; x < entry->GetClientSize().x; ++x)
    {
        long hit = -1;
        entry->HitTest(wxPoint(x, y), &hit);
        if (hit == pos)
            return x;
    }
    return -1;
}

TEST(IPTextCtrlKeyboardTest, DragSelectionStaysInTheDigitsItStartedIn)
{
    auto* frame = new wxFrame(nullptr, wxID_ANY, "drag", wxPoint(40, 40), wxSize(320, 80));
    auto* entry = new IPTextCtrl(frame, "10.123.45.6", wxDefaultPosition, wxSize(300, -1));
    ASSERT_TRUE(kvntest::ShowAndWait(frame));
    frame->Raise();
    const int y = entry->GetClientSize().y / 2;
    const int from = XOf(entry, 7);
    const int inside = XOf(entry, 9);
    const int beyond = XOf(entry, 15);
    ASSERT_TRUE(from >= 0 && inside >= 0 && beyond >= 0);

    wxUIActionSimulator sim;
    sim.MouseMove(entry->ClientToScreen(wxPoint(from, y)));
    kvntest::WaitFor([] { return false; }, 50);
    sim.MouseDown();
    sim.MouseMove(entry->ClientToScreen(wxPoint(inside, y)));
    kvntest::WaitFor([] { return false; }, 50);
    // Past the field's digits the drag goes no further.
    sim.MouseMove(entry->ClientToScreen(wxPoint(beyond, y)));
    kvntest::WaitFor([] { return false; }, 50);
    sim.MouseUp();
    long selFrom = 0;
    long selTo = 0;
    kvntest::WaitFor(
        [&]
        {
            entry->GetSelection(&selFrom, &selTo);
            return selTo > selFrom;
        },
        3000);
    EXPECT_EQ(7, selFrom);
    EXPECT_EQ(9, selTo);
    EXPECT_EQ("10.123.45.6", entry->GetAddress());
    frame->Destroy();
}

} // namespace
