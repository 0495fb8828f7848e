// The address entry typed into through the display server, as a user types.
// Real key presses go to the focused window of the shared display, so this
// runs in the program that runs alone (see CMakeLists.txt).

#include "kvnui/iptextctrl.h"
#include "tests/support/guitest.h"

#include <gtest/gtest.h>
#include <wx/frame.h>
#include <wx/uiaction.h>

namespace {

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
