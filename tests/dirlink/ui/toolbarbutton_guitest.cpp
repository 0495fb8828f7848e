/*
 * Checks the painting of the toolbar button by the pixels of a captured window, and its input by
 * simulated mouse events and window messages. Each test gets a fresh frame with a white panel, and
 * Make puts a button at a fixed place on it. A click travels from the button to the panel, whose
 * TryBefore keeps a copy. Expected text positions are computed from the measured text width, since
 * fonts differ between systems.
 */
#include "dirlink/ui/toolbarbutton.h"

#include "dirlink/ui/theme.h"
#include "tests/support/guitest.h"

#include <gtest/gtest.h>
#include <wx/frame.h>
#include <wx/panel.h>
#include <wx/rawbmp.h>
#include <wx/settings.h>

#include <sys/mman.h>
#include <unistd.h>

namespace
{

// A solid square image of one colour.
wxBitmap Square(int size, const wxColour& colour)
{
    wxImage image(size, size);
    image.SetRGB(wxRect(0, 0, size, size), colour.Red(), colour.Green(), colour.Blue());
    return wxBitmap(image);
}

// Records the command events that reach it.
class ParentPanel : public wxPanel
{
public:
    explicit ParentPanel(wxWindow* parent) : wxPanel(parent) {}
    std::vector<wxCommandEvent> clicks;

protected:
    // TryBefore sees an event ahead of the panel's own handlers. The event is copied because it
    // lives only while it is processed, and is then passed on unchanged. The type check has to
    // come first: it makes the cast valid.
    bool TryBefore(wxEvent& event) override
    {
        if (event.GetEventType() == ToolbarButton::GetClickEventType())
            clicks.push_back(static_cast<wxCommandEvent&>(event));
        return wxPanel::TryBefore(event);
    }
};

class ToolbarButtonTest : public testing::Test
{
protected:
    void SetUp() override
    {
        m_frame = new wxFrame(nullptr, wxID_ANY, "buttons", wxPoint(50, 50), wxSize(300, 120));
        m_parent = new ParentPanel(m_frame);
        m_parent->SetBackgroundColour(*wxWHITE);
        m_frame->Show();
    }
    void TearDown() override { kvntest::DestroyAndWait(m_frame); }

    ToolbarButton* Make(const wxSize& size, const wxString& text, const wxBitmap& image,
                        ToolbarButton::ImageAlign align = ToolbarButton::ImageLeft)
    {
        // The panel owns the button and destroys it along with the frame, so tests never delete
        // it.
        auto* button = new ToolbarButton(m_parent, wxID_ANY, wxPoint(10, 10), size);
        button->SetText(text);
        if (image.IsOk())
            button->SetBitmap(image, align);
        return button;
    }

    // Columns that hold a colour other than the background in the middle row.
    static std::pair<int, int> InkColumns(const wxImage& shot, const wxColour& background)
    {
        // A column is searched over its full height and left at the first differing pixel. A
        // picture of plain background gives {-1, -1}.
        int first = -1, last = -1;
        for (int x = 0; x < shot.GetWidth(); ++x)
            for (int y = 0; y < shot.GetHeight(); ++y)
                if (kvntest::PixelAt(shot, x, y) != background)
                {
                    if (first < 0)
                        first = x;
                    last = x;
                    break;
                }
        return {first, last};
    }

    wxFrame* m_frame = nullptr;
    ParentPanel* m_parent = nullptr;
};

TEST_F(ToolbarButtonTest, PaintsImageThenTextCentredOnTheThemeBackground)
{
    const wxColour red(200, 0, 0);
    const wxString text = "Save As...";
    const int textWidth = m_parent->GetTextExtent(text).x;
    // Image, gap and text take 16 + 2 + textWidth, which leaves 13 spare pixels: 13 / 2 = 6 on the
    // left and 7 on the right.
    ToolbarButton* button = Make(wxSize(16 + textWidth + 15, 24), text, Square(16, red));
    ASSERT_TRUE(kvntest::ShowAndWait(button));
    const wxImage shot = kvntest::CaptureWindow(button);
    const wxColour background = GetTheme()->m_buttonBackground;

    // Image from x = 6, vertically centred (rows 4 to 19), then the text from 6 + 16 + 2.
    EXPECT_EQ(kvntest::PixelAt(shot, 6, 4), red);
    // The image's last pixel: 6 + 15 = 21 across and 4 + 15 = 19 down.
    EXPECT_EQ(kvntest::PixelAt(shot, 21, 19), red);
    EXPECT_EQ(kvntest::PixelAt(shot, 5, 12), background);
    EXPECT_EQ(kvntest::PixelAt(shot, 6, 3), background);
    EXPECT_TRUE(kvntest::AreaHasColour(shot, wxRect(22, 0, 2, 24), background)) << "the gap of 2";
    const auto ink = InkColumns(shot, background);
    EXPECT_EQ(ink.first, 6);
    // The last glyph may end a few pixels before its measured width, hence a range of 4.
    EXPECT_GE(ink.second, 24 + textWidth - 4);
    EXPECT_LE(ink.second, 24 + textWidth);
    EXPECT_TRUE(kvntest::AreaHasColour(shot, wxRect(0, 0, 5, 24), background));
}

TEST_F(ToolbarButtonTest, HoverLightensAndSwapsTheImageDisabledUsesItsOwn)
{
    const wxColour normal(200, 0, 0), over(0, 160, 0), disabled(90, 90, 90);
    ToolbarButton* button = Make(wxSize(40, 24), "", Square(16, normal));
    button->SetMouseOverImageBitmap(Square(16, over));
    button->SetDisabledImageBitmap(Square(16, disabled));
    ASSERT_TRUE(kvntest::ShowAndWait(button));
    const std::shared_ptr<ITheme> theme = GetTheme();
    // Image alone: x = (40 - (0 + 2 + 16)) / 2 = 11.
    const wxPoint inImage(15, 12);

    wxImage shot = kvntest::CaptureWindow(button);
    EXPECT_EQ(kvntest::PixelAt(shot, inImage.x, inImage.y), normal);

    kvntest::SendMouse(button, wxEVT_ENTER_WINDOW);
    shot = kvntest::CaptureWindow(button);
    EXPECT_EQ(kvntest::PixelAt(shot, inImage.x, inImage.y), over);
    // (1, 1) lies outside the image, which starts at x = 11 and y = 4, so it shows the background.
    EXPECT_EQ(kvntest::PixelAt(shot, 1, 1), theme->m_buttonHoverBackground);

    kvntest::SendMouse(button, wxEVT_LEAVE_WINDOW);
    shot = kvntest::CaptureWindow(button);
    EXPECT_EQ(kvntest::PixelAt(shot, inImage.x, inImage.y), normal);
    EXPECT_EQ(kvntest::PixelAt(shot, 1, 1), theme->m_buttonBackground);

    EXPECT_TRUE(button->Disable());
    shot = kvntest::CaptureWindow(button);
    EXPECT_EQ(kvntest::PixelAt(shot, inImage.x, inImage.y), disabled);
    EXPECT_FALSE(button->Disable()) << "no change the second time";
    // The pointer left before the button was disabled, so enabling brings back the normal image,
    // not the mouse-over one.
    EXPECT_TRUE(button->Enable(true));
    shot = kvntest::CaptureWindow(button);
    EXPECT_EQ(kvntest::PixelAt(shot, inImage.x, inImage.y), normal);
}

TEST_F(ToolbarButtonTest, HoverWithoutImagesOnlyChangesTheBackgroundWhenFlagsAreOff)
{
    ToolbarButton* button = Make(wxSize(40, 24), "", Square(16, wxColour(200, 0, 0)));
    ASSERT_TRUE(kvntest::ShowAndWait(button));
    // No mouse-over image: while pointed at, nothing is drawn but the background.
    kvntest::SendMouse(button, wxEVT_ENTER_WINDOW);
    wxImage shot = kvntest::CaptureWindow(button);
    EXPECT_TRUE(kvntest::AreaHasColour(shot, wxRect(shot.GetSize()), GetTheme()->m_buttonHoverBackground));
    kvntest::SendMouse(button, wxEVT_LEAVE_WINDOW);

    // All hover flags off: the image stays; the colour still changes.
    button->ShowBorder(false, false, false);
    kvntest::SendMouse(button, wxEVT_ENTER_WINDOW);
    button->Refresh();
    shot = kvntest::CaptureWindow(button);
    EXPECT_EQ(kvntest::PixelAt(shot, 15, 12), wxColour(200, 0, 0));
    EXPECT_EQ(kvntest::PixelAt(shot, 1, 1), GetTheme()->m_buttonHoverBackground);
}

TEST_F(ToolbarButtonTest, DisabledWithoutImageDrawsTextWhereTheImageWas)
{
    const wxString text = "Delete";
    const int textWidth = m_parent->GetTextExtent(text).x;
    ToolbarButton* button = Make(wxSize(16 + textWidth + 15, 24), text, Square(16, wxColour(200, 0, 0)));
    button->Disable();
    ASSERT_TRUE(kvntest::ShowAndWait(button));
    const wxImage shot = kvntest::CaptureWindow(button);
    const auto ink = InkColumns(shot, GetTheme()->m_buttonBackground);
    // Beside an image the text would start at 24 at this width. With no disabled image set it
    // starts at 6, and up to 2 blank columns before the first glyph are allowed.
    EXPECT_GE(ink.first, 6);
    EXPECT_LE(ink.first, 8) << "text starts at the image's place, not centred again";
    EXPECT_LE(ink.second, 6 + textWidth);
    // No red anywhere: the normal image is not drawn while disabled.
    bool anyRed = false;
    for (int x = 0; x < shot.GetWidth(); ++x)
        for (int y = 0; y < shot.GetHeight(); ++y)
            anyRed |= kvntest::PixelAt(shot, x, y) == wxColour(200, 0, 0);
    EXPECT_FALSE(anyRed);
}

TEST_F(ToolbarButtonTest, UnknownAlignmentDrawsImageLeftOfCentre)
{
    const wxString text = "Refresh";
    const int textWidth = m_parent->GetTextExtent(text).x;
    ToolbarButton* button = Make(wxSize(100, 24), text, Square(16, wxColour(200, 0, 0)),
                                 static_cast<ToolbarButton::ImageAlign>(7));
    ASSERT_TRUE(kvntest::ShowAndWait(button));
    const wxImage shot = kvntest::CaptureWindow(button);
    const auto ink = InkColumns(shot, GetTheme()->m_buttonBackground);
    // The image is placed as if the text stood beside it: a text of 42 pixels gives (100 - 60) / 2
    // = 20, and the image covers columns 20 to 35.
    const int x = (100 - (textWidth + 2 + 16)) / 2;
    EXPECT_EQ(ink.first, x);
    EXPECT_EQ(ink.second, x + 15) << "only the image, no text";
}

TEST_F(ToolbarButtonTest, AutoSizeClickTextAndRoleQuery)
{
    auto* button = new ToolbarButton(m_parent, 321);
    button->SetBitmap(Square(16, *wxBLUE), ToolbarButton::ImageLeft);
    // No size was given, so the button takes one from its image: as high as the image and 20
    // columns wider.
    EXPECT_EQ(button->GetSize(), wxSize(36, 16));
    button->SetText("Save  ");
    EXPECT_EQ(button->GetLabel(), "Save  ");

    // The press alone counts as a click; no release is sent. The click also cuts the trailing
    // blanks from the stored text, which SetText had kept.
    kvntest::SendMouse(button, wxEVT_LEFT_DOWN);
    ASSERT_TRUE(kvntest::WaitFor([&] { return !m_parent->clicks.empty(); }));
    EXPECT_EQ(m_parent->clicks[0].GetId(), 321);
    EXPECT_EQ(m_parent->clicks[0].GetString(), "Save");
    EXPECT_EQ(button->GetText(), "Save") << "trimmed in place";

    const unsigned int kova = kvnplatform::RegisterWindowMessage("KOVA_MESSAGE");
    // The first character of the buffer carries its capacity in characters and is overwritten by
    // the answer. "Button" needs 7 with its closing zero, so 7 is enough and 6 fails. Of the two
    // wParam values, 100 is answered and 99 is not.
    const struct
    {
        uintptr_t wParam;
        char16_t capacity;
        intptr_t result;
        bool written;
    } cases[] = {
        {100, 7, 1, true}, {100, 64, 1, true}, {100, 6, 0, false}, {100, 0, 0, false}, {99, 64, 0, false}};
    for (const auto& c : cases)
    {
        char16_t buffer[64] = {};
        buffer[0] = c.capacity;
        // A marker behind the capacity: after a refusal both must still be there, which shows that
        // nothing was written.
        buffer[1] = u'#';
        EXPECT_EQ(kvnplatform::SendWindowMessage(button, kova, c.wParam, reinterpret_cast<intptr_t>(buffer)),
                  c.result)
            << c.capacity;
        // The lengths are given explicitly, since a conversion without one would stop at the zero
        // and leave it out of the comparison.
        EXPECT_EQ(std::u16string(buffer, c.written ? 7 : 2),
                  c.written ? std::u16string(u"Button\0", 7) : std::u16string({c.capacity, u'#'}));
    }
    // A null buffer is refused with 0.
    EXPECT_EQ(kvnplatform::SendWindowMessage(button, kova, 100, 0), 0);

    // A capacity larger than the memory behind it counts as none.
    const long page = sysconf(_SC_PAGESIZE);
    void* map = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(map, MAP_FAILED);
    ASSERT_EQ(mprotect(static_cast<char*>(map) + page, page, PROT_NONE), 0);
    auto* tail = reinterpret_cast<char16_t*>(static_cast<char*>(map) + page - 8 * sizeof(char16_t));
    // The second page is inaccessible, and tail starts 8 characters, or 16 bytes, before it. A
    // claimed capacity of 20 would reach 24 bytes into that page and is refused; 8 ends exactly at
    // the border and is answered.
    tail[0] = 20;
    EXPECT_EQ(kvnplatform::SendWindowMessage(button, kova, 100, reinterpret_cast<intptr_t>(tail)), 0);
    EXPECT_EQ(tail[0], 20);
    tail[0] = 8;
    EXPECT_EQ(kvnplatform::SendWindowMessage(button, kova, 100, reinterpret_cast<intptr_t>(tail)), 1);
    munmap(map, 2 * page);
}

} // namespace
