/*
 * Measures an entry from the font and style its GTK widget has now and raises the minimum height
 * of single-line entries that are too low, walking down the window tree.
 */
#include "dirlink/ui/entryfit.h"

#include <wx/textctrl.h>

#include <gtk/gtk.h>

#include <algorithm>

int EntryHeightForFont(wxTextCtrl* entry)
{
    GtkWidget* widget = GTK_WIDGET(entry->GetHandle());
    // Without a GtkEntry there is no entry style to read, so wx's own best height serves.
    if (!widget || !GTK_IS_ENTRY(widget))
        return entry->GetBestSize().y;
    PangoContext* context = gtk_widget_get_pango_context(widget);
    PangoFontMetrics* metrics = pango_context_get_metrics(
        context, pango_context_get_font_description(context), pango_context_get_language(context));
    // Pango counts in fractions of a pixel; the sum is rounded up once, so 12.3 and 3.4 give 16.
    const int line =
        PANGO_PIXELS_CEIL(pango_font_metrics_get_ascent(metrics) + pango_font_metrics_get_descent(metrics));
    pango_font_metrics_unref(metrics);
    GtkStyleContext* style = gtk_widget_get_style_context(widget);
    const GtkStateFlags state = gtk_style_context_get_state(style);
    GtkBorder border{};
    GtkBorder padding{};
    gtk_style_context_get_border(style, state, &border);
    gtk_style_context_get_padding(style, state, &padding);
    // One pixel above and below the line for the caret's ends.
    return line + border.top + border.bottom + padding.top + padding.bottom + 2;
}

void FitEntriesToFont(wxWindow* window)
{
    if (auto* entry = dynamic_cast<wxTextCtrl*>(window); entry && entry->IsSingleLine())
    {
        const int needed = EntryHeightForFont(entry);
        const wxSize least = entry->GetMinSize();
        // Only the height is ever raised: a minimum of 30 stays when 26 is needed.
        if (std::max(least.y, entry->GetBestSize().y) < needed)
            entry->SetMinSize(wxSize(least.x, needed));
    }
    for (wxWindow* child : window->GetChildren())
    {
        // A dialog or frame owned by this window is a tree of its own and is left alone.
        if (!child->IsTopLevel())
            FitEntriesToFont(child);
    }
}
