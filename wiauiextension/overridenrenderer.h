#pragma once

// The renderer the extension's application object installs: the selection
// of data-view lists is painted flat in the theme's colours, without a
// focus frame; everything else is drawn by the platform's renderer.

#include <wx/dc.h>
#include <wx/renderer.h>
#include <wx/window.h>

class OverridenRenderer : public wxDelegateRendererNative
{
public:
    OverridenRenderer();

    void DrawItemSelectionRect(wxWindow* win, wxDC& dc, const wxRect& rect, int flags = 0) override;
    void DrawFocusRect(wxWindow* win, wxDC& dc, const wxRect& rect, int flags = 0) override;

    // The native list draws its rows itself and never asks the renderer:
    // lists made from now on in this process take the same selection
    // colours as their style.
    static void UseThemeInNativeLists();
};
