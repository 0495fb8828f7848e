/*
 * Paints a two-state button from the window's own colours and turns a mouse click or key release
 * into wxEVT_BUTTON. A click does not change the state: whoever handles the event calls
 * SetPressed, which stores the colours that OnPaint reads. The mouse handlers share two flags, one
 * pairing a press with its release, the other tracking the pointer for the edge.
 */
#include "kvnui/togglebutton.h"

#include "dirlink/ui/focusmark.h"
#include "dirlink/ui/theme.h"

#include <wx/dcbuffer.h>
#include <wx/dcclient.h>
#include <wx/utils.h>

ToggleButton::ToggleButton(wxWindow* parent, wxWindowID id, const wxString& label, const wxPoint& pos,
                           const wxSize& size, long style)
{
    // The buffered paint DC needs this style, which also keeps the background from being erased
    // before each paint.
    SetBackgroundStyle(wxBG_STYLE_PAINT);
    Create(parent, id, pos, size, style | wxBORDER_NONE, wxDefaultValidator, wxS("button"));
    SetLabel(label);
    // Comes after the label, because a default size is filled in from DoGetBestSize, which
    // measures the label.
    SetInitialSize(size);
    SetPressed(false);
    Bind(wxEVT_PAINT, &ToggleButton::OnPaint, this);
    Bind(wxEVT_LEFT_DOWN, &ToggleButton::OnLeftDown, this);
    Bind(wxEVT_LEFT_UP, &ToggleButton::OnLeftUp, this);
    Bind(wxEVT_ENTER_WINDOW, &ToggleButton::OnMouseMove, this);
    Bind(wxEVT_LEAVE_WINDOW, &ToggleButton::OnMouseMove, this);
    Bind(wxEVT_MOTION, &ToggleButton::OnMouseMove, this);
    Bind(wxEVT_KEY_UP, &ToggleButton::OnKeyUp, this);
    // The focus mark comes and goes with the focus.
    RepaintOnFocusChange(this);
    // No release will follow a lost capture, so the press is forgotten here.
    Bind(wxEVT_MOUSE_CAPTURE_LOST, [this](wxMouseCaptureLostEvent&) { m_mouseDown = false; });
}

wxSize ToggleButton::DoGetBestSize() const
{
    wxClientDC dc(const_cast<ToggleButton*>(this));
    dc.SetFont(GetFont());
    const wxSize text = dc.GetTextExtent(GetLabelText());
    // Leaves 15 at each side and 6 above and below: a text of 40 by 16 gives 70 by 28.
    return wxSize(text.GetWidth() + 30, text.GetHeight() + 12);
}

void ToggleButton::SetPressed(bool pressed)
{
    m_pressed = pressed;
    const std::shared_ptr<ITheme> theme = GetTheme();
    SetBackgroundColour(pressed ? theme->m_accent : theme->m_toggleBackground);
    SetForegroundColour(pressed ? theme->m_togglePressedText : theme->m_toggleText);
    Refresh(true);
}

void ToggleButton::OnPaint(wxPaintEvent&)
{
    wxAutoBufferedPaintDC dc(this);
    const wxRect rect(0, 0, dc.GetSize().GetWidth(), dc.GetSize().GetHeight());
    // The pointer's position is read now: the flag alone misses a window
    // that moved under a still pointer.
    const bool pointerInside = IsEnabled() && (m_hover || GetScreenRect().Contains(wxGetMousePosition()));
    // Without the pointer the edge is drawn in the background colour, so it vanishes while the
    // geometry stays the same.
    dc.SetPen(wxPen(pointerInside ? GetTheme()->m_accent : GetBackgroundColour(), 1, wxPENSTYLE_SOLID));
    dc.SetBrush(wxBrush(GetBackgroundColour(), wxBRUSHSTYLE_SOLID));
    dc.DrawRectangle(rect);
    // Inside the edge, in the text's colour, which reads on either state's
    // ground.
    DrawFocusMark(this, dc, wxRect(rect).Deflate(3), GetForegroundColour());
    dc.SetPen(wxPen(GetForegroundColour(), 1, wxPENSTYLE_SOLID));
    dc.SetTextForeground(GetForegroundColour());
    dc.SetFont(GetFont());
    dc.DrawLabel(GetLabelText(), rect, wxALIGN_CENTER_HORIZONTAL | wxALIGN_CENTER_VERTICAL);
}

void ToggleButton::OnLeftDown(wxMouseEvent& event)
{
    m_mouseDown = true;
    // With the capture, the release arrives here even when the pointer has left the button.
    if (!HasCapture())
        CaptureMouse();
    event.Skip();
}

void ToggleButton::OnLeftUp(wxMouseEvent& event)
{
    const bool wasDown = m_mouseDown;
    m_mouseDown = false;
    // The capture is given up before the click is sent, so a handler that opens a dialog does not
    // run with the mouse still held.
    if (HasCapture())
        ReleaseMouse();
    // Dragging off the button before letting go cancels the click, as does a press that began
    // elsewhere.
    if (wasDown && IsEnabled() && GetClientRect().Contains(event.GetPosition()))
        SendClick();
}

void ToggleButton::OnMouseMove(wxMouseEvent& event)
{
    // A leave event may still carry a position inside, so its type decides first.
    const bool inside =
        event.GetEventType() != wxEVT_LEAVE_WINDOW && GetClientRect().Contains(event.GetPosition());
    // Motion events come in numbers; only a change of side repaints.
    if (inside != m_hover)
    {
        m_hover = inside;
        Refresh(false);
    }
    event.Skip();
}

void ToggleButton::OnKeyUp(wxKeyEvent& event)
{
    const int key = event.GetKeyCode();
    // Acting on the release gives one click however long the key is held and repeats.
    if (key == WXK_SPACE || key == WXK_RETURN || key == WXK_NUMPAD_ENTER)
        SendClick();
    else
        event.Skip();
}

void ToggleButton::SendClick()
{
    wxCommandEvent click(wxEVT_BUTTON, GetId());
    click.SetEventObject(this);
    click.SetString(GetLabel());
    // Handlers run before this returns.
    ProcessWindowEvent(click);
}
