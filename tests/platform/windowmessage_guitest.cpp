/*
 * Sends numbered messages to wxWidgets windows and checks the answers, probes memory for being
 * readable and writable, and tries out the helpers that GUI tests rely on. A message number comes
 * from registering a name; a handler bound on the window compares it with the event's number and
 * leaves its answer in the event, which the send returns. The helper tests depend on the event
 * loop running inside WaitFor, and on modal answers being queued before a dialog is shown.
 */
#include "platform/windowmessage.h"

#include "tests/support/guitest.h"

#include <gtest/gtest.h>
#include <wx/dirdlg.h>
#include <wx/frame.h>
#include <wx/msgdlg.h>
#include <wx/panel.h>
#include <wx/timer.h>

#include <sys/mman.h>
#include <unistd.h>

namespace
{

// The range is the one Windows uses for registered messages. Names differing only in case share a
// number, and an empty name gets 0, which lies outside the range.
TEST(WindowMessageTest, RegisteredNumbersAreStableAndInRange)
{
    const unsigned int kova = kvnplatform::RegisterWindowMessage("KOVA_MESSAGE");
    EXPECT_GE(kova, 0xC000u);
    EXPECT_LE(kova, 0xFFFFu);
    EXPECT_EQ(kvnplatform::RegisterWindowMessage("KOVA_MESSAGE"), kova);
    EXPECT_EQ(kvnplatform::RegisterWindowMessage("kova_message"), kova);
    EXPECT_NE(kvnplatform::RegisterWindowMessage("OTHER_MESSAGE"), kova);
    EXPECT_EQ(kvnplatform::RegisterWindowMessage(""), 0u);
}

TEST(WindowMessageTest, SendReachesTheWindowsHandlerAndReturnsItsResult)
{
    wxFrame frame(nullptr, wxID_ANY, "t");
    auto* panel = new wxPanel(&frame);
    const unsigned int msg = kvnplatform::RegisterWindowMessage("TEST_MESSAGE");
    panel->Bind(kvnplatform::EVT_KVN_WINDOW_MESSAGE,
                [msg](kvnplatform::WindowMessageEvent& event)
                {
                    if (event.GetMessage() != msg)
                    {
                        // Skipping marks the event as not handled, so msg + 1 below is answered
                        // with 0 although the panel has a handler.
                        event.Skip();
                        return;
                    }
                    event.SetResult(static_cast<intptr_t>(event.GetWParam()) + event.GetLParam());
                });
    EXPECT_EQ(kvnplatform::SendWindowMessage(panel, msg, 40, 2), 42);
    // Other messages and windows without a handler answer 0.
    EXPECT_EQ(kvnplatform::SendWindowMessage(panel, msg + 1, 40, 2), 0);
    // The frame is the panel's parent, yet a message sent to it does not reach the panel's
    // handler.
    EXPECT_EQ(kvnplatform::SendWindowMessage(&frame, msg, 40, 2), 0);
    EXPECT_EQ(kvnplatform::SendWindowMessage(nullptr, msg, 40, 2), 0);
}

TEST(WindowMessageTest, MemoryCheckTellsUsableBuffersFromUnusableOnes)
{
    const long page = sysconf(_SC_PAGESIZE);
    // Two pages: a writable one followed by an inaccessible one.
    void* map = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(map, MAP_FAILED);
    char* base = static_cast<char*>(map);
    ASSERT_EQ(mprotect(base + page, page, PROT_NONE), 0);
    // The last 16 bytes of the writable page: with pages of 4096 bytes, base + 4080. A length of
    // 16 ends exactly at the border, while the 17th byte is the first inaccessible one.
    char* tail = base + page - 16;
    tail[0] = 'x';

    EXPECT_TRUE(kvnplatform::IsReadWriteMemory(tail, 16));
    // The check must leave the buffer's contents as they were.
    EXPECT_EQ(tail[0], 'x');
    EXPECT_FALSE(kvnplatform::IsReadWriteMemory(tail, 17));
    EXPECT_FALSE(kvnplatform::IsReadWriteMemory(nullptr, 4));
    EXPECT_TRUE(kvnplatform::IsReadWriteMemory(nullptr, 0));
    // With writing taken away, the same 16 bytes that passed before must fail: being readable is
    // not enough.
    ASSERT_EQ(mprotect(base, page, PROT_READ), 0);
    EXPECT_FALSE(kvnplatform::IsReadWriteMemory(tail, 16));
    munmap(map, 2 * page);
}

// The kit itself: waiting with a deadline, modal expectations, pixels.
TEST(GuiTestKitTest, WaitForRunsTimersAndPostedCalls)
{
    wxFrame frame(nullptr, wxID_ANY, "t");
    bool called = false;
    // CallAfter only queues the call; it runs once WaitFor lets the event loop go round.
    frame.CallAfter([&] { called = true; });
    EXPECT_TRUE(kvntest::WaitFor([&] { return called; }));

    wxTimer timer;
    int ticks = 0;
    timer.Bind(wxEVT_TIMER, [&](wxTimerEvent&) { ++ticks; });
    timer.Start(10);
    EXPECT_TRUE(kvntest::WaitFor([&] { return ticks >= 3; }));
    timer.Stop();
    // A condition that never holds must end at the deadline with false rather than hang the test.
    EXPECT_FALSE(kvntest::WaitFor([] { return false; }, 20));
}

TEST(GuiTestKitTest, ExpectationsAnswerBoxesAndChoosersInOrder)
{
    kvntest::ModalExpectations modal;
    // Part of the message is enough to match: the box below says "The disk is full." and more.
    modal.ExpectMessage("disk is full", wxID_NO);
    modal.ExpectDirChooser("/srv/target");
    // An empty path makes the chooser answer as cancelled.
    modal.ExpectDirChooser("");

    wxMessageDialog box(nullptr, "The disk is full.\nTry again?", "Kavenna", wxYES_NO);
    EXPECT_EQ(box.ShowModal(), wxID_NO);
    wxDirDialog chooser(nullptr, "", "");
    EXPECT_EQ(chooser.ShowModal(), wxID_OK);
    EXPECT_EQ(chooser.GetPath(), "/srv/target");
    wxDirDialog second(nullptr, "", "");
    EXPECT_EQ(second.ShowModal(), wxID_CANCEL);
    ASSERT_EQ(modal.Seen().size(), 3u);
    EXPECT_EQ(modal.Seen()[0].title, "Kavenna");
    EXPECT_EQ(modal.Pending(), 0u);
}

TEST(GuiTestKitTest, CaptureShowsWhatThePanelPainted)
{
    wxFrame frame(nullptr, wxID_ANY, "t", wxPoint(40, 40), wxSize(200, 120));
    auto* panel = new wxPanel(&frame, wxID_ANY, wxDefaultPosition, wxSize(120, 60));
    panel->SetBackgroundColour(wxColour(0x12, 0x80, 0xF0));
    ASSERT_TRUE(kvntest::ShowAndWait(panel));
    wxImage shot;
    // Painting may come after the window is shown, so each try takes a new picture; the one that
    // matched stays in shot for the checks below.
    ASSERT_TRUE(kvntest::WaitFor(
        [&]
        {
            shot = kvntest::CaptureWindow(panel);
            return kvntest::PixelAt(shot, 5, 5) == wxColour(0x12, 0x80, 0xF0);
        }));
    EXPECT_EQ(shot.GetSize(), panel->GetClientSize());
    EXPECT_TRUE(kvntest::AreaHasColour(shot, wxRect(shot.GetSize()), wxColour(0x12, 0x80, 0xF0)));
    // A point outside the picture gives an invalid colour.
    EXPECT_FALSE(kvntest::PixelAt(shot, -1, 0).IsOk());
}

} // namespace
