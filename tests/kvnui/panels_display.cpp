// The one-line state windows: banner colours, the loading, notice and alert
// panels' layout. Colours are read from the display, where no other test's
// window may lie over them: this runs in the program that runs alone.

#include "kvnui/bannerwindow.h"
#include "kvnui/bottomalertpanel.h"
#include "kvnui/functionnotavailablepanel.h"
#include "kvnui/loadingpanel.h"
#include "tests/kvnui/xcapture.h"
#include "tests/support/guitest.h"

#include <gtest/gtest.h>
#include <wx/frame.h>
#include <wx/panel.h>
#include <wx/sizer.h>

namespace
{

// Colours are compared as text so that a failed check prints values such as #DFF0D8. The test for
// validity comes first because an invalid colour has no value to format.
std::string Text(const wxColour& colour)
{
    return colour.IsOk() ? colour.GetAsString(wxC2S_HTML_SYNTAX).ToStdString() : "invalid";
}

// Just an exact match counts, so pixels blended with the background at the edges of letters are
// passed over; one pixel in the full colour is enough.
bool HasPixel(const wxImage& image, const wxColour& colour)
{
    for (int y = 0; y < image.GetHeight(); ++y)
        for (int x = 0; x < image.GetWidth(); ++x)
            if (kvntest::PixelAt(image, x, y) == colour)
                return true;
    return false;
}

// Gives each test a fresh frame holding one panel with a vertical sizer. Windows made as children
// of that panel go when the frame is destroyed, so they are not deleted by hand. A test that makes
// a frame of its own has to destroy it itself.
class PanelsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_frame = new wxFrame(nullptr, wxID_ANY, "panels", wxDefaultPosition, wxSize(400, 200));
        m_parent = new wxPanel(m_frame);
        // Unlike the banner colours expected below, so a blank banner showing its parent's colour
        // cannot be confused with a coloured one.
        m_parent->SetBackgroundColour(wxColour(10, 120, 200));
        m_sizer = new wxBoxSizer(wxVERTICAL);
        m_parent->SetSizer(m_sizer);
    }
    void TearDown() override { m_frame->Destroy(); }

    wxFrame* m_frame = nullptr;
    wxPanel* m_parent = nullptr;
    wxBoxSizer* m_sizer = nullptr;
};

const wxColour SuccessBack(0xDF, 0xF0, 0xD8);
const wxColour SuccessText(0x3C, 0x76, 0x3D);
const wxColour ErrorBack(0xF2, 0xDE, 0xDE);
const wxColour ErrorText(0xC0, 0x44, 0x42);

TEST_F(PanelsTest, BannerShowsTheColoursOfItsType)
{
    auto* banner = new BannerWindow(m_parent, wxTOP);
    m_sizer->Add(banner, wxSizerFlags().Expand());
    ASSERT_TRUE(kvntest::ShowAndWait(m_frame));

    const struct
    {
        int type;
        wxColour colours[2]; // background, text
    } cases[] = {
        {BannerWindow::Success, {SuccessBack, SuccessText}},
        {BannerWindow::Error, {ErrorBack, ErrorText}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.type);
        banner->SetType(c.type);
        banner->SetText(wxString(), "Server not found WWWW");
        m_parent->Layout();
        // The display shows the change with its next frame.
        const wxImage shot = kvntest::CaptureWhen(
            banner,
            [](const wxImage& image, const void* expected)
            {
                // The function captures nothing and gets its expected values through a plain
                // pointer; here that is the two-element array of the case, background at 0 and
                // text at 1.
                const auto* colours = static_cast<const wxColour*>(expected);
                return kvntest::PixelAt(image, 1, 1) == colours[0] && HasPixel(image, colours[1]);
            },
            c.colours);
        ASSERT_TRUE(shot.IsOk());
        EXPECT_EQ(Text(c.colours[0]), Text(kvntest::PixelAt(shot, 1, 1)));
        EXPECT_EQ(Text(c.colours[0]),
                  Text(kvntest::PixelAt(shot, shot.GetWidth() - 2, shot.GetHeight() - 2)));
        EXPECT_TRUE(HasPixel(shot, c.colours[1])) << "no pixel in the text colour";
    }

    // A type outside the three changes no colour.
    banner->SetType(5);
    // The loop ended with Error, so that background is what has to remain, although the new number
    // is kept as the type. No change is expected on the display, so there is nothing to wait for
    // and a single capture does.
    EXPECT_EQ(5, banner->GetType());
    kvntest::PumpEvents();
    EXPECT_EQ(Text(ErrorBack), Text(kvntest::PixelAt(kvntest::CaptureFromServer(banner), 1, 1)));

    // Blank: no text, the parent's colour all over.
    banner->SetType(BannerWindow::Blank);
    const wxColour parentColour = m_parent->GetBackgroundColour();
    const wxImage blank = kvntest::CaptureWhen(
        banner,
        [](const wxImage& image, const void* colour)
        {
            // A count of zero over the whole image also rules out leftover text, since a single
            // letter pixel would be counted.
            return kvntest::CountPixelsNot(image, wxRect(image.GetSize()),
                                           *static_cast<const wxColour*>(colour)) == 0;
        },
        &parentColour);
    EXPECT_EQ(0, kvntest::CountPixelsNot(blank, wxRect(blank.GetSize()), m_parent->GetBackgroundColour()));
}

TEST_F(PanelsTest, BlankBannerOnADefaultParentShowsTheParentAsDrawn)
{
    // A parent drawn in the desktop's window colour, with no colour of its
    // own (nor one taken over from its parent); the banner showed an error
    // before it was blanked.
    auto* frame = new wxFrame(nullptr, wxID_ANY, "banner", wxDefaultPosition, wxSize(400, 200));
    auto* parent = new wxPanel(frame);
    // The fixture's panel has a colour of its own, which is why this test builds another. If this
    // one had a colour too, it would repeat the blank case tested above.
    ASSERT_FALSE(parent->UseBgCol());
    auto* column = new wxBoxSizer(wxVERTICAL);
    parent->SetSizer(column);
    auto* banner = new BannerWindow(parent, wxTOP);
    column->Add(banner, wxSizerFlags().Expand());
    column->AddStretchSpacer();
    banner->SetType(BannerWindow::Error);
    banner->SetText(wxString(), "Server not found");
    ASSERT_TRUE(kvntest::ShowAndWait(frame));
    banner->SetType(BannerWindow::Blank);
    parent->Layout();

    const wxRect strip = banner->GetRect();
    // With no height the strip would hold no pixels, and the count of differing ones would be zero
    // whatever was drawn.
    ASSERT_GT(strip.height, 0);
    // The parent is captured rather than the banner, so the strip and its reference are in one
    // image, and the banner's rectangle already uses the parent's coordinates. The reference is
    // taken at half the width in the last row but one, where the stretch spacer leaves the parent
    // bare.
    const wxImage shot = kvntest::CaptureWhen(
        parent,
        [](const wxImage& image, const void* area)
        {
            const auto* rect = static_cast<const wxRect*>(area);
            const wxColour drawn = kvntest::PixelAt(image, image.GetWidth() / 2, image.GetHeight() - 2);
            return kvntest::CountPixelsNot(image, *rect, drawn) == 0;
        },
        &strip);
    ASSERT_TRUE(shot.IsOk());
    const wxColour drawn = kvntest::PixelAt(shot, shot.GetWidth() / 2, shot.GetHeight() - 2);
    EXPECT_EQ(0, kvntest::CountPixelsNot(shot, strip, drawn))
        << "the blank strip differs from its parent's " << Text(drawn) << ": "
        << Text(kvntest::PixelAt(shot, strip.x + 2, strip.y + 2));
    kvntest::DestroyAndWait(frame);
}

TEST_F(PanelsTest, LoadingPanelIgnoresTheStyleGiven)
{
    auto* loading = new LoadingPanel;
    ASSERT_TRUE(loading->Create(m_parent, wxDefaultPosition, wxDefaultSize, wxBORDER_SIMPLE, "LoadingPanel"));
    EXPECT_FALSE(loading->HasFlag(wxBORDER_SIMPLE));
    EXPECT_TRUE(loading->HasFlag(wxTAB_TRAVERSAL));
    EXPECT_EQ("LoadingPanel", loading->GetName());
    ASSERT_NE(nullptr, loading->GetDetailText());
    EXPECT_TRUE(loading->GetDetailText()->GetLabel().empty());

    // "Connecting..." above the name, both centred.
    loading->GetDetailText()->SetLabel("Server one");
    m_sizer->Add(loading, wxSizerFlags(1).Expand());
    ASSERT_TRUE(kvntest::ShowAndWait(m_frame));
    m_parent->Layout();
    loading->Layout();
    wxStaticText* title = nullptr;
    for (wxWindow* child : loading->GetChildren())
        if (child != loading->GetDetailText())
            title = dynamic_cast<wxStaticText*>(child);
    ASSERT_NE(nullptr, title);
    EXPECT_EQ("Connecting...", title->GetLabel());
    const wxRect panel = loading->GetClientRect();
    const wxRect top = title->GetRect();
    const wxRect name = loading->GetDetailText()->GetRect();
    // GetBottom() is the last row inside the rectangle. A title from 80 with height 20 ends at 99,
    // and a name starting at 99 still passes, so the two may share one row.
    EXPECT_LT(top.GetBottom(), name.GetTop() + 1);
    EXPECT_NEAR(panel.GetWidth() / 2, top.x + top.width / 2, 2);
    EXPECT_NEAR(panel.GetWidth() / 2, name.x + name.width / 2, 2);
    // Title and name are centred as one block, so the middle is taken between the top of the first
    // and the bottom of the second. Two pixels are allowed for rounding.
    EXPECT_NEAR(panel.GetHeight() / 2, (top.GetTop() + name.GetBottom()) / 2, 2);
}

TEST_F(PanelsTest, NoticeAndAlertPanelsStartEmpty)
{
    auto* notice = new FunctionNotAvailablePanel(m_parent);
    auto* alert = new BottomAlertPanel(m_parent);
    EXPECT_EQ("FunctionNotAvailablePanel", notice->GetName());
    EXPECT_EQ("BottomAlertPanel", alert->GetName());
    EXPECT_TRUE(notice->HasFlag(wxTAB_TRAVERSAL));
    EXPECT_TRUE(notice->GetMessageText()->GetLabel().empty());
    EXPECT_TRUE(alert->GetAlertText()->GetLabel().empty());

    m_sizer->Add(notice, wxSizerFlags(1).Expand());
    m_sizer->Add(alert, wxSizerFlags().Expand());
    notice->GetMessageText()->SetLabel("Not available");
    // SetLabelText() escapes the ampersand so that it is shown as a character. With SetLabel() it
    // would be taken as a shortcut mark, and GetLabelText() would return the text without it.
    alert->GetAlertText()->SetLabelText("Toner & paper low");
    ASSERT_TRUE(kvntest::ShowAndWait(m_frame));
    m_parent->Layout();
    notice->Layout();
    alert->Layout();

    // The notice is centred both ways; the alert fills its strip's width.
    const wxRect message = notice->GetMessageText()->GetRect();
    EXPECT_NEAR(notice->GetClientSize().x / 2, message.x + message.width / 2, 2);
    EXPECT_NEAR(notice->GetClientSize().y / 2, message.y + message.height / 2, 2);
    EXPECT_EQ(alert->GetClientSize().x, alert->GetAlertText()->GetSize().x);
    EXPECT_EQ("Toner & paper low", alert->GetAlertText()->GetLabelText());
}

} // namespace
