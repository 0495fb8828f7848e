#include "kvnui/dvwdataviewlistctrl.h"

#include "dirlink/ui/theme.h"
#include "kvnservices/kvnautomation.h"
#include "kvnui/discoverylistmodel.h"
#include "kvnui/listctrlautomation.h"
#include "platform/windowmessage.h"

#include <wx/settings.h>

#include <algorithm>

#include <gtk/gtk.h>

namespace
{

// The native list handles its presses itself, before the toolkit sees them:
// a press that the control would drop is stopped here. Double clicks are
// not filtered.
gboolean OnNativeButtonPress(GtkWidget* tree, GdkEventButton* event, gpointer data)
{
    auto* list = static_cast<DVWDataViewListCtrl*>(data);
    if (event->type != GDK_BUTTON_PRESS || (event->button != 1 && event->button != 3) ||
        event->window != gtk_tree_view_get_bin_window(GTK_TREE_VIEW(tree)))
        return FALSE;
    gint x = 0;
    gint y = 0;
    gtk_tree_view_convert_bin_window_to_widget_coords(GTK_TREE_VIEW(tree), static_cast<gint>(event->x),
                                                      static_cast<gint>(event->y), &x, &y);
    return list->AcceptsPress(wxPoint(x, y)) ? FALSE : TRUE;
}

void RefitLater(GtkWidget*, gpointer data)
{
    // After the signal's own work has ended: the header is styled by then.
    static_cast<DVWDataViewListCtrl*>(data)->CallAfter(&DVWDataViewListCtrl::RefitColumns);
}

GtkWidget* HeaderButton(wxDataViewColumn* column)
{
    return gtk_tree_view_column_get_button(GTK_TREE_VIEW_COLUMN(column->GetGtkHandle()));
}

wxColour s_selectionFocused;
wxColour s_selectionUnfocused;

// Dark text on a light selection, light text on a dark one.
const char* TextOn(const wxColour& background)
{
    const double luminance =
        0.299 * background.Red() + 0.587 * background.Green() + 0.114 * background.Blue();
    return luminance > 150 ? "#000000" : "#FFFFFF";
}

constexpr long ListStyle = wxBORDER_THEME | wxDV_ROW_LINES | wxDV_VERT_RULES | wxDV_HORIZ_RULES;

bool SameItems(const wxDataViewItemArray& shown, const wxDataViewItemArray& recorded)
{
    if (shown.size() != recorded.size())
        return false;
    for (const wxDataViewItem& item : recorded)
    {
        if (std::find(shown.begin(), shown.end(), item) == shown.end())
            return false;
    }
    return true;
}

} // namespace

DVWDataViewListCtrl::DVWDataViewListCtrl(wxWindow* parent, wxWindowID, const wxPoint& pos, const wxSize& size,
                                         long, const wxValidator& validator)
    : wxDataViewListCtrl(parent, wxID_ANY, pos, size, ListStyle, validator)
{
    Bind(wxEVT_DATAVIEW_SELECTION_CHANGED, &DVWDataViewListCtrl::OnSelectionChanged, this);
    Bind(wxEVT_LEFT_DOWN, &DVWDataViewListCtrl::OnMouseDown, this);
    Bind(wxEVT_RIGHT_DOWN, &DVWDataViewListCtrl::OnMouseDown, this);
    // The native GTK list sends no paint event for its rows: the recorded
    // selection is brought back when the control next goes idle instead.
    Bind(wxEVT_IDLE, &DVWDataViewListCtrl::OnIdle, this);
    Bind(kvnplatform::EVT_KVN_WINDOW_MESSAGE, &DVWDataViewListCtrl::OnWindowMessage, this);
    // The header's final style is known once the list is on the screen.
    g_signal_connect_after(GtkGetTreeView(), "realize", G_CALLBACK(RefitLater), this);
    g_signal_connect_after(GtkGetTreeView(), "map", G_CALLBACK(RefitLater), this);
    g_signal_connect(GtkGetTreeView(), "button-press-event", G_CALLBACK(OnNativeButtonPress), this);
    // wxGTK 3.2 keeps no alternate-row colour (the call answers false): the
    // native list draws its rows in the desktop theme's colours.
    SetAlternateRowColour(GetTheme()->m_alternateRow);
    ApplySelectionColours();
    m_automation = std::make_unique<ListCtrlAutomation>(this);
    m_automation->SetControl(
        KVNAutomation::GetAutomationControl(AutomationControl::ListControl, m_automation.get()));
}

int DVWDataViewListCtrl::ColumnsWidth() const
{
    int columns = 0;
    for (unsigned int i = 0; i < GetColumnCount(); ++i)
    {
        wxDataViewColumn* column = GetColumn(i);
        if (!column || column->IsHidden())
            continue;
        // The width the column was fitted to, else the width it was given
        // (kept by the toolkit as its fixed width); the room a column takes
        // beyond it when the list grows does not count.
        const auto fit = m_fits.find(i);
        const int given =
            fit != m_fits.end()
                ? fit->second.fitted
                : gtk_tree_view_column_get_fixed_width(GTK_TREE_VIEW_COLUMN(column->GetGtkHandle()));
        columns += std::max(given > 0 ? given : column->GetWidth(), column->GetMinWidth());
    }
    return columns;
}

wxSize DVWDataViewListCtrl::DoGetBestSize() const
{
    wxSize best = wxDataViewListCtrl::DoGetBestSize();
    const wxSize frame = GetWindowBorderSize();
    const int columns = ColumnsWidth();
    if (columns > 0)
        best.x = std::max(best.x, columns + frame.x + wxSystemSettings::GetMetric(wxSYS_VSCROLL_X, this));
    // A useful number of rows below the header.
    best.y = std::max(best.y, HeaderHeight() + ShownRows * RowHeight() + frame.y);
    return best;
}

int DVWDataViewListCtrl::CellWidthNeeded(unsigned int index, const wxString& text) const
{
    wxDataViewColumn* column = GetColumn(index);
    if (!column)
        return 0;
    GtkWidget* tree = const_cast<DVWDataViewListCtrl*>(this)->GtkGetTreeView();
    PangoLayout* layout = gtk_widget_create_pango_layout(tree, text.utf8_str());
    PangoRectangle logical{};
    pango_layout_get_pixel_extents(layout, nullptr, &logical);
    g_object_unref(layout);
    gint xpad = 0;
    gint ypad = 0;
    gtk_cell_renderer_get_padding(column->GetRenderer()->GetGtkHandle(), &xpad, &ypad);
    // The tree view draws a cell inside its column less its separator and,
    // with vertical rules, the rule's width; the renderer pads the text on
    // both sides.
    gint separator = 0;
    gint rule = 0;
    gtk_widget_style_get(tree, "horizontal-separator", &separator, "grid-line-width", &rule, nullptr);
    if (!HasFlag(wxDV_VERT_RULES))
        rule = 0;
    return logical.width + 2 * xpad + separator + rule + 1;
}

int DVWDataViewListCtrl::HeaderWidthNeeded(unsigned int index) const
{
    wxDataViewColumn* column = GetColumn(index);
    if (!column)
        return 0;
    GtkTreeViewColumn* native = GTK_TREE_VIEW_COLUMN(column->GetGtkHandle());
    GtkWidget* button = gtk_tree_view_column_get_button(native);
    if (!button)
        return 0;
    gint least = 0;
    gint natural = 0;
    gtk_widget_get_preferred_width(button, &least, &natural);
    // The header holds the title and the sort arrow side by side; an arrow
    // hidden now (the column is not sorted) still needs its room when the
    // user sorts by the column.
    GtkWidget* row = gtk_bin_get_child(GTK_BIN(button));
    int arrowRoom = 0;
    if (row && GTK_IS_BOX(row))
    {
        GList* children = gtk_container_get_children(GTK_CONTAINER(row));
        for (GList* child = children; child; child = child->next)
        {
            GtkWidget* widget = GTK_WIDGET(child->data);
            if (!GTK_IS_IMAGE(widget) || gtk_widget_get_visible(widget))
                continue;
            gint arrowLeast = 0;
            gint arrowNatural = 0;
            gtk_widget_get_preferred_width(widget, &arrowLeast, &arrowNatural);
            arrowRoom += std::max({arrowLeast, arrowNatural, 16}) + gtk_box_get_spacing(GTK_BOX(row));
        }
        g_list_free(children);
    }
    return std::max(least, natural) + arrowRoom;
}

int DVWDataViewListCtrl::HeaderHeight() const
{
    GtkWidget* tree = const_cast<DVWDataViewListCtrl*>(this)->GtkGetTreeView();
    if (GetColumnCount() == 0 || !gtk_tree_view_get_headers_visible(GTK_TREE_VIEW(tree)))
        return 0;
    int height = 0;
    for (unsigned int i = 0; i < GetColumnCount(); ++i)
    {
        GtkWidget* button =
            gtk_tree_view_column_get_button(GTK_TREE_VIEW_COLUMN(GetColumn(i)->GetGtkHandle()));
        gint least = 0;
        gint natural = 0;
        if (button)
            gtk_widget_get_preferred_height(button, &least, &natural);
        height = std::max({height, least, natural});
    }
    return height;
}

int DVWDataViewListCtrl::RowHeight() const
{
    GtkWidget* tree = const_cast<DVWDataViewListCtrl*>(this)->GtkGetTreeView();
    PangoLayout* layout = gtk_widget_create_pango_layout(tree, "Ag");
    PangoRectangle logical{};
    pango_layout_get_pixel_extents(layout, nullptr, &logical);
    g_object_unref(layout);
    int height = logical.height;
    for (unsigned int i = 0; i < GetColumnCount(); ++i)
    {
        gint least = 0;
        gint natural = 0;
        gtk_cell_renderer_get_preferred_height(GetColumn(i)->GetRenderer()->GetGtkHandle(), tree, &least,
                                               &natural);
        height = std::max({height, least, natural});
    }
    gint separator = 0;
    gtk_widget_style_get(tree, "vertical-separator", &separator, nullptr);
    return height + separator;
}

int DVWDataViewListCtrl::LeastColumnWidth(unsigned int column) const
{
    const auto found = m_fits.find(column);
    return found == m_fits.end() ? -1 : found->second.least;
}

int DVWDataViewListCtrl::FittedColumnWidth(unsigned int column) const
{
    const auto found = m_fits.find(column);
    return found == m_fits.end() ? -1 : found->second.fitted;
}

void DVWDataViewListCtrl::FitColumn(unsigned int index, const wxArrayString& widestValues)
{
    wxDataViewColumn* column = GetColumn(index);
    if (!column)
        return;
    auto found = m_fits.find(index);
    if (found == m_fits.end())
    {
        const int given = gtk_tree_view_column_get_fixed_width(GTK_TREE_VIEW_COLUMN(column->GetGtkHandle()));
        found = m_fits.emplace(index, ColumnFit{std::max(given, column->GetWidth()), 0, widestValues}).first;
        // A header's style settles (or changes with the window's focus)
        // after the list is shown, and with it the room its title needs.
        if (GtkWidget* button = HeaderButton(column))
            g_signal_connect_after(button, "style-updated", G_CALLBACK(RefitLater), this);
    }
    else if (&found->second.widest != &widestValues)
    {
        found->second.widest = widestValues;
    }
    int width = std::max(found->second.least, HeaderWidthNeeded(index));
    for (const wxString& text : found->second.widest)
        width = std::max(width, CellWidthNeeded(index, text));
    found->second.fitted = width;
    column->SetWidth(width);
    RaiseLeastWidth();
}

void DVWDataViewListCtrl::SetFillColumn(unsigned int index)
{
    for (unsigned int i = 0; i < GetColumnCount(); ++i)
        gtk_tree_view_column_set_expand(GTK_TREE_VIEW_COLUMN(GetColumn(i)->GetGtkHandle()), i == index);
}

void DVWDataViewListCtrl::RaiseLeastWidth()
{
    InvalidateBestSize();
    // The columns' room is the least the list takes, with or without a size
    // of its own: a sizer that gave it less would push the last column past
    // the right edge, where the toolkit shows no sign that the list scrolls.
    const int wanted =
        ColumnsWidth() + GetWindowBorderSize().x + wxSystemSettings::GetMetric(wxSYS_VSCROLL_X, this);
    if (GetMinWidth() < wanted)
        SetMinSize(wxSize(wanted, GetMinHeight()));
}

void DVWDataViewListCtrl::SetSelectionColours(const wxColour& focused, const wxColour& unfocused)
{
    s_selectionFocused = focused;
    s_selectionUnfocused = unfocused;
}

void DVWDataViewListCtrl::ApplySelectionColours()
{
    // The rows are drawn on the theme's list ground, so they take the
    // theme's list text: a text colour the window around the list was given
    // (its own ground's) would otherwise pass down to them through the
    // toolkit's style and may not read here.
    wxString rules = "treeview.view { color: @theme_text_color; }\n";
    if (s_selectionFocused.IsOk() && s_selectionUnfocused.IsOk())
        rules += wxString::Format(
            "treeview.view:selected { background-color: %s; color: %s; }\n"
            "treeview.view:selected:focus { background-color: %s; color: %s; }\n",
            s_selectionUnfocused.GetAsString(wxC2S_HTML_SYNTAX), TextOn(s_selectionUnfocused),
            s_selectionFocused.GetAsString(wxC2S_HTML_SYNTAX), TextOn(s_selectionFocused));
    GtkCssProvider* provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider, rules.utf8_str(), -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(GtkGetTreeView()),
                                   GTK_STYLE_PROVIDER(provider), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(provider);
}

void DVWDataViewListCtrl::RefitColumns()
{
    for (auto& fit : m_fits)
        FitColumn(fit.first, fit.second.widest);
    if (m_fits.empty() || !GetParent())
        return;
    // A window laid out before the columns grew (the font or the header's
    // style settled once shown) grows to the list's new least width, so
    // that the last column does not run past the list's right edge.
    wxWindow* top = wxGetTopLevelParent(this);
    if (top && top != this && GetSize().x < GetMinWidth())
    {
        const wxSize best = top->GetBestSize();
        if (best.x > top->GetSize().x)
            top->SetSize(wxSize(best.x, top->GetSize().y));
    }
    GetParent()->Layout();
}

bool DVWDataViewListCtrl::SetFont(const wxFont& font)
{
    if (!wxDataViewListCtrl::SetFont(font))
        return false;
    RefitColumns();
    return true;
}

DVWDataViewListCtrl::~DVWDataViewListCtrl()
{
    ReleaseOwnOrderModel();
    g_signal_handlers_disconnect_by_data(GtkGetTreeView(), this);
    for (const auto& fit : m_fits)
        if (wxDataViewColumn* column = GetColumn(fit.first))
            if (GtkWidget* button = HeaderButton(column))
                g_signal_handlers_disconnect_by_data(button, this);
    m_automation.reset();
}

bool DVWDataViewListCtrl::AssociateModel(wxDataViewModel* model)
{
    ReleaseOwnOrderModel();
    if (!wxDataViewListCtrl::AssociateModel(model))
        return false;
    m_ownOrderModel = dynamic_cast<DiscoveryListModel*>(model);
    if (m_ownOrderModel)
    {
        m_ownOrderModel->SetSortOrderSource([this](unsigned int& column, bool& ascending)
                                            { return OwnSortOrder(column, ascending); });
        m_ownOrderModel->SetRowsMovedHandler([this](const std::vector<unsigned int>& rowNow)
                                             { OnRowsMoved(rowNow); });
    }
    return true;
}

void DVWDataViewListCtrl::AppendItem(const wxVector<wxVariant>& values, wxUIntPtr data)
{
    wxDataViewListCtrl::AppendItem(values, data);
    if (m_ownOrderModel)
        m_ownOrderModel->PlaceLastRow();
}

void DVWDataViewListCtrl::ReleaseOwnOrderModel()
{
    // The model may outlive the control.
    if (m_ownOrderModel)
    {
        m_ownOrderModel->SetSortOrderSource(nullptr);
        m_ownOrderModel->SetRowsMovedHandler(nullptr);
        m_ownOrderModel = nullptr;
    }
}

bool DVWDataViewListCtrl::OwnSortOrder(unsigned int& column, bool& ascending)
{
    const wxDataViewColumn* sorting = GetSortingColumn();
    if (!sorting)
        return false;
    column = sorting->GetModelColumn();
    ascending = sorting->IsSortOrderAscending();
    // Where the list stands, so that moving rows leaves it there (unless it
    // is still to be scrolled back after a reset).
    if (m_scrollBackTries == 0)
        m_scrollBeforeMove =
            gtk_adjustment_get_value(gtk_scrollable_get_vadjustment(GTK_SCROLLABLE(GtkGetTreeView())));
    return true;
}

void DVWDataViewListCtrl::OnRowsMoved(const std::vector<unsigned int>& rowNow)
{
    // Items name rows: the recorded selection follows its rows to where
    // they are now, and the native list shows it there.
    const wxDataViewListStore* store = GetStore();
    wxDataViewItemArray moved;
    for (const wxDataViewItem& item : m_selection)
    {
        const unsigned int row = store->GetRow(item);
        if (item.IsOk() && row < rowNow.size())
            moved.push_back(store->GetItem(rowNow[row]));
    }
    m_selection = moved;
    wxDataViewListCtrl::SetSelections(moved);
    // A reset of the native list scrolls it to the top: it is scrolled back
    // when idle, once it has measured its rows again (all rows are of one
    // height, so the same offset shows the same rows as before).
    m_scrollBackTries = m_scrollBeforeMove > 0 ? 50 : 0;
    if (m_scrollBackTries == 0)
        m_scrollBeforeMove = -1;
}

void DVWDataViewListCtrl::ScrollBack(wxIdleEvent& event)
{
    GtkAdjustment* scroll = gtk_scrollable_get_vadjustment(GTK_SCROLLABLE(GtkGetTreeView()));
    const double reach = gtk_adjustment_get_upper(scroll) - gtk_adjustment_get_page_size(scroll);
    if (reach < m_scrollBeforeMove && --m_scrollBackTries > 0)
    {
        event.RequestMore();
        return;
    }
    gtk_adjustment_set_value(scroll, m_scrollBeforeMove);
    m_scrollBackTries = 0;
    m_scrollBeforeMove = -1;
}

void DVWDataViewListCtrl::RecordSelection()
{
    m_selection.clear();
    wxDataViewListCtrl::GetSelections(m_selection);
}

void DVWDataViewListCtrl::SetSelections(const wxDataViewItemArray& items)
{
    wxDataViewListCtrl::SetSelections(items);
    RecordSelection();
}

void DVWDataViewListCtrl::Select(const wxDataViewItem& item)
{
    wxDataViewListCtrl::Select(item);
    RecordSelection();
}

void DVWDataViewListCtrl::Unselect(const wxDataViewItem& item)
{
    wxDataViewListCtrl::Unselect(item);
    RecordSelection();
}

void DVWDataViewListCtrl::SelectAll()
{
    wxDataViewListCtrl::SelectAll();
    RecordSelection();
}

void DVWDataViewListCtrl::UnselectAll()
{
    wxDataViewListCtrl::UnselectAll();
    m_selection.clear();
}

wxDataViewItem DVWDataViewListCtrl::ItemOfShownRow(const wxDataViewListCtrl* list, unsigned int row)
{
    const wxDataViewListStore* store = list->GetStore();
    if (!store || row >= store->GetItemCount())
        return wxDataViewItem();
    if (!list->GetSortingColumn())
        return store->GetItem(row);
    // Sorted, the native list keeps its own order of the items: the row's
    // path names the item shown there.
    GtkTreePath* path = gtk_tree_path_new_from_indices(static_cast<gint>(row), -1);
    const wxDataViewItem item = list->GTKPathToItem(path);
    gtk_tree_path_free(path);
    return item;
}

int DVWDataViewListCtrl::ShownRowOfItem(const wxDataViewListCtrl* list, const wxDataViewItem& item)
{
    const wxDataViewListStore* store = list->GetStore();
    if (!store || !item.IsOk())
        return -1;
    const wxDataViewColumn* column = list->GetSortingColumn();
    if (!column)
        return static_cast<int>(store->GetRow(item));
    wxDataViewItemArray items;
    store->GetChildren(wxDataViewItem(), items);
    const unsigned int modelColumn = column->GetModelColumn();
    const bool ascending = column->IsSortOrderAscending();
    int before = 0;
    for (const wxDataViewItem& other : items)
    {
        if (other != item && store->Compare(other, item, modelColumn, ascending) < 0)
            ++before;
    }
    return before;
}

void DVWDataViewListCtrl::SelectRowAndNotify(int row)
{
    if (row < 0)
        return;
    const wxDataViewItem item = ItemOfShownRow(this, static_cast<unsigned int>(row));
    if (!item.IsOk())
        return;
    Select(item);
    wxDataViewEvent event(wxEVT_DATAVIEW_SELECTION_CHANGED, this, item);
    ProcessWindowEvent(event);
}

void DVWDataViewListCtrl::RestoreSelection()
{
    wxDataViewItemArray shown;
    wxDataViewListCtrl::GetSelections(shown);
    if (SameItems(shown, m_selection))
        return;
    // Items the model no longer knows cannot be shown selected.
    const wxDataViewListStore* store = GetStore();
    wxDataViewItemArray known;
    for (const wxDataViewItem& item : m_selection)
    {
        if (store && item.IsOk() && store->GetRow(item) < store->GetItemCount() &&
            store->GetItem(store->GetRow(item)) == item)
            known.push_back(item);
    }
    if (SameItems(shown, known))
        return;
    wxDataViewListCtrl::SetSelections(known);
}

void DVWDataViewListCtrl::OnSelectionChanged(wxDataViewEvent& event)
{
    RecordSelection();
    event.Skip();
}

bool DVWDataViewListCtrl::AcceptsPress(const wxPoint& point) const
{
    wxDataViewItem item;
    wxDataViewColumn* column = nullptr;
    HitTest(point, item, column);
    if (!item.IsOk() || !column)
        return false;
    const wxRect cell = GetItemRect(item, column);
    return point.x < cell.x + cell.width;
}

void DVWDataViewListCtrl::OnMouseDown(wxMouseEvent& event)
{
    // On GTK the pointer position and the hit test both use the control's
    // own coordinates, rows below the header; a header window, where there
    // is one, moves the point down by its height.
    wxPoint point = event.GetPosition();
    if (wxWindow* header = FindHeaderCtrl(this))
        point.y += header->GetSize().y;
    if (AcceptsPress(point))
        event.Skip();
}

void DVWDataViewListCtrl::OnIdle(wxIdleEvent& event)
{
    event.Skip();
    RestoreSelection();
    if (m_scrollBackTries > 0)
        ScrollBack(event);
}

void DVWDataViewListCtrl::OnWindowMessage(kvnplatform::WindowMessageEvent& event)
{
    AutomationResult result = 0;
    if (m_automation &&
        m_automation->Notify(&result, event.GetMessage(), event.GetWParam(), event.GetLParam()))
    {
        event.SetResult(static_cast<intptr_t>(result));
        return;
    }
    event.Skip();
}
