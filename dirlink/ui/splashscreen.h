#pragma once

// The About screen: a borderless picture window whose lower part shows a
// block of text that stands still for 5 s, then scrolls up one pixel every
// 80 ms in an endless loop. It closes on the first click, key press or loss
// of focus and deletes itself. User-interface thread only.

#include <wx/arrstr.h>
#include <wx/bitmap.h>
#include <wx/frame.h>
#include <wx/timer.h>

#include <cstdint>

class wxDC;

class KVNSplashScreen : public wxFrame
{
public:
    KVNSplashScreen(wxWindow* parent, const wxBitmap& background, const wxArrayString& lines,
                    const wxPoint& textCentre, const wxColour& textColour);
    ~KVNSplashScreen() override;

    // What the window shows and where, for checks.
    const wxBitmap& GetFrameImage() const { return m_frameImage; }
    const wxBitmap& GetBackgroundImage() const { return m_background; }
    const wxBitmap& GetTextImage() const { return m_textImage; }
    wxRect GetTextWindow() const { return wxRect(m_textX, m_textY, m_textWidth, m_textHeight); }
    int32_t GetScrollOffset() const { return m_scrollOffset; }
    wxTimer& GetTimer() { return m_timer; }
    bool IsClosing() const { return m_closing; }

    // Composes the picture's partial transparency with what the screen shows
    // behind the window.
    void BlendWithScreen();
    // Redraws the visible part of the text into the frame image.
    void DrawTextWindow();

    // The blending of one channel: (screen * (255 - alpha) + picture * alpha) / 255.
    static unsigned char BlendChannel(unsigned char screen, unsigned char picture, unsigned char alpha)
    {
        return static_cast<unsigned char>((screen * (255 - alpha) + picture * alpha) / 255);
    }

private:
    void OnTimer(wxTimerEvent& event);
    void OnCloseWindow(wxCloseEvent& event);
    void OnMouse(wxMouseEvent& event);
    void OnKillFocus(wxFocusEvent& event);
    void OnSetFocus(wxFocusEvent& event);
    void OnActivate(wxActivateEvent& event);
    void OnChar(wxKeyEvent& event);
    void OnPaint(wxPaintEvent& event);
    void OnEraseBackground(wxEraseEvent& event);
    void OnCaptureLost(wxMouseCaptureLostEvent& event);
    void RequestClose();

    wxBitmap m_frameImage;
    wxBitmap m_background;
    wxBitmap m_textImage;
    int32_t m_textX = 0;
    int32_t m_textY = 0;
    int32_t m_textWidth = 0;
    int32_t m_textHeight = 0;
    wxTimer m_timer;
    int m_firstInterval = 5000;
    int32_t m_scrollOffset = 0;
    wxColour m_textColour;
    bool m_closing = false;
    bool m_wasActive = false; // focus or activation seen since it opened

    wxDECLARE_EVENT_TABLE();
};

// Breaks a paragraph into lines no wider than width in the dc's current font;
// every word on a line is followed by a blank. A word wider than width alone
// is broken between characters.
void WrapTextToWidth(wxDC& dc, int width, const wxString& text, wxArrayString& lines);

// Renders lines into a block of colour whose alpha carries the anti-aliased
// glyphs.
wxBitmap CreateTextBitmap(const wxFont& font, const wxArrayString& lines, const wxColour& colour);

// The lines of the About text, wrapped in dc's font.
wxArrayString BuildAboutLines(wxDC& dc);

// The font of the About text at this size: the default interface face, Swiss.
wxFont AboutFont(int points);
