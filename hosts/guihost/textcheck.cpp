#include "hosts/guihost/textcheck.h"

#include "dirlink/ui/toolbarbutton.h"
#include "kvnui/dvwdataviewlistctrl.h"
#include "platform/screencapture.h"

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/dcclient.h>
#include <wx/hyperlink.h>
#include <wx/image.h>
#include <wx/radiobut.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/uiaction.h>
#include <wx/tglbtn.h>

#include <glib.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>

namespace
{

wxString Describe(wxWindow* window)
{
    return wxString::Format("%s \"%s\"", window->GetClassInfo()->GetClassName(), window->GetName());
}

wxSize TextSize(wxWindow* window, const wxString& text)
{
    wxClientDC dc(window);
    dc.SetFont(window->GetFont());
    return dc.GetMultiLineTextExtent(text);
}

// The list shows its columns within its visible width: a column reaching
// past the right edge has its end cut off, as nothing shows that the list
// scrolls there.
void CheckListEdge(DVWDataViewListCtrl* list, std::vector<wxString>& cut)
{
    GtkTreeView* tree = GTK_TREE_VIEW(list->GtkGetTreeView());
    if (!gtk_widget_get_realized(GTK_WIDGET(tree)))
        return;
    GdkRectangle visible{};
    gtk_tree_view_get_visible_rect(tree, &visible);
    for (unsigned int c = 0; c < list->GetColumnCount(); ++c)
    {
        wxDataViewColumn* column = list->GetColumn(c);
        if (!column || column->IsHidden())
            continue;
        GtkTreeViewColumn* native = GTK_TREE_VIEW_COLUMN(column->GetGtkHandle());
        const int right = gtk_tree_view_column_get_x_offset(native) + gtk_tree_view_column_get_width(native);
        if (right > visible.width)
            cut.push_back(
                wxString::Format("%s: column \"%s\" ends %d pixels past the list's visible width of %d",
                                 Describe(list), column->GetTitle(), right - visible.width, visible.width));
    }
}

void CheckList(DVWDataViewListCtrl* list, std::vector<wxString>& cut)
{
    CheckListEdge(list, cut);
    const unsigned int rows = list->GetItemCount();
    for (unsigned int c = 0; c < list->GetColumnCount(); ++c)
    {
        wxDataViewColumn* column = list->GetColumn(c);
        if (!column || column->IsHidden())
            continue;
        const int width = column->GetWidth();
        const int header = list->HeaderWidthNeeded(c);
        if (header > width)
            cut.push_back(wxString::Format("%s: header \"%s\" needs %d pixels, has %d", Describe(list),
                                           column->GetTitle(), header, width));
        // Enough rows to see a column's kind; the rest are alike.
        for (unsigned int row = 0; row < std::min(rows, 200u); ++row)
        {
            const wxString text = list->GetTextValue(row, column->GetModelColumn());
            const int needed = list->CellWidthNeeded(c, text);
            if (needed > width)
                cut.push_back(wxString::Format("%s: cell \"%s\" of \"%s\" needs %d pixels, has %d",
                                               Describe(list), text, column->GetTitle(), needed, width));
        }
    }
}

void CheckWindow(wxWindow* window, std::vector<wxString>& cut)
{
    if (!window->IsShownOnScreen())
        return;
    const wxSize size = window->GetSize();
    if (auto* list = dynamic_cast<DVWDataViewListCtrl*>(window))
    {
        CheckList(list, cut);
        return;
    }
    if (auto* label = dynamic_cast<wxStaticText*>(window))
    {
        const wxSize text = TextSize(label, label->GetLabelText());
        const wxSize room = label->GetClientSize();
        if (text.x > room.x || text.y > room.y)
            cut.push_back(wxString::Format("%s: \"%s\" needs %dx%d pixels, has %dx%d", Describe(label),
                                           label->GetLabelText(), text.x, text.y, room.x, room.y));
        return;
    }
    if (auto* choice = dynamic_cast<wxChoice*>(window))
    {
        // The room of the arrow and the frame is what the widest item
        // leaves of the best width.
        int widest = 0;
        for (unsigned int i = 0; i < choice->GetCount(); ++i)
            widest = std::max(widest, TextSize(choice, choice->GetString(i)).x);
        const int needed =
            TextSize(choice, choice->GetStringSelection()).x + choice->GetBestSize().x - widest;
        if (!choice->GetStringSelection().empty() && needed > size.x)
            cut.push_back(wxString::Format("%s: \"%s\" needs %d pixels, has %d", Describe(choice),
                                           choice->GetStringSelection(), needed, size.x));
        return;
    }
    if (auto* toolbarButton = dynamic_cast<ToolbarButton*>(window))
    {
        const int text = TextSize(toolbarButton, toolbarButton->GetText()).x;
        if (text > size.x)
            cut.push_back(wxString::Format("%s: \"%s\" needs %d pixels, has %d", Describe(toolbarButton),
                                           toolbarButton->GetText(), text, size.x));
        return;
    }
    // A single-line entry shorter than its font needs cuts the letters'
    // lower parts (g, j, y, the underscore).
    if (auto* entry = dynamic_cast<wxTextCtrl*>(window); entry && !entry->IsMultiLine())
    {
        // A line of the font and the frame's pixel above and below.
        const int needed = TextSize(entry, wxS("Ag|_jy")).y + 2;
        if (needed > size.y)
            cut.push_back(wxString::Format("%s: \"%s\" needs a height of %d pixels, has %d", Describe(entry),
                                           entry->GetValue(), needed, size.y));
        return;
    }
    // Native controls that show a label ask for the room it needs.
    const bool labelled = dynamic_cast<wxButton*>(window) || dynamic_cast<wxCheckBox*>(window) ||
                          dynamic_cast<wxRadioButton*>(window) || dynamic_cast<wxToggleButton*>(window) ||
                          dynamic_cast<wxHyperlinkCtrl*>(window);
    auto* control = dynamic_cast<wxControl*>(window);
    if (labelled && control && !control->GetLabelText().empty())
    {
        const wxSize best = control->GetBestSize();
        if (best.x > size.x || best.y > size.y)
            cut.push_back(wxString::Format("%s: \"%s\" needs %dx%d pixels, has %dx%d", Describe(control),
                                           control->GetLabelText(), best.x, best.y, size.x, size.y));
    }
}

void Walk(wxWindow* window, std::vector<wxString>& cut)
{
    CheckWindow(window, cut);
    for (wxWindow* child : window->GetChildren())
    {
        if (!child->IsTopLevel())
            Walk(child, cut);
    }
}

// Luminance, 0 to 255.
int Luminance(const unsigned char* rgb)
{
    return (299 * rgb[0] + 587 * rgb[1] + 114 * rgb[2]) / 1000;
}

// Whether the text in area of the picture stands out from its ground: the
// ground is the area's most common colour; ink differs from it in
// luminance by 40 % of the scale or more, as even a disabled label does.
bool Reads(const wxImage& picture, wxRect area)
{
    area.Intersect(wxRect(picture.GetSize()));
    if (area.IsEmpty())
        return true;
    std::map<unsigned long, int> counts;
    for (int y = area.y; y < area.GetBottom() + 1; ++y)
    {
        for (int x = area.x; x < area.GetRight() + 1; ++x)
        {
            const unsigned char* p = picture.GetData() + 3 * (y * picture.GetWidth() + x);
            ++counts[(p[0] << 16) | (p[1] << 8) | p[2]];
        }
    }
    const auto ground = std::max_element(counts.begin(), counts.end(),
                                         [](const auto& a, const auto& b) { return a.second < b.second; })
                            ->first;
    const unsigned char groundRgb[3] = {static_cast<unsigned char>(ground >> 16),
                                        static_cast<unsigned char>(ground >> 8),
                                        static_cast<unsigned char>(ground)};
    const int groundLuminance = Luminance(groundRgb);
    int ink = 0;
    for (const auto& [colour, count] : counts)
    {
        const unsigned char rgb[3] = {static_cast<unsigned char>(colour >> 16),
                                      static_cast<unsigned char>(colour >> 8),
                                      static_cast<unsigned char>(colour)};
        if (std::abs(Luminance(rgb) - groundLuminance) >= 102)
            ink += count;
    }
    // A few strokes' worth: even "OR" or "." has more.
    return ink >= 4;
}

// The part of a shown control where its text is drawn, in screen
// coordinates; empty for a control without a text to judge.
wxRect TextArea(wxWindow* window)
{
    const wxRect shown = window->GetScreenRect();
    if (auto* label = dynamic_cast<wxStaticText*>(window))
        return label->GetLabelText().empty() ? wxRect() : shown;
    if (dynamic_cast<wxCheckBox*>(window) || dynamic_cast<wxRadioButton*>(window))
    {
        // The label follows the mark: the last text-width of the best size.
        auto* control = static_cast<wxControl*>(window);
        if (control->GetLabelText().Strip(wxString::both).empty())
            return wxRect();
        const int text = TextSize(control, control->GetLabelText()).x;
        const int end = std::min(control->GetBestSize().x, shown.width);
        return wxRect(shown.x + std::max(0, end - text), shown.y, std::min(text, end), shown.height);
    }
    if (auto* entry = dynamic_cast<wxTextCtrl*>(window))
        return entry->GetValue().empty() ? wxRect() : wxRect(shown).Deflate(3);
    return wxRect();
}

// Each shown cell of the list with a text is judged on its own ground: a
// colour given to the rows must read on the ground the rows are drawn on.
void CheckListCells(DVWDataViewListCtrl* list, const wxImage& picture, const wxPoint& origin,
                    std::vector<wxString>& unreadable)
{
    const wxRect shown = list->GetScreenRect();
    for (int row = 0; row < list->GetItemCount(); ++row)
    {
        const wxDataViewItem item = DVWDataViewListCtrl::ItemOfShownRow(list, row);
        for (unsigned int c = 0; c < list->GetColumnCount(); ++c)
        {
            wxDataViewColumn* column = list->GetColumn(c);
            if (!column || column->IsHidden())
                continue;
            const wxString text = list->GetTextValue(row, column->GetModelColumn());
            if (text.Strip(wxString::both).empty())
                continue;
            wxRect cell = list->GetItemRect(item, column);
            if (cell.IsEmpty())
                continue;
            cell.SetPosition(list->ClientToScreen(cell.GetPosition()));
            // Rows scrolled out of sight show nothing to judge.
            cell.Intersect(shown);
            if (cell.IsEmpty())
                continue;
            if (!Reads(picture, wxRect(cell.GetPosition() - origin, cell.GetSize())))
                unreadable.push_back(
                    wxString::Format("%s: cell \"%s\" of \"%s\" does not stand out from its ground",
                                     Describe(list), text, column->GetTitle()));
        }
    }
}

void WalkForUnreadable(wxWindow* window, const wxImage& picture, const wxPoint& origin,
                       std::vector<wxString>& unreadable)
{
    if (!window->IsShownOnScreen())
        return;
    if (auto* list = dynamic_cast<DVWDataViewListCtrl*>(window))
    {
        CheckListCells(list, picture, origin, unreadable);
        return;
    }
    const wxRect area = TextArea(window);
    if (!area.IsEmpty() && !Reads(picture, wxRect(area.GetPosition() - origin, area.GetSize())))
    {
        auto* control = dynamic_cast<wxControl*>(window);
        auto* entry = dynamic_cast<wxTextCtrl*>(window);
        unreadable.push_back(wxString::Format("%s: \"%s\" does not stand out from its ground",
                                              Describe(window),
                                              entry ? entry->GetValue() : control->GetLabelText()));
    }
    for (wxWindow* child : window->GetChildren())
    {
        if (!child->IsTopLevel())
            WalkForUnreadable(child, picture, origin, unreadable);
    }
}

bool Within(wxWindow* window, wxWindow* top)
{
    for (; window; window = window->GetParent())
    {
        if (window == top)
            return true;
        if (window->IsTopLevel())
            return false;
    }
    return false;
}

// The first window of the tree, in the order Tab takes, that Tab stops at.
wxWindow* FirstStop(wxWindow* window)
{
    for (wxWindow* child : window->GetChildren())
    {
        if (child->IsTopLevel() || !child->IsShownOnScreen() || !child->IsEnabled())
            continue;
        if (wxWindow* inside = FirstStop(child))
            return inside;
        if (child->AcceptsFocusFromKeyboard())
            return child;
    }
    return nullptr;
}

std::vector<uint8_t> Capture(const wxRect& area)
{
    std::vector<uint8_t> rgb;
    if (!kvnplatform::CaptureScreenArea(area.x, area.y, area.width, area.height, rgb))
        rgb.clear();
    return rgb;
}

wxString Label(wxWindow* window)
{
    if (auto* entry = dynamic_cast<wxTextCtrl*>(window))
        return entry->GetValue();
    return window->GetLabel();
}

int s_warnings = 0;

GLogWriterOutput CountingWriter(GLogLevelFlags level, const GLogField* fields, gsize count, gpointer data)
{
    if (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING))
    {
        for (gsize i = 0; i < count; ++i)
        {
            if (std::strcmp(fields[i].key, "GLIB_DOMAIN") != 0 || fields[i].length != -1)
                continue;
            const char* domain = static_cast<const char*>(fields[i].value);
            if (std::strncmp(domain, "Gtk", 3) == 0 || std::strncmp(domain, "Gdk", 3) == 0 ||
                std::strncmp(domain, "GLib", 4) == 0 || std::strncmp(domain, "Pango", 5) == 0)
                ++s_warnings;
        }
    }
    return g_log_writer_default(level, fields, count, data);
}

} // namespace

std::vector<wxString> FindCutTexts(wxWindow* top)
{
    std::vector<wxString> cut;
    if (top)
        Walk(top, cut);
    return cut;
}

std::vector<wxString> FindUnreadableTexts(wxWindow* top, const wxImage& picture, const wxPoint& origin)
{
    std::vector<wxString> unreadable;
    if (top && picture.IsOk())
        WalkForUnreadable(top, picture, origin, unreadable);
    return unreadable;
}

std::vector<wxString> FindUnmarkedFocusStops(wxWindow* top, const std::function<void()>& settle)
{
    std::vector<wxString> unmarked;
    if (!top || !top->IsShownOnScreen())
        return unmarked;
    // The window holds the keyboard, as the window a user works in does: the
    // toolkit marks the focus only there. Without a window manager the
    // display gives it the window itself.
    wxWindow* frame = wxGetTopLevelParent(top);
    if (GdkWindow* shown = frame ? gtk_widget_get_window(frame->GetHandle()) : nullptr)
        gdk_window_focus(shown, GDK_CURRENT_TIME);
    // And the user moves by keys, which lets the toolkit draw its focus
    // rings (the first Tab does that).
    if (frame && GTK_IS_WINDOW(frame->GetHandle()))
        gtk_window_set_focus_visible(GTK_WINDOW(frame->GetHandle()), TRUE);
    settle();
    // From the first stop when the focus lies where Tab does not stop; a
    // window without stops has nothing to show.
    wxWindow* focus = wxWindow::FindFocus();
    if (!Within(focus, top) || focus == top || !focus->AcceptsFocusFromKeyboard())
    {
        wxWindow* first = FirstStop(top);
        if (!first)
            return unmarked;
        first->SetFocus();
        settle();
    }
    std::set<wxWindow*> visited;
    // A window has fewer stops than this; the bound only ends a focus that
    // never comes round.
    for (int step = 0; step < 100; ++step)
    {
        wxWindow* stop = wxWindow::FindFocus();
        if (!Within(stop, top) || !visited.insert(stop).second)
            break;
        // The control's own area only: a neighbour taking the focus next
        // changes its own.
        wxRect area = stop->GetScreenRect();
        area.Intersect(top->GetScreenRect());
        settle();
        const std::vector<uint8_t> focused = Capture(area);
        // Tab as the user presses it, through the display.
        wxUIActionSimulator().Char(WXK_TAB);
        settle();
        // A window with one stop keeps the focus there: nothing to compare.
        const bool moved = wxWindow::FindFocus() != stop;
        const std::vector<uint8_t> after = Capture(area);
        // Judged where a control claims the stop; the focus may also rest
        // on a holder the toolkit gave it to, which Tab leaves.
        if (moved && stop->AcceptsFocusFromKeyboard() && !focused.empty() && focused == after)
            unmarked.push_back(
                wxString::Format("%s \"%s\" in %s shows no focus", Describe(stop), Label(stop),
                                 stop->GetParent() ? Describe(stop->GetParent()) : wxString()));
        if (!moved)
            break;
    }
    return unmarked;
}

void CountToolkitWarnings()
{
    g_log_set_writer_func(CountingWriter, nullptr, nullptr);
}

int ToolkitWarningCount()
{
    return s_warnings;
}
