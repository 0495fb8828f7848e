/*
 * A button drawn by hand on a panel: text and image centred side by side over a flat background.
 * The pointer handlers switch the current image and background, and painting works from that state
 * and from whether the button is enabled. A press of the left button becomes a command event
 * posted to the parent, with a type that listeners obtain from GetClickEventType.
 */
#include "dirlink/ui/toolbarbutton.h"

#include "dirlink/ui/focusmark.h"
#include "dirlink/ui/theme.h"

#include <wx/dcbuffer.h>
#include <wx/settings.h>

// Allocated when the library is loaded; not exported.
static const wxEventType s_clickEventType = wxNewEventType();

wxBEGIN_EVENT_TABLE(ToolbarButton, wxPanel)
    EVT_PAINT(ToolbarButton::OnPaint)
    EVT_ERASE_BACKGROUND(ToolbarButton::OnEraseBackground)
    EVT_LEFT_DOWN(ToolbarButton::OnLeftDown)
    EVT_ENTER_WINDOW(ToolbarButton::OnEnter)
    EVT_LEAVE_WINDOW(ToolbarButton::OnLeave)
    EVT_SIZE(ToolbarButton::OnSize)
wxEND_EVENT_TABLE()

ToolbarButton::ToolbarButton(wxWindow* parent, int id, const wxPoint& pos, const wxSize& size, long style,
                             const wxString& name)
{
    // Painted entirely by OnPaint through a buffer; never erased first.
    SetBackgroundStyle(wxBG_STYLE_PAINT);
    Create(parent, id, pos, size, style, name);
    m_disabledTextColour = wxSystemSettings::GetColour(wxSYS_COLOUR_BTNSHADOW);
    // Only a button created without a size is resized by SetBitmap.
    m_autoSize = size == wxDefaultSize;
    const std::shared_ptr<ITheme> theme = GetTheme();
    m_normalBackground = theme->m_buttonBackground;
    m_hoverBackground = theme->m_buttonHoverBackground;
    m_currentBackground = m_normalBackground;
    // The focus mark comes and goes with the focus.
    RepaintOnFocusChange(this);
}

ToolbarButton::~ToolbarButton() = default;

// The number is handed out at load time and may differ between runs, so handlers must ask for it
// here.
wxEventType ToolbarButton::GetClickEventType()
{
    return s_clickEventType;
}

void ToolbarButton::SetText(const wxString& text)
{
    m_text = text;
    SetLabel(text);
}

// Also resets the image being shown to the normal one. An image 16 by 16 reserves 21 pixels and
// makes an automatically sized button 36 by 16; the text is not counted. An invalid image leaves
// the reserved space as it was.
void ToolbarButton::SetBitmap(const wxBitmap& image, ImageAlign align)
{
    m_normalImage = image;
    m_current = image;
    m_align = align;
    if (image.IsOk())
        m_imageSpace = image.GetWidth() + 5;
    if (m_autoSize)
        SetSize(15 + m_imageSpace, image.IsOk() ? image.GetHeight() : 0);
}

void ToolbarButton::SetDisabledImageBitmap(const wxBitmap& image)
{
    m_disabledImage = image;
}

void ToolbarButton::SetMouseOverImageBitmap(const wxBitmap& image)
{
    m_mouseOverImage = image;
}

bool ToolbarButton::Enable(bool enable)
{
    const bool changed = wxPanel::Enable(enable);
    // OnPaint picks image and text colour by the enabled state, so a change needs a repaint.
    Refresh(true);
    return changed;
}

bool ToolbarButton::Disable()
{
    const bool changed = wxPanel::Disable();
    Refresh(true);
    return changed;
}

void ToolbarButton::SetForeGroundColor(wxColour colour)
{
    m_textColour = colour;
}

// Sets the flags that decide whether the image changes under the pointer. When first is true the
// other two arguments are ignored; when it is false, m_hover[2] keeps its earlier value.
void ToolbarButton::ShowBorder(bool first, bool second, bool third)
{
    if (first)
    {
        m_hover[0] = false;
        m_hover[1] = false;
        m_hover[2] = true;
    }
    else
    {
        m_hover[0] = third;
        m_hover[1] = second;
    }
}

void ToolbarButton::OnPaint(wxPaintEvent&)
{
    wxBufferedPaintDC dc(this);
    const wxSize client = GetClientSize();
    dc.SetPen(*wxTRANSPARENT_PEN);
    dc.SetBrush(wxBrush(m_currentBackground, wxBRUSHSTYLE_SOLID));
    dc.DrawRectangle(0, 0, client.x, client.y);

    dc.SetFont(GetFont());
    wxCoord textWidth = 0;
    wxCoord textTop = 0;
    if (!m_text.empty())
    {
        wxCoord textHeight = 0;
        dc.GetTextExtent(m_text, &textWidth, &textHeight);
        textTop = (client.y - textHeight) / 2;
    }
    const bool currentValid = m_current.IsOk();
    const int imageWidth = currentValid ? m_current.GetWidth() : 0;
    // In a client area 100 wide, text of 40 and an image of 16 start at 21. With the image on the
    // left the text follows at 39; with the image on the right it is drawn at 63.
    int x = (client.x - (textWidth + 2 + imageWidth)) / 2;

    const bool enabled = IsEnabled();
    dc.SetTextForeground(enabled ? (m_textColour.IsOk() ? m_textColour : *wxBLACK) : m_disabledTextColour);
    dc.SetBackgroundMode(wxTRANSPARENT);
    // A disabled button draws its own image but is laid out by the size of m_current, so nothing
    // shifts when the state changes.
    const wxBitmap& image = enabled ? m_current : m_disabledImage;

    // Without a valid current image the text is drawn here whatever the alignment; the test
    // further down leaves that case out, so it is drawn once.
    if (m_align == ImageRight || !currentValid)
    {
        if (!m_text.empty())
            dc.DrawText(m_text, x, textTop);
        x += textWidth + 2;
    }
    if (image.IsOk())
    {
        dc.DrawBitmap(image, x, (client.y - (currentValid ? m_current.GetHeight() : 0)) / 2, true);
        x += 2 + imageWidth;
    }
    if (m_align == ImageLeft && currentValid && !m_text.empty())
        dc.DrawText(m_text, x, textTop);
    DrawFocusMark(this, dc, wxRect(client), dc.GetTextForeground());
}

void ToolbarButton::OnEraseBackground(wxEraseEvent&)
{
}

// Fires on the press, not the release. The trim changes the stored text, which is also what gets
// painted. The event is queued as a copy, so the parent handles it after this method has returned.
void ToolbarButton::OnLeftDown(wxMouseEvent&)
{
    m_text.Trim(true);
    wxCommandEvent click(s_clickEventType, GetId());
    click.SetEventObject(this);
    click.SetString(m_text);
    if (wxWindow* parent = GetParent())
        wxPostEvent(parent, click);
}

void ToolbarButton::OnEnter(wxMouseEvent& event)
{
    if (AnyHoverFlag())
    {
        m_current = m_mouseOverImage;
        // Refresh only queues the paint, which therefore sees the background set below.
        Refresh();
    }
    m_currentBackground = m_hoverBackground;
    event.Skip();
}

void ToolbarButton::OnLeave(wxMouseEvent& event)
{
    if (AnyHoverFlag())
    {
        // Undoes the swap made in OnEnter, under the same condition.
        m_current = m_normalImage;
        Refresh();
    }
    m_currentBackground = m_normalBackground;
    event.Skip();
}

void ToolbarButton::OnSize(wxSizeEvent& event)
{
    event.Skip();
}
