// The renderer the extension installs paints the selection of data-view
// lists in the theme's colours without a focus frame. The native GTK list
// draws its rows itself and never asks a renderer for its selection, so the
// drawing is checked here directly, on a bitmap.

#include "dirlink/ui/theme.h"
#include "tests/support/guitest.h"
#include "wiauiextension/kvntraits.h"
#include "wiauiextension/overridenrenderer.h"

#include <gtest/gtest.h>

#include <wx/dataview.h>
#include <wx/dcmemory.h>
#include <wx/frame.h>
#include <wx/panel.h>

#include <memory>

namespace
{

// The renderer is given a window with each call and treats those inside a data-view list
// differently. m_inList is a child of the list and m_outside a child of the frame, so the tests
// can ask for both.
class RendererTest : public testing::Test
{
protected:
    void SetUp() override
    {
        m_frame = new wxFrame(nullptr, wxID_ANY, "renderer", wxPoint(120, 120), wxSize(200, 150));
        m_list = new wxDataViewListCtrl(m_frame, wxID_ANY);
        m_inList = new wxPanel(m_list, wxID_ANY);
        m_outside = new wxPanel(m_frame, wxID_ANY);
    }
    // Destroying the frame also deletes the list and both panels, so the plain pointers need no
    // clean-up of their own.
    void TearDown() override { m_frame->Destroy(); }

    // Draws onto a white bitmap and returns it.
    wxImage Draw(const std::function<void(wxDC&)>& draw)
    {
        wxBitmap bitmap(40, 20, 24);
        {
            // The inner block ends the memory DC before the conversion, because a bitmap should
            // not be read while it is still selected into a DC.
            wxMemoryDC dc(bitmap);
            dc.SetBackground(*wxWHITE_BRUSH);
            dc.Clear();
            draw(dc);
        }
        return bitmap.ConvertToImage();
    }

    OverridenRenderer m_renderer;
    wxFrame* m_frame = nullptr;
    wxDataViewListCtrl* m_list = nullptr;
    wxWindow* m_inList = nullptr;
    wxWindow* m_outside = nullptr;
    const wxRect m_rect{0, 0, 40, 20};
};

// With the selected flag, focus alone decides the colour and the current flag changes nothing.
// Without it the fill is plain blue, which also differs from the white the bitmap starts with.
TEST_F(RendererTest, SelectionOfADataViewInTheThemeColours)
{
    const std::shared_ptr<ITheme> theme = GetTheme();
    const struct
    {
        const char* what;
        int flags;
        wxColour colour;
    } cases[] = {
        {"selected in a focused list", wxCONTROL_SELECTED | wxCONTROL_FOCUSED, wxColour("#6CADE5")},
        {"selected, current, focused: no frame", wxCONTROL_SELECTED | wxCONTROL_FOCUSED | wxCONTROL_CURRENT,
         wxColour("#6CADE5")},
        {"selected in an unfocused list", wxCONTROL_SELECTED, wxColour("#D8D8D8")},
        {"selected and current, unfocused", wxCONTROL_SELECTED | wxCONTROL_CURRENT, wxColour("#D8D8D8")},
        {"not selected", 0, wxColour(0, 0, 255)},
        {"focused but not selected", wxCONTROL_FOCUSED | wxCONTROL_CURRENT, wxColour(0, 0, 255)},
    };
    // Checks the theme itself against the same colours first, so a changed theme can be told from
    // a drawing error.
    EXPECT_EQ(wxColour("#6CADE5"), theme->m_selectionFocused);
    EXPECT_EQ(wxColour("#D8D8D8"), theme->m_selectionUnfocused);
    for (const auto& each : cases)
    {
        const wxImage image =
            Draw([&](wxDC& dc) { m_renderer.DrawItemSelectionRect(m_inList, dc, m_rect, each.flags); });
        // Flat: every pixel, the corners and edges included.
        EXPECT_TRUE(kvntest::AreaHasColour(image, m_rect, each.colour))
            << each.what << ": " << kvntest::CountPixelsNot(image, m_rect, each.colour)
            << " pixels differ, corner " << kvntest::PixelAt(image, 0, 0).GetAsString(wxC2S_HTML_SYNTAX);
    }
}

// The second half is the counter-check: the same call draws something for a window outside the
// list, so the white bitmap is not just a call that never draws.
TEST_F(RendererTest, NoFocusFrameInADataViewButElsewhere)
{
    const wxImage inList = Draw([&](wxDC& dc) { m_renderer.DrawFocusRect(m_inList, dc, m_rect, 0); });
    EXPECT_TRUE(kvntest::AreaHasColour(inList, m_rect, *wxWHITE));

    const wxImage outside = Draw([&](wxDC& dc) { m_renderer.DrawFocusRect(m_outside, dc, m_rect, 0); });
    EXPECT_GT(kvntest::CountPixelsNot(outside, m_rect, *wxWHITE), 0);
}

TEST_F(RendererTest, OtherWindowsAreDrawnByThePlatform)
{
    const wxImage image = Draw(
        [&](wxDC& dc)
        { m_renderer.DrawItemSelectionRect(m_outside, dc, m_rect, wxCONTROL_SELECTED | wxCONTROL_FOCUSED); });
    // The look depends on the platform's theme, so one pixel that differs from the flat fill is
    // enough.
    EXPECT_GT(kvntest::CountPixelsNot(image, m_rect, wxColour("#6CADE5")), 0);
}

// The caller owns the renderer it gets from CreateRenderer, hence the unique_ptr.
TEST(Traits, HandWxTheExtensionsRenderer)
{
    KVNTraits traits;
    std::unique_ptr<wxRendererNative> renderer(traits.CreateRenderer());
    EXPECT_NE(nullptr, dynamic_cast<OverridenRenderer*>(renderer.get()));
}

} // namespace
