/*
 * Loads the About picture, wraps the text to it and opens a window that owns itself from then on.
 * The constructor settles everything once: size and place, the blend of the picture with the
 * screen behind it, the text rendered as one tall translucent bitmap, and a frame image that holds
 * what is shown. Each timer tick moves the scroll offset and has the text area of the frame image
 * composed again from picture and text; painting just copies from that frame. Clicks, keys and
 * loss of focus meet in RequestClose, and the close handler alone destroys the window.
 */
#include "dirlink/ui/splashscreen.h"

#include "dirlink/ui/dirlinkuiexports.h"
#include "dirlink/ui/theme.h"
#include "dirlink/ui/uiimages.h"
#include "platform/screencapture.h"

#include <wx/dcclient.h>
#include <wx/dcmemory.h>
#include <wx/display.h>
#include <wx/intl.h>
#include <wx/region.h>
#include <wx/settings.h>
#include <wx/utils.h>

#include <algorithm>

wxBEGIN_EVENT_TABLE(KVNSplashScreen, wxFrame)
    EVT_TIMER(wxID_ANY, KVNSplashScreen::OnTimer)
    EVT_CLOSE(KVNSplashScreen::OnCloseWindow)
    EVT_MOUSE_EVENTS(KVNSplashScreen::OnMouse)
    EVT_MAGNIFY(KVNSplashScreen::OnMouse)
    EVT_KILL_FOCUS(KVNSplashScreen::OnKillFocus)
    EVT_SET_FOCUS(KVNSplashScreen::OnSetFocus)
    EVT_ACTIVATE(KVNSplashScreen::OnActivate)
    EVT_ACTIVATE_APP(KVNSplashScreen::OnActivate)
    EVT_CHAR(KVNSplashScreen::OnChar)
    EVT_PAINT(KVNSplashScreen::OnPaint)
    EVT_ERASE_BACKGROUND(KVNSplashScreen::OnEraseBackground)
    EVT_MOUSE_CAPTURE_LOST(KVNSplashScreen::OnCaptureLost)
wxEND_EVENT_TABLE()

namespace
{

const char* const kVersion = "6.7.0.15";
const int kCopyrightYear = 2026;
// In pixels, measured in the font selected in the DC that BuildAboutLines is given.
const int kWrapWidth = 300;
const int kEdge = 26;       // distance of the text block from the picture's edges
const int kLineHeight = 12; // per visible line of the text window
const int kMaxVisibleLines = 10;

} // namespace

wxFont AboutFont(int points)
{
    const wxString face = wxSystemSettings::GetFont(wxSYS_DEFAULT_GUI_FONT).GetFaceName();
    return wxFont(wxFontInfo(points).Family(wxFONTFAMILY_SWISS).FaceName(face));
}

// Each pass of the inner loop places the whole word, ends the current line, or splits the word, so
// it always moves on. With room for 5 equal characters, "ab abcdefgh" becomes "ab ab", "cdefg" and
// "h ": a word too wide for any line first fills what is left of the current one. The blank after
// a word is added unmeasured, so a line may exceed width by that blank.
void WrapTextToWidth(wxDC& dc, int width, const wxString& text, wxArrayString& lines)
{
    lines.clear();
    // The '\0' turns off wxSplit's escape character, so a backslash in the text stays as it is.
    const wxArrayString words = wxSplit(text, ' ', '\0');
    wxString line;
    auto fits = [&](const wxString& candidate) { return dc.GetTextExtent(candidate).x <= width; };
    for (const wxString& each : words)
    {
        // Two blanks in a row give an empty piece; skipping it folds them into one.
        if (each.empty())
            continue;
        wxString word = each;
        while (!word.empty())
        {
            if (fits(line + word))
            {
                line += word + " ";
                word.clear();
            }
            else if (!line.empty() && fits(word))
            {
                lines.push_back(line);
                line.clear();
            }
            else
            {
                // Too wide alone: fill the line character by character.
                size_t taken = 0;
                while (taken < word.length() && fits(line + word.Left(taken + 1)))
                    ++taken;
                // Without this a width narrower than one character would take nothing from the
                // word and loop for ever. If the line already has text, taking nothing is fine:
                // the line is stored and the word starts on an empty one.
                if (taken == 0 && line.empty())
                    taken = 1; // a line holds at least one character
                line += word.Left(taken);
                word = word.Mid(taken);
                lines.push_back(line);
                line.clear();
            }
        }
    }
    if (!line.empty())
        lines.push_back(line);
}

// Draws the text in pure black and white, then turns the brightness of each pixel into alpha and
// gives every pixel the wanted colour. Dark colours are drawn black on white, light ones white on
// black: #4A4A4B has luminance 74, below 127.5, so it takes the black ink. Returns an invalid
// bitmap when no line has any width.
wxBitmap CreateTextBitmap(const wxFont& font, const wxArrayString& lines, const wxColour& colour)
{
    const double luminance = 0.3 * colour.Red() + 0.59 * colour.Green() + 0.11 * colour.Blue();
    const bool inverted = luminance < 127.5;
    const wxColour ink = inverted ? *wxBLACK : *wxWHITE;
    const wxColour paper = inverted ? *wxWHITE : *wxBLACK;

    wxMemoryDC measure;
    measure.SetFont(font);
    int width = 0;
    int height = 0;
    std::vector<int> heights;
    for (const wxString& line : lines)
    {
        // An empty line gets the height of an "i", so it still takes up a row.
        const wxSize extent =
            line.empty() ? wxSize(0, measure.GetTextExtent("i").y) : measure.GetTextExtent(line);
        width = std::max(width, extent.x);
        heights.push_back(extent.y);
        // Lines overlap by one pixel. The drawing loop below must step by the same amount: three
        // lines of height 13 make 36 pixels and start at 0, 12 and 24.
        height += extent.y - 1;
    }
    if (width <= 0 || height <= 0)
        return wxBitmap();

    wxBitmap canvas(width, height);
    {
        // The inner block ends the DC's hold on the canvas before the canvas is converted to an
        // image.
        wxMemoryDC dc(canvas);
        dc.SetBackground(wxBrush(paper));
        dc.Clear();
        dc.SetFont(font);
        dc.SetTextForeground(ink);
        dc.SetBackgroundMode(wxTRANSPARENT);
        int y = 0;
        for (size_t i = 0; i < lines.size(); ++i)
        {
            dc.DrawText(lines[i], 0, y);
            y += heights[i] - 1;
        }
    }
    wxImage image = canvas.ConvertToImage();
    image.InitAlpha();
    unsigned char* rgb = image.GetData();
    unsigned char* alpha = image.GetAlpha();
    const size_t pixels = static_cast<size_t>(width) * height;
    for (size_t i = 0; i < pixels; ++i)
    {
        const int l =
            static_cast<int>(0.3 * rgb[3 * i] + 0.59 * rgb[3 * i + 1] + 0.11 * rgb[3 * i + 2] + 0.5);
        // Paper becomes fully transparent and ink opaque. On white paper a smoothed edge pixel of
        // brightness 64 gets alpha 191.
        alpha[i] = static_cast<unsigned char>(inverted ? 255 - l : l);
        // The transparent pixels take the colour too, so glyph edges carry no trace of the black
        // or white they were drawn with.
        rgb[3 * i] = colour.Red();
        rgb[3 * i + 1] = colour.Green();
        rgb[3 * i + 2] = colour.Blue();
    }
    return wxBitmap(image);
}

// The caller must have selected the font already, since the line breaks depend on it. The array
// wrapped is reused because WrapTextToWidth clears it first.
wxArrayString BuildAboutLines(wxDC& dc)
{
    wxArrayString lines;
    lines.push_back(_("Version: ") + kVersion);
    lines.push_back(wxString::Format(_("Copyright %s %d %s. All rights reserved."),
                                     wxString::FromUTF8("\xc2\xa9"), kCopyrightYear, "Zellcor"));
    lines.push_back(wxEmptyString);
    lines.push_back(wxEmptyString);

    wxArrayString wrapped;
    WrapTextToWidth(dc, kWrapWidth,
                    _("Warning: this program is protected by copyright law and international treaties. "
                      "Unauthorized reproduction or distribution of this program, or any portion of it, may "
                      "result in severe civil and criminal penalties, and will be prosecuted to the maximum "
                      "extent possible under the law."),
                    wrapped);
    for (const wxString& line : wrapped)
        lines.push_back(line);
    lines.push_back(wxEmptyString);

    WrapTextToWidth(dc, kWrapWidth,
                    _("This product is covered by the following registrations and applications, listed by "
                      "their reference in the maker's register:"),
                    wrapped);
    for (const wxString& line : wrapped)
        lines.push_back(line);
    // Placeholder references of the maker's own register, three to a line.
    for (int row = 0; row < 44; ++row)
    {
        wxString line;
        for (int column = 0; column < 3; ++column)
        {
            if (column > 0)
                line += "; ";
            // Numbers run on across the rows: row 0 holds 001 to 003, and row 43 ends with 132.
            line += wxString::Format("KVN-REG-%03d", row * 3 + column + 1);
        }
        lines.push_back(line);
    }
    // Blank rows at the end keep the last references apart from the first line when the scroll
    // starts over.
    for (int i = 0; i < 11; ++i)
        lines.push_back(wxEmptyString);
    return lines;
}

// Shows nothing when the picture cannot be loaded. The pointer from new is not kept: the window
// goes through its own close handler or together with its parent.
void ShowKVNAboutScreen(wxWindow* parent)
{
    wxImage picture = LoadDirlinkUIImage("about_background_png");
    if (!picture.IsOk())
        return;
    const wxBitmap background(picture);
    wxArrayString lines;
    {
        wxMemoryDC dc;
        dc.SelectObjectAsSource(background);
        dc.SetFont(AboutFont(8));
        lines = BuildAboutLines(dc);
    }
    // The point is the wanted centre of the text block, in pixels of the picture; the constructor
    // shifts the block if it would come too near an edge.
    new KVNSplashScreen(parent, background, lines, wxPoint(251, 370), GetTheme()->m_aboutText);
}

// The order matters. The window is sized and moved before BlendWithScreen, which reads the screen
// at its position, and shown only afterwards, or it would capture itself. The shape is taken
// before the blend replaces the picture with one that has no alpha, and the frame image is cut
// from the blended result.
KVNSplashScreen::KVNSplashScreen(wxWindow* parent, const wxBitmap& background, const wxArrayString& lines,
                                 const wxPoint& textCentre, const wxColour& textColour)
    : wxFrame(parent, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize,
              wxNO_BORDER | wxFRAME_SHAPED | wxFRAME_NO_TASKBAR, "KVNSplashScreen"),
      m_background(background), m_textColour(textColour)
{
    SetBackgroundStyle(wxBG_STYLE_PAINT);
    // Handles pending events, repaints among them, before the screen is read below.
    wxSafeYield(nullptr, true);

    const wxSize size(m_background.GetWidth(), m_background.GetHeight());
    SetSize(size);
    const wxRect display = wxDisplay(static_cast<unsigned>(0)).GetGeometry();
    Move((display.width - size.x) / 2, (display.height - size.y) / 2);
    SetShape(wxRegion(m_background));
    BlendWithScreen();

    // The height follows from the line count and not from the font: 3 lines give 36 pixels, 10 or
    // more give 120.
    m_textHeight = std::min<int>(static_cast<int>(lines.size()), kMaxVisibleLines) * kLineHeight;
    wxFont font = AboutFont(8);
    {
        wxClientDC dc(this);
        dc.SetFont(font);
        // Where size 8 comes out too tall the text is drawn at size 7, with the line breaks it was
        // given.
        if (dc.GetCharHeight() > 16)
            font = AboutFont(7);
    }
    m_textImage = CreateTextBitmap(font, lines, m_textColour);
    // A separate copy, so that drawing text into the frame leaves m_background intact for wiping
    // the old text.
    m_frameImage = m_background.GetSubBitmap(wxRect(size));

    if (m_frameImage.IsOk() && m_textImage.IsOk())
    {
        m_textWidth = m_textImage.GetWidth();
        m_textY = textCentre.y - m_textHeight / 2;
        // A height of 120 centred on 370 starts at 310; in a picture 440 high it would end at 430,
        // past 414, so it moves up to 294. The near edge is tested last and wins when the picture
        // is too small for both.
        if (m_textY + m_textHeight > size.y - kEdge)
            m_textY = size.y - m_textHeight - kEdge;
        if (m_textY < kEdge)
            m_textY = kEdge;
        m_textX = textCentre.x - m_textWidth / 2;
        if (m_textX + m_textWidth > size.x - kEdge)
            m_textX = size.x - m_textWidth - kEdge;
        if (m_textX < kEdge)
            m_textX = kEdge;
    }

    m_scrollOffset = 0;
    SetFocus();
    Raise();
    Show();
    DrawTextWindow();

    m_timer.SetOwner(this);
    // One shot for the pause at the start; OnTimer then changes to the scrolling pace.
    m_timer.StartOnce(m_firstInterval);
    // With the mouse captured, a press outside the window reaches OnMouse as well.
    if (!HasCapture())
        CaptureMouse();
}

KVNSplashScreen::~KVNSplashScreen()
{
    Hide();
    // Destroyed without a close (its parent went first): give the mouse
    // back, or the toolkit would keep sending it to a dead window.
    m_timer.Stop();
    if (HasCapture())
        ReleaseMouse();
}

// Leaves the picture as it is when it has no alpha or the screen cannot be read. The blend is a
// snapshot: later changes behind the window do not show through. For example, screen 200 and
// picture 100 at alpha 128 give 38200 / 255 = 149.
void KVNSplashScreen::BlendWithScreen()
{
    wxImage picture = m_background.ConvertToImage();
    if (!picture.IsOk() || !picture.HasAlpha() || !picture.GetData())
        return;
    const int width = picture.GetWidth();
    const int height = picture.GetHeight();
    // What the screen shows under the window, read from the display server.
    std::vector<uint8_t> behind;
    const wxPoint origin = GetPosition();
    if (!kvnplatform::CaptureScreenArea(origin.x, origin.y, width, height, behind))
        return;

    wxImage result(width, height, false);
    const unsigned char* pic = picture.GetData();
    const unsigned char* alpha = picture.GetAlpha();
    const unsigned char* scr = behind.data();
    unsigned char* out = result.GetData();
    const size_t pixels = static_cast<size_t>(width) * height;
    for (size_t i = 0; i < pixels; ++i)
        for (int c = 0; c < 3; ++c)
            out[3 * i + c] = BlendChannel(scr[3 * i + c], pic[3 * i + c], alpha[i]);
    m_background = wxBitmap(result);
}

// Shows the text as a ring by drawing up to two pieces. With a window of 120, a text image of 500
// and an offset of 450, the first piece is the last 50 rows and the second the top 70 rows, placed
// 50 lower. At offset 0 the first piece fills the window and the second is empty.
void KVNSplashScreen::DrawTextWindow()
{
    if (!m_frameImage.IsOk() || !m_textImage.IsOk())
        return;
    const int imageHeight = m_textImage.GetHeight();
    const int width = std::min(m_textWidth, m_textImage.GetWidth());
    {
        // The block releases m_frameImage before Update below, because OnPaint selects the same
        // bitmap into a DC of its own.
        wxMemoryDC frame(m_frameImage);
        {
            wxMemoryDC background;
            background.SelectObjectAsSource(m_background);
            // Wipes the previous text first; translucent glyphs would otherwise pile up from tick
            // to tick.
            frame.Blit(m_textX, m_textY, m_textWidth, m_textHeight, &background, m_textX, m_textY);
        }
        // Every piece is cut at the text image's height.
        const int offset = std::min(m_scrollOffset, imageHeight);
        const int first = std::min(m_textHeight, imageHeight - offset);
        if (first > 0 && width > 0)
            frame.DrawBitmap(m_textImage.GetSubBitmap(wxRect(0, offset, width, first)), m_textX, m_textY,
                             true);
        const int second = std::min(m_textHeight - first, imageHeight);
        if (second > 0 && width > 0)
            frame.DrawBitmap(m_textImage.GetSubBitmap(wxRect(0, 0, width, second)), m_textX, m_textY + first,
                             true);
    }
    RefreshRect(wxRect(m_textX, m_textY, m_textWidth, m_textHeight), false);
    Update();
}

void KVNSplashScreen::OnTimer(wxTimerEvent&)
{
    // True on the first tick only: the restart makes the timer continuous.
    if (m_timer.IsOneShot())
        m_timer.Start(80, wxTIMER_CONTINUOUS);
    ++m_scrollOffset;
    // The offset stays from 0 to the image height less one, so a text 500 high comes round after
    // 500 ticks, 40 seconds.
    if (m_textImage.IsOk() && m_scrollOffset >= m_textImage.GetHeight())
        m_scrollOffset = 0;
    DrawTextWindow();
}

// Closing can itself bring focus and activation events that lead back here; m_closing stops a
// second close.
void KVNSplashScreen::RequestClose()
{
    if (!m_closing)
        Close();
}

void KVNSplashScreen::OnCloseWindow(wxCloseEvent&)
{
    if (m_closing)
        return;
    // Set before the mouse is released and the window destroyed, so that events raised by those
    // steps find it closing.
    m_closing = true;
    if (HasCapture())
        ReleaseMouse();
    m_timer.Stop();
    // Destroy puts off deleting a top-level window until pending events are done, so handlers that
    // called RequestClose may still finish.
    Destroy();
}

void KVNSplashScreen::OnMouse(wxMouseEvent& event)
{
    if (event.ButtonDown())
        RequestClose();
    event.Skip();
}

// A loss of focus counts only once focus or activation has been seen, for the reason given in
// OnActivate.
void KVNSplashScreen::OnKillFocus(wxFocusEvent& event)
{
    if (m_wasActive)
        RequestClose();
    event.Skip();
}

void KVNSplashScreen::OnActivate(wxActivateEvent& event)
{
    // On X11 a window that never became active can be told it is inactive
    // (no window manager, or focus kept elsewhere): only a real switch away
    // closes it.
    if (event.GetActive())
        m_wasActive = true;
    else if (m_wasActive)
        RequestClose();
    event.Skip();
}

void KVNSplashScreen::OnSetFocus(wxFocusEvent& event)
{
    m_wasActive = true;
    event.Skip();
}

void KVNSplashScreen::OnChar(wxKeyEvent& event)
{
    RequestClose();
    event.Skip();
}

void KVNSplashScreen::OnPaint(wxPaintEvent&)
{
    // A paint handler must create its wxPaintDC even when it draws nothing, or the area stays
    // invalid.
    wxPaintDC dc(this);
    if (!m_frameImage.IsOk())
        return;
    wxMemoryDC frame;
    frame.SelectObjectAsSource(m_frameImage);
    for (wxRegionIterator it(GetUpdateRegion()); it; ++it)
    {
        const wxRect rect = it.GetRect();
        // The window has the picture's size, which keeps the update rectangles inside the frame
        // image, as GetSubBitmap requires.
        dc.DrawBitmap(m_frameImage.GetSubBitmap(rect), rect.x, rect.y, true);
    }
}

// Left empty so that nothing is cleared ahead of OnPaint, which would flicker at every scroll
// step.
void KVNSplashScreen::OnEraseBackground(wxEraseEvent&)
{
}

// wxWidgets expects a window that captures the mouse to handle its loss; the window simply stays
// open.
void KVNSplashScreen::OnCaptureLost(wxMouseCaptureLostEvent&)
{
}
