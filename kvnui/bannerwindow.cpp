#include "kvnui/bannerwindow.h"

#include <wx/dcclient.h>

BannerWindow::BannerWindow(wxWindow* parent, wxDirection dir, int type)
    : wxBannerWindow(parent, dir), m_type(type)
{
    Bind(wxEVT_PAINT, &BannerWindow::OnPaint, this);
    // The toolkit was told at creation, before this class could answer,
    // that the strip takes the focus.
    SetCanFocus(false);
    SetType(type);
}

BannerWindow::~BannerWindow() = default;

void BannerWindow::SetType(int type)
{
    m_type = type;
    wxColour background;
    switch (type)
    {
    case Success:
        background = wxColour(0xDF, 0xF0, 0xD8);
        SetForegroundColour(wxColour(0x3C, 0x76, 0x3D));
        break;
    case Error:
        background = wxColour(0xF2, 0xDE, 0xDE);
        SetForegroundColour(wxColour(0xC0, 0x44, 0x42));
        break;
    case Blank:
        SetText(wxString(), wxString());
        // A parent drawn in the default window colour reports a colour it
        // is not drawn in: the blank strip then draws nothing and shows the
        // parent as drawn (see OnPaint).
        background = GetParent()->GetBackgroundColour();
        break;
    default:
        return;
    }
    if (type == Blank && !GetParent()->UseBgCol())
        SetBackgroundColour(wxNullColour);
    else
        SetBackgroundColour(background);
    SetGradient(background, background);
    Refresh();
}

void BannerWindow::OnPaint(wxPaintEvent& event)
{
    if (m_type == Blank && !GetParent()->UseBgCol())
    {
        wxPaintDC dc(this);
        return;
    }
    event.Skip();
}
