// The selector's toggle buttons as the display shows them: the pressed and
// normal faces and the pointer's border are drawn by the button itself.
// Colours are read from the display: this runs in the program that runs alone.

#include "kvnui/scanmailboxselectionpanel.h"
#include "kvnui/togglebutton.h"
#include "tests/support/guitest.h"

#include <gtest/gtest.h>
#include <wx/frame.h>
#include <wx/sizer.h>

TEST(ToggleButtonDisplayTest, FacesAndPointerBorderArePainted)
{
    const wxColour accent("#3B95F9"), grey("#DDDDDD");
    auto* frame = new wxFrame(nullptr, wxID_ANY, "selector", wxPoint(120, 120), wxSize(420, 90));
    auto* selector = new ScanMailBoxSelectionPanel(frame);
    selector->m_selectionCallback = [](bool) {};
    frame->SetSizer(new wxBoxSizer(wxVERTICAL));
    frame->GetSizer()->Add(selector, wxSizerFlags(0).Expand().Border(wxALL, 20));
    frame->Layout();
    selector->GetScanButton()->SetPressed(true);
    selector->GetMailBoxButton()->SetPressed(false);
    ASSERT_TRUE(kvntest::ShowAndWait(frame));

    ToggleButton* scan = selector->GetScanButton();
    ToggleButton* mailbox = selector->GetMailBoxButton();
    const wxImage scanShot = kvntest::CaptureWindow(scan);
    const wxImage mailboxShot = kvntest::CaptureWindow(mailbox);
    ASSERT_TRUE(scanShot.IsOk());
    ASSERT_TRUE(mailboxShot.IsOk());
    // Corners and edges: the face colour, no border while the pointer is away.
    for (const wxPoint& p :
         {wxPoint(0, 0), wxPoint(3, 3), wxPoint(scanShot.GetWidth() - 1, scanShot.GetHeight() - 1)})
    {
        EXPECT_EQ(kvntest::PixelAt(scanShot, p.x, p.y), accent) << p.x << "," << p.y;
        EXPECT_EQ(kvntest::PixelAt(mailboxShot, p.x, p.y), grey) << p.x << "," << p.y;
    }
    // The label is drawn in the pressed text colour (white) on the accent face.
    EXPECT_GT(kvntest::CountPixelsNot(
                  scanShot, wxRect(10, 5, scanShot.GetWidth() - 20, scanShot.GetHeight() - 10), accent),
              0);

    // The pointer over the grey button draws a one-pixel accent border.
    kvntest::SendMouse(mailbox, wxEVT_ENTER_WINDOW, wxPoint(5, 5));
    kvntest::SendMouse(mailbox, wxEVT_MOTION, wxPoint(5, 5));
    const wxImage hover = kvntest::CaptureWindow(mailbox);
    EXPECT_EQ(kvntest::PixelAt(hover, 0, 0), accent);
    EXPECT_EQ(kvntest::PixelAt(hover, 1, 1), grey);
    // Disabled, the border is gone whatever the pointer does.
    mailbox->Disable();
    const wxImage disabled = kvntest::CaptureWindow(mailbox);
    EXPECT_EQ(kvntest::PixelAt(disabled, 0, 0), grey);
    frame->Destroy();
    kvntest::PumpEvents();
}
