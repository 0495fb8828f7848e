#pragma once

// A small self-drawn push button: an optional image and text centred together
// on a flat background that lightens under the pointer, with separate images
// for the normal, pointed-at and disabled states. A click (left button down)
// posts a command event with the button's id and text to the parent.

#include "dirlink/ui/dirlinkuiapi.h"
#include "dirlink/ui/kovabutton.h"

#include <wx/bitmap.h>
#include <wx/colour.h>
#include <wx/panel.h>

class DIRLINKUI_API ToolbarButton : public KOVAButtonT<ToolbarButton, wxPanel>
{
public:
    enum ImageAlign : int32_t
    {
        ImageLeft = 0,  // image, then text
        ImageRight = 1, // text, then image
    };

    ToolbarButton(wxWindow* parent, int id, const wxPoint& pos = wxDefaultPosition,
                  const wxSize& size = wxDefaultSize, long style = wxTAB_TRAVERSAL,
                  const wxString& name = "ToolbarButton");
    ~ToolbarButton() override;

    void SetText(const wxString& text);
    void SetBitmap(const wxBitmap& image, ImageAlign align);
    void SetDisabledImageBitmap(const wxBitmap& image);
    void SetMouseOverImageBitmap(const wxBitmap& image);
    bool Enable(bool enable = true) override;
    bool Disable();
    void SetForeGroundColor(wxColour colour);
    void ShowBorder(bool first, bool second, bool third);

    const wxString& GetText() const { return m_text; }
    // The type of the click event posted to the parent.
    static wxEventType GetClickEventType();

private:
    void OnPaint(wxPaintEvent& event);
    void OnEraseBackground(wxEraseEvent& event);
    void OnLeftDown(wxMouseEvent& event);
    void OnEnter(wxMouseEvent& event);
    void OnLeave(wxMouseEvent& event);
    void OnSize(wxSizeEvent& event);
    bool AnyHoverFlag() const { return m_hover[0] || m_hover[1] || m_hover[2]; }

    wxBitmap m_current;
    ImageAlign m_align = ImageLeft;
    wxColour m_textColour;
    wxColour m_disabledTextColour;
    wxString m_text;
    bool m_hover[3] = {true, false, false};
    int32_t m_imageSpace = 0;
    bool m_autoSize = false;
    wxColour m_currentBackground;
    wxColour m_normalBackground;
    wxColour m_hoverBackground;
    wxBitmap m_disabledImage;
    wxBitmap m_mouseOverImage;
    wxBitmap m_normalImage;

    wxDECLARE_EVENT_TABLE();
};
