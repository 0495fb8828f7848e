#pragma once

#include <wx/bannerwindow.h>

#include "kvnui/kvnuiapi.h"

// The message strip at the top of a dialog: coloured for success or error,
// or blank in the colour of its parent.
class KVNUI_API BannerWindow : public wxBannerWindow
{
public:
    enum MessageType
    {
        Success = 0,
        Error = 1,
        Blank = 2,
    };

    BannerWindow(wxWindow* parent, wxDirection dir = wxTOP, int type = Blank);
    ~BannerWindow() override;

    // Stores the type and applies its colours; a value outside the three
    // types is only stored.
    void SetType(int type);
    int GetType() const { return m_type; }

    // A message to read, not to act on: never a Tab stop.
    bool AcceptsFocus() const override { return false; }
    bool AcceptsFocusFromKeyboard() const override { return false; }

private:
    void OnPaint(wxPaintEvent& event);

    int m_type;
};
