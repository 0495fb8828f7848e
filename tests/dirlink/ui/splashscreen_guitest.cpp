/*
 * Checks the wrapping of the About text, the bitmap made from it and the window that scrolls that
 * bitmap. The text tests need only a memory DC for measuring. Window tests, except the one with a
 * parent, go through OpenSplash, which keeps a weak reference next to the plain pointer: closing
 * destroys the window later, while events run, so the weak reference tells whether the pointer may
 * still be used. Scrolling is driven by timer events made by hand, so no test waits for the real
 * intervals.
 */
#include "dirlink/ui/splashscreen.h"

#include "dirlink/ui/theme.h"
#include "dirlink/ui/uiimages.h"
#include "tests/support/guitest.h"

#include <gtest/gtest.h>
#include <wx/dcmemory.h>
#include <wx/display.h>

namespace
{

wxBitmap Background()
{
    return wxBitmap(LoadDirlinkUIImage("about_background_png"));
}

wxArrayString Lines(int count)
{
    wxArrayString lines;
    for (int i = 0; i < count; ++i)
        lines.push_back(wxString::Format("Line %d of the text", i + 1));
    return lines;
}

// A memory DC in the About text's font, for measuring.
struct AboutDC
{
    // Declared before the DC that uses it: members are built in this order and destroyed in
    // reverse, so the bitmap outlives the DC. Its size does not matter for measuring.
    wxBitmap bitmap{10, 10};
    wxMemoryDC dc{bitmap};
    AboutDC() { dc.SetFont(AboutFont(8)); }
};

// Opens a splash screen and closes it at the end of the test.
struct OpenSplash
{
    // Not owned: the toolkit destroys the window after Close, and from then on this pointer
    // dangles. Test ref first once events have run.
    KVNSplashScreen* window;
    wxWeakRef<wxWindow> ref;
    explicit OpenSplash(const wxArrayString& lines, wxColour colour = wxColour("#4A4A4B"))
        : window(new KVNSplashScreen(nullptr, Background(), lines, wxPoint(251, 370), colour)), ref(window)
    {
    }
    ~OpenSplash()
    {
        // A test may already have closed the window, and then the pointer must not be touched. The
        // wait lets the pending destruction finish, so the next test starts without this window.
        if (ref)
            window->Close();
        kvntest::WaitFor([&] { return !ref; });
    }
    void Tick()
    {
        // The event is handled before Tick returns, so one call is one scroll step, without
        // waiting for the timer.
        wxTimerEvent event(window->GetTimer());
        window->GetEventHandler()->ProcessEvent(event);
    }
};

TEST(AboutTextTest, WrapsAtBlanksAndBreaksOverlongWords)
{
    AboutDC m;
    wxArrayString lines;
    WrapTextToWidth(m.dc, 300, "", lines);
    EXPECT_TRUE(lines.empty());

    const wxString paragraph =
        "Warning: this program is protected by copyright law and international treaties.   "
        "Unauthorized reproduction or distribution of this program may result in penalties.";
    WrapTextToWidth(m.dc, 300, paragraph, lines);
    ASSERT_GE(lines.size(), 2u);
    wxString joined;
    for (const wxString& line : lines)
    {
        EXPECT_TRUE(line.EndsWith(" ")) << "each word is followed by a blank: [" << line << "]";
        EXPECT_LE(m.dc.GetTextExtent(wxString(line).Trim()).x, 300) << line;
        joined += line;
    }
    wxString words = paragraph;
    // The paragraph holds three blanks in a row: one pass leaves two, the next leaves one, and the
    // third finds nothing and ends the loop. Wrapping is expected to collapse them the same way.
    while (words.Replace("  ", " "))
    {
    }
    EXPECT_EQ(joined.Trim(), words);

    const wxString longWord(wxUniChar('W'), 120);
    // The array still holds the paragraph's lines. That lines[0] starts with the new text shows
    // that the call replaces the contents instead of adding to them.
    WrapTextToWidth(m.dc, 300, "short " + longWord, lines);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_TRUE(lines[0].StartsWith("short W")) << "the word fills the current line first";
    wxString rebuilt;
    for (const wxString& line : lines)
    {
        EXPECT_LE(m.dc.GetTextExtent(line).x, 300) << line;
        rebuilt += line;
    }
    // A break inside a word adds and drops no character, so the pieces joined without a separator
    // give the text back.
    EXPECT_EQ(rebuilt.Trim(), "short " + longWord);
}

TEST(AboutTextTest, LinesOfTheAboutText)
{
    AboutDC m;
    const wxArrayString lines = BuildAboutLines(m.dc);
    // Has to stop the test on failure: the size is unsigned, and with too few lines the
    // subtractions below would wrap round to huge indexes.
    ASSERT_GT(lines.size(), 60u);
    EXPECT_EQ(lines[0], "Version: 6.7.0.15");
    EXPECT_TRUE(lines[1].StartsWith(wxString::FromUTF8("Copyright \xc2\xa9 2026 Zellcor"))) << lines[1];
    EXPECT_TRUE(lines[1].EndsWith("All rights reserved.")) << lines[1];
    EXPECT_EQ(lines[2], "");
    EXPECT_EQ(lines[3], "");
    for (size_t i = lines.size() - 11; i < lines.size(); ++i)
        EXPECT_EQ(lines[i], "") << i;
    // Eleven empty lines close the text, so this is the last one with words: of 80 lines, index
    // 68, while 69 to 79 are empty.
    const wxString lastReference = lines[lines.size() - 12];
    EXPECT_EQ(lastReference.Freq(';'), 2) << lastReference;
    for (const wxString& line : lines)
        EXPECT_LE(m.dc.GetTextExtent(wxString(line).Trim()).x, 300) << line;
}

TEST(AboutTextTest, TextBitmapIsTheColourWithGlyphsInAlpha)
{
    const wxFont font = AboutFont(8);
    wxArrayString lines;
    lines.push_back("Version: 6.7.0.15");
    lines.push_back("");
    lines.push_back("A longer line of the text");
    AboutDC m;
    int width = 0, height = 0;
    for (const wxString& line : lines)
    {
        // A line adds its height less one pixel: three lines of 14 make 3 * 13 = 39. An empty line
        // takes the height of an "i" and leaves the width alone.
        const wxSize extent = m.dc.GetTextExtent(line.empty() ? wxString("i") : line);
        width = std::max(width, line.empty() ? 0 : extent.x);
        height += extent.y - 1;
    }
    // A dark colour renders black on white internally, a light one white on
    // black; the visible result is the same.
    const wxColour dark("#4A4A4B"), light("#E0E0F0");
    const wxImage darkImage = CreateTextBitmap(font, lines, dark).ConvertToImage();
    const wxImage lightImage = CreateTextBitmap(font, lines, light).ConvertToImage();
    for (const wxImage* image : {&darkImage, &lightImage})
    {
        ASSERT_TRUE(image->IsOk());
        ASSERT_TRUE(image->HasAlpha());
        EXPECT_EQ(image->GetSize(), wxSize(width, height));
    }
    int darkInk = 0, lightInk = 0, differing = 0;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
        {
            // The colour is the same at every pixel, even where nothing is visible; the shape of
            // the letters is in the alpha values alone.
            EXPECT_EQ(kvntest::PixelAt(darkImage, x, y), dark);
            EXPECT_EQ(kvntest::PixelAt(lightImage, x, y), light);
            darkInk += darkImage.GetAlpha(x, y) > 127;
            lightInk += lightImage.GetAlpha(x, y) > 127;
            // The two renderings may differ a little at smoothed edges: a pixel counts only from a
            // gap of 65, and 200 ink pixels allow up to 24 such pixels (200 / 10 + 5 = 25,
            // exclusive).
            differing += std::abs(darkImage.GetAlpha(x, y) - lightImage.GetAlpha(x, y)) > 64;
        }
    EXPECT_GT(darkInk, 50);
    EXPECT_LT(differing, darkInk / 10 + 5);
    EXPECT_NEAR(darkInk, lightInk, darkInk / 10 + 5);
    EXPECT_FALSE(CreateTextBitmap(font, wxArrayString(), dark).IsOk());
}

TEST(SplashScreenTest, GeometryAndFirstFrame)
{
    OpenSplash splash(Lines(30));
    KVNSplashScreen* w = splash.window;
    ASSERT_TRUE(kvntest::ShowAndWait(w));
    const wxRect display = wxDisplay(0u).GetGeometry();
    EXPECT_EQ(w->GetSize(), wxSize(500, 327));
    EXPECT_EQ(w->GetPosition(), wxPoint((display.width - 500) / 2, (display.height - 327) / 2));
    EXPECT_EQ(w->GetName(), "KVNSplashScreen");

    const wxRect text = w->GetTextWindow();
    EXPECT_EQ(text.height, 120) << "ten lines of 12 pixels";
    EXPECT_EQ(text.y, 327 - 120 - 26) << "the block ends 26 pixels above the bottom";
    EXPECT_EQ(text.width, w->GetTextImage().GetWidth());
    // Centred on x = 251, the point OpenSplash passes, but not left of 26: a width of 200 gives
    // 151, while a width of 460 would give 21 and is moved to 26.
    EXPECT_EQ(text.x, std::max(26, 251 - text.width / 2));
    EXPECT_TRUE(w->GetTimer().IsRunning());
    EXPECT_TRUE(w->GetTimer().IsOneShot());
    EXPECT_EQ(w->GetTimer().GetInterval(), 5000);
    EXPECT_EQ(w->GetScrollOffset(), 0);

    // On the screen: the grey text area, text pixels inside the text window only.
    const wxImage shot = kvntest::CaptureWindow(w);
    ASSERT_TRUE(shot.IsOk());
    const wxColour grey(234, 232, 232);
    EXPECT_EQ(kvntest::PixelAt(shot, 250, 140), grey);
    EXPECT_GT(kvntest::CountPixelsNot(shot, text, grey), 50);
    // With y = 181 and 120 rows the text ends at row 300, so this strip covers rows 302 to 321
    // below it.
    EXPECT_EQ(kvntest::CountPixelsNot(shot, wxRect(30, text.GetBottom() + 2, 440, 20), grey), 0);
    // The partly transparent edges were blended with the (black) screen.
    EXPECT_LT(kvntest::PixelAt(shot, 0, 200).Red(), 234);
}

TEST(SplashScreenTest, FewLinesGiveTwelvePixelsEach)
{
    OpenSplash splash(Lines(4));
    EXPECT_EQ(splash.window->GetTextWindow().height, 48);
}

TEST(SplashScreenTest, TimerScrollsWrapsAndShowsTailThenHead)
{
    OpenSplash splash(Lines(30));
    KVNSplashScreen* w = splash.window;
    const wxRect text = w->GetTextWindow();
    const int imageHeight = w->GetTextImage().GetHeight();
    const wxImage atStart = w->GetFrameImage().ConvertToImage();

    splash.Tick();
    EXPECT_EQ(w->GetScrollOffset(), 1);
    EXPECT_FALSE(w->GetTimer().IsOneShot());
    EXPECT_EQ(w->GetTimer().GetInterval(), 80);

    // Up to 10 rows before the end: the tail, then the head right below it.
    while (w->GetScrollOffset() < imageHeight - 10)
        splash.Tick();
    // At offset height - 10 the window's top ten rows show the image's last ten, and image row 0
    // stands at window row 10. Twenty rows from there must equal the top twenty of the start
    // picture.
    const wxImage wrapped = w->GetFrameImage().ConvertToImage();
    for (int row = 0; row < 20; ++row)
        for (int x = text.x; x < text.GetRight(); ++x)
            ASSERT_EQ(kvntest::PixelAt(wrapped, x, text.y + 10 + row),
                      kvntest::PixelAt(atStart, x, text.y + row))
                << "row " << row << " x " << x;

    for (int i = 0; i < 9; ++i)
        splash.Tick();
    // Nine ticks lead from height - 10 to height - 1, the last offset in use; the tenth wraps to 0
    // instead of reaching the height.
    EXPECT_EQ(w->GetScrollOffset(), imageHeight - 1);
    splash.Tick();
    EXPECT_EQ(w->GetScrollOffset(), 0) << "back to the top at the image's height";
    const wxImage again = w->GetFrameImage().ConvertToImage();
    int differing = 0;
    for (int y = text.y; y <= text.GetBottom(); ++y)
        for (int x = text.x; x <= text.GetRight(); ++x)
            differing += kvntest::PixelAt(again, x, y) != kvntest::PixelAt(atStart, x, y);
    EXPECT_EQ(differing, 0) << "the text stands as it started";
}

TEST(SplashScreenTest, TextImageShorterThanItsWindowIsNeverReadPast)
{
    // One short line: the text window (12 rows) may be taller than the image.
    wxArrayString one;
    one.push_back("x");
    OpenSplash splash(one);
    const int imageHeight = splash.window->GetTextImage().GetHeight();
    // Enough ticks for two full rounds and two more, so the wrap itself is passed more than once.
    for (int i = 0; i < 2 * imageHeight + 2; ++i)
        splash.Tick(); // a piece past the image would fail a toolkit check
    EXPECT_LT(splash.window->GetScrollOffset(), imageHeight);
}

TEST(SplashScreenTest, ClosesOnClickKeyOrSwitchingAwayAndOnlyOnce)
{
    const struct
    {
        const char* name;
        std::function<void(KVNSplashScreen*)> act;
        bool closes;
    } cases[] = {
        {"left click", [](KVNSplashScreen* w) { kvntest::SendMouse(w, wxEVT_LEFT_DOWN); }, true},
        {"right click", [](KVNSplashScreen* w) { kvntest::SendMouse(w, wxEVT_RIGHT_DOWN); }, true},
        {"pointer moves", [](KVNSplashScreen* w) { kvntest::SendMouse(w, wxEVT_MOTION); }, false},
        {"character key",
         [](KVNSplashScreen* w)
         {
             wxKeyEvent key(wxEVT_CHAR);
             key.m_keyCode = 'a';
             w->GetEventHandler()->ProcessEvent(key);
         },
         true},
        {"switch to another application",
         [](KVNSplashScreen* w)
         {
             wxActivateEvent on(wxEVT_ACTIVATE, true);
             w->GetEventHandler()->ProcessEvent(on);
             wxActivateEvent off(wxEVT_ACTIVATE_APP, false);
             w->GetEventHandler()->ProcessEvent(off);
         },
         true},
        {"closed twice",
         [](KVNSplashScreen* w)
         {
             w->Close();
             w->Close();
         },
         true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        OpenSplash splash(Lines(12));
        ASSERT_TRUE(kvntest::ShowAndWait(splash.window));
        c.act(splash.window);
        if (c.closes)
        {
            // The window object still exists until events run, so its state can be read. Timer and
            // mouse capture have to be given up at once on closing, not only on destruction.
            EXPECT_TRUE(splash.window->IsClosing());
            EXPECT_FALSE(splash.window->GetTimer().IsRunning());
            EXPECT_FALSE(splash.window->HasCapture());
            EXPECT_TRUE(kvntest::WaitFor([&] { return !splash.ref; }));
        }
        else
        {
            // Gives a wrongly scheduled destruction the chance to happen; ref is then tested
            // before the pointer is used.
            kvntest::PumpEvents();
            ASSERT_TRUE(splash.ref);
            EXPECT_FALSE(splash.window->IsClosing());
        }
    }
}

TEST(SplashScreenTest, ParentGoingFirstReleasesTheMouse)
{
    auto* parent = new wxFrame(nullptr, wxID_ANY, "parent");
    auto* window = new KVNSplashScreen(parent, Background(), Lines(3), wxPoint(251, 370), *wxBLACK);
    wxWeakRef<wxWindow> ref(window);
    // No Close is called on the splash screen: the parent destroys its child directly, so the
    // mouse has to be released on this path too.
    kvntest::DestroyAndWait(parent);
    EXPECT_TRUE(kvntest::WaitFor([&] { return !ref; }));
    EXPECT_EQ(wxWindow::GetCapture(), nullptr);
}

} // namespace
