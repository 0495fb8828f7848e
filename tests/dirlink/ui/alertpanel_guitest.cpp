/*
 * Shows an AlertPanel in a small frame and checks its preset message and colour, how a line break
 * in the label changes the text height, and that the static line and icon stay visible once the
 * message is empty.
 */
#include "dirlink/ui/alertpanel.h"

#include "tests/support/guitest.h"

#include <gtest/gtest.h>
#include <wx/frame.h>
#include <wx/statbmp.h>
#include <wx/statline.h>
#include <wx/stattext.h>

namespace
{

TEST(AlertPanelTest, MessageLinesAndWhatStaysVisible)
{
    auto* frame = new wxFrame(nullptr, wxID_ANY, "alert", wxPoint(40, 40), wxSize(460, 120));
    auto* alert = new AlertPanel(frame, 123);
    EXPECT_NE(alert->GetId(), 123) << "the id is not taken";
    EXPECT_EQ(alert->m_message->GetLabel(),
              "Can't connect to the mailbox.\nCheck your network connection and try again.");
    EXPECT_EQ(alert->m_message->GetForegroundColour(), wxColour(99, 33, 0));
    ASSERT_TRUE(kvntest::ShowAndWait(alert));

    const int oneLine = [&]
    {
        alert->m_message->SetLabel("One line");
        return alert->m_message->GetBestSize().y;
    }();
    alert->m_message->SetLabel("First line\nSecond line");
    // With a one-line height of 15, two lines must measure at least 28; a label that ignored the
    // break would stay near 15.
    EXPECT_GE(alert->m_message->GetBestSize().y, 2 * oneLine - 2) << "an explicit break gives two lines";

    alert->m_message->SetLabel("");
    alert->Layout();
    int lines = 0, icons = 0;
    for (wxWindow* child : alert->GetChildren())
    {
        // The condition adds 1 or 0, so the loop counts the shown children by type.
        lines += dynamic_cast<wxStaticLine*>(child) && child->IsShown();
        icons += dynamic_cast<wxStaticBitmap*>(child) && child->IsShown() &&
                 static_cast<wxStaticBitmap*>(child)->GetBitmap().GetSize() == wxSize(16, 16);
    }
    EXPECT_EQ(lines, 1);
    EXPECT_EQ(icons, 1) << "the 16x16 warning icon";
    kvntest::DestroyAndWait(frame);
}

} // namespace
