/*
 * Paints row selections of data-view lists in the theme's colours and passes other windows on to
 * wx's default renderer. Both drawing overrides first ask InDataView which case they have. The
 * theme is fetched anew for each selection drawn, whereas UseThemeInNativeLists hands its colours
 * over once, when called.
 */
#include "wiauiextension/overridenrenderer.h"

#include "dirlink/ui/theme.h"
#include "kvnui/dvwdataviewlistctrl.h"

#include <wx/brush.h>
#include <wx/dataview.h>
#include <wx/dc.h>
#include <wx/pen.h>

namespace
{

bool InDataView(wxWindow* win)
{
    // The rows are drawn in a child window of the control, so the parent is tested; a null or
    // parentless window gives false.
    return win && dynamic_cast<wxDataViewCtrl*>(win->GetParent()) != nullptr;
}

} // namespace

void OverridenRenderer::UseThemeInNativeLists()
{
    const std::shared_ptr<ITheme> theme = GetTheme();
    DVWDataViewListCtrl::SetSelectionColours(theme->m_selectionFocused, theme->m_selectionUnfocused);
}

OverridenRenderer::OverridenRenderer() : wxDelegateRendererNative(wxRendererNative::GetDefault())
{
}

void OverridenRenderer::DrawItemSelectionRect(wxWindow* win, wxDC& dc, const wxRect& rect, int flags)
{
    if (!InDataView(win))
    {
        wxDelegateRendererNative::DrawItemSelectionRect(win, dc, rect, flags);
        return;
    }
    const std::shared_ptr<ITheme> theme = GetTheme();
    wxBrush brush;
    if ((flags & wxCONTROL_SELECTED) && (flags & wxCONTROL_FOCUSED))
        brush = wxBrush(theme->m_selectionFocused, wxBRUSHSTYLE_SOLID);
    else if (flags & wxCONTROL_SELECTED)
        brush = wxBrush(theme->m_selectionUnfocused, wxBRUSHSTYLE_SOLID);
    else
        brush = *wxBLUE_BRUSH;
    dc.SetBrush(brush);
    dc.SetPen(*wxTRANSPARENT_PEN);
    dc.DrawRectangle(rect);
    // Dispatches to the override below.
    if ((flags & wxCONTROL_CURRENT) && (flags & wxCONTROL_FOCUSED))
        DrawFocusRect(win, dc, rect, flags);
}

void OverridenRenderer::DrawFocusRect(wxWindow* win, wxDC& dc, const wxRect& rect, int flags)
{
    if (InDataView(win))
        return;
    wxDelegateRendererNative::DrawFocusRect(win, dc, rect, flags);
}
