// The mailbox/scan selector: what a click tells the scan panel, the
// buttons' states and their size rule.

#include "kvnui/scanmailboxselectionpanel.h"
#include "kvnui/togglebutton.h"
#include "tests/support/guitest.h"

#include <gtest/gtest.h>

#include <vector>

#include <wx/frame.h>
#include <wx/sizer.h>

TEST(ScanMailBoxSelectionPanelTest, ButtonWidthRule)
{
    const struct
    {
        int first;
        int second;
        int width;
    } cases[] = {{40, 60, 100}, {70, 10, 100}, {71, 0, 101}, {150, 90, 180}, {90, 150, 180}};
    for (const auto& c : cases)
        EXPECT_EQ(ScanMailBoxSelectionPanel::ButtonWidth(c.first, c.second), c.width)
            << c.first << "," << c.second;
}

TEST(ScanMailBoxSelectionPanelTest, ClicksSwitchThePressedButtonAndTellTheHost)
{
    auto* frame = new wxFrame(nullptr, wxID_ANY, wxS("selector"), wxPoint(80, 80), wxSize(400, 80));
    auto* selector = new ScanMailBoxSelectionPanel(frame);
    std::vector<bool> calls;
    selector->m_selectionCallback = [&calls](bool scan) { calls.push_back(scan); };
    selector->GetMailBoxButton()->SetPressed(true);
    selector->GetScanButton()->SetPressed(false);
    frame->Show();
    ASSERT_TRUE(kvntest::ShowAndWait(frame));

    ToggleButton* scan = selector->GetScanButton();
    ToggleButton* mailbox = selector->GetMailBoxButton();
    EXPECT_EQ(scan->GetSize(), mailbox->GetSize());
    EXPECT_GE(scan->GetSize().GetWidth(), 100);
    EXPECT_EQ(scan->GetSize().GetHeight(), 30);
    EXPECT_EQ(scan->GetLabel(), "SCAN");
    EXPECT_EQ(mailbox->GetLabel(), "FROM MAILBOX");

    const wxColour accent("#3B95F9"), grey("#DDDDDD"), black("#000000"), white("#FFFFFF");
    // A press and release inside the button, as the pointer gives them.
    auto click = [](ToggleButton* button)
    {
        kvntest::SendMouse(button, wxEVT_LEFT_DOWN, wxPoint(5, 5));
        kvntest::SendMouse(button, wxEVT_LEFT_UP, wxPoint(5, 5));
    };
    click(scan);
    EXPECT_EQ(calls, std::vector<bool>{true});
    EXPECT_TRUE(scan->IsPressed());
    EXPECT_FALSE(mailbox->IsPressed());
    EXPECT_EQ(scan->GetBackgroundColour(), accent);
    EXPECT_EQ(scan->GetForegroundColour(), white);
    EXPECT_EQ(mailbox->GetBackgroundColour(), grey);
    EXPECT_EQ(mailbox->GetForegroundColour(), black);

    click(mailbox);
    click(mailbox); // the pressed one again: the same page again
    EXPECT_EQ(calls, (std::vector<bool>{true, false, false}));
    EXPECT_TRUE(mailbox->IsPressed());
    EXPECT_FALSE(scan->IsPressed());

    // A release outside the button, or on a disabled one, is no click.
    kvntest::SendMouse(scan, wxEVT_LEFT_DOWN, wxPoint(5, 5));
    kvntest::SendMouse(scan, wxEVT_LEFT_UP, wxPoint(-20, 5));
    scan->Disable();
    click(scan);
    EXPECT_EQ(calls.size(), 3u);
    frame->Destroy();
    kvntest::PumpEvents();
}
