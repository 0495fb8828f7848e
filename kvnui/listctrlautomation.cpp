/*
 * Answers questions about a wxDataViewListCtrl for outside automation: a key picks the question, a
 * typed parameter names the row, column or cell, and the answer comes back in a wxAny.
 * ListCtrlAutomation::Get hands its list to DataViewCtrlGet, which checks the key, then the
 * parameter, and only then calls the helpers that read the model and the geometry. Row numbers
 * count top-level rows in the order shown and are turned into items through DVWDataViewListCtrl,
 * so an item's place in the model plays no part. Expanding and collapsing are the two requests
 * that change the list. Notify takes a separate path and forwards messages to m_control.
 */
#include "kvnui/listctrlautomation.h"

#include "kvnui/dvwdataviewlistctrl.h"

#include <wx/headerctrl.h>
#include <wx/position.h>

#include <algorithm>
#include <vector>

namespace
{

using List = AutomationControl::List;
using ItemPosition = AutomationControl::ItemPosition;

// The parameter as an unsigned number; false for another type.
bool UnsignedParam(const wxAny& param, unsigned int& value)
{
    // wxAny keeps signed and unsigned integers as different types, so a signed int holding 3 is
    // refused here rather than converted. On refusal value keeps what it had.
    if (!param.CheckType<unsigned int>())
        return false;
    value = param.As<unsigned int>();
    return true;
}

bool PositionParam(const wxAny& param, ItemPosition& position)
{
    if (!param.CheckType<ItemPosition>())
        return false;
    position = param.As<ItemPosition>();
    return true;
}

// An invalid item stands for the invisible root, whose children are the top-level rows. Without a
// model the count is 0, so a row number checked against it is refused before anything dereferences
// the model.
unsigned int TopLevelCount(wxDataViewListCtrl* list)
{
    wxDataViewModel* model = list->GetModel();
    if (!model)
        return 0;
    wxDataViewItemArray items;
    return model->GetChildren(wxDataViewItem(), items);
}

// The children of an item, in the order they are shown (by their top edge).
wxDataViewItemArray ChildrenInDisplayOrder(wxDataViewListCtrl* list, const wxDataViewItem& item)
{
    wxDataViewItemArray children;
    list->GetModel()->GetChildren(item, children);
    // With no columns, first is null and GetItemRect measures the whole row. Children with equal
    // top edges keep the model's order, because the sort is stable.
    wxDataViewColumn* first = list->GetColumnCount() > 0 ? list->GetColumn(0) : nullptr;
    std::stable_sort(children.begin(), children.end(),
                     [&](const wxDataViewItem& a, const wxDataViewItem& b)
                     { return list->GetItemRect(a, first).y < list->GetItemRect(b, first).y; });
    return children;
}

// The item of a row, or of one of its children; invalid when the row or the
// column is out of range.
wxDataViewItem ItemAt(wxDataViewListCtrl* list, const ItemPosition& position)
{
    if (position.row < 0 || position.row >= TopLevelCount(list))
        return wxDataViewItem();
    wxDataViewItem item = DVWDataViewListCtrl::ItemOfShownRow(list, static_cast<unsigned int>(position.row));
    // A negative subRow means the row itself. One past the last child also leaves the row: with 2
    // children, subRow 1 gives the second child and subRow 2 gives the parent.
    if (position.subRow >= 0)
    {
        const wxDataViewItemArray children = ChildrenInDisplayOrder(list, item);
        if (static_cast<std::uint64_t>(position.subRow) < children.size())
            item = children[position.subRow];
    }
    return item;
}

wxDataViewColumn* ColumnAt(wxDataViewListCtrl* list, std::int64_t column)
{
    // The range is tested on the 64-bit value, before the cast: 4294967296 would otherwise turn
    // into column 0.
    if (column < 0 || column >= list->GetColumnCount())
        return nullptr;
    return list->GetColumn(static_cast<unsigned int>(column));
}

wxString CellText(wxDataViewListCtrl* list, const wxDataViewItem& item, wxDataViewColumn* column)
{
    wxVariant value;
    // The model is asked by the column's model index, which may differ from the column's position
    // in the list. A value that is not plain text, such as a check box state, gives an empty
    // string.
    list->GetModel()->GetValue(value, item, column->GetModelColumn());
    return value.GetType() == wxS("string") ? value.GetString() : wxString();
}

wxAny HeaderColumnRect(wxDataViewListCtrl* list, unsigned int n)
{
    wxWindow* header = FindHeaderCtrl(list);
    // A list without a header window answers an empty rectangle, while a column out of range
    // answers null.
    if (!header)
        return wxRect();
    if (n >= list->GetColumnCount())
        return wxAny();
    wxRect rect = header->GetRect();
    // The left edge is the header's own plus the widths of the columns before n: with widths 50,
    // 80 and 120, column 2 starts 130 to the right of the header's edge and is 120 wide.
    for (unsigned int i = 0; i < n; ++i)
        rect.x += list->GetColumn(i)->GetWidth();
    rect.width = list->GetColumn(n)->GetWidth();
    return rect;
}

// Gives one entry per line shown: a top-level row gives its child count, and each child under an
// expanded row gives -1. A childless row, an expanded row with 2 children and a collapsed one with
// 3 give 0, 2, -1, -1, 3.
std::vector<int> ShownRowChildCounts(wxDataViewListCtrl* list)
{
    std::vector<int> rows;
    wxDataViewModel* model = list->GetModel();
    const unsigned int count = TopLevelCount(list);
    for (unsigned int row = 0; row < count; ++row)
    {
        const wxDataViewItem item = DVWDataViewListCtrl::ItemOfShownRow(list, row);
        wxDataViewItemArray children;
        const unsigned int childCount = model->GetChildren(item, children);
        rows.push_back(static_cast<int>(childCount));
        if (childCount > 0 && list->IsExpanded(item))
            rows.insert(rows.end(), childCount, -1);
    }
    return rows;
}

std::vector<AutomationControl::ItemInfo> RowCells(wxDataViewListCtrl* list, const wxDataViewItem& item)
{
    std::vector<AutomationControl::ItemInfo> cells;
    wxWindow* header = FindHeaderCtrl(list);
    for (unsigned int c = 0; c < list->GetColumnCount(); ++c)
    {
        wxDataViewColumn* column = list->GetColumn(c);
        wxRect rect = list->GetItemRect(item, column);
        // With a header window the rectangles move down by its height: y 20 under a header 24 high
        // becomes 44. The CellRect and RowRect answers are not moved this way.
        if (header)
            rect.y += header->GetSize().y;
        cells.push_back({CellText(list, item, column), rect});
    }
    return cells;
}

} // namespace

wxWindow* FindHeaderCtrl(wxDataViewListCtrl* list)
{
    if (!list)
        return nullptr;
    // Only direct children are searched. A list whose header is drawn by the native control has no
    // such child and gives null.
    for (wxWindow* child : list->GetChildren())
    {
        if (dynamic_cast<wxHeaderCtrl*>(child))
            return child;
    }
    return nullptr;
}

wxAny DataViewCtrlGet(wxDataViewListCtrl* list, const wxAny& key, const wxAny& param)
{
    // The library lies outside the system: whatever it passes is checked
    // before use, and anything unexpected answers null.
    if (!list || !key.CheckType<List>())
        return wxAny();
    unsigned int n = 0;
    ItemPosition position{};
    switch (key.As<List>())
    {
    case AutomationControl::Label:
        return list->GetLabel();
    case AutomationControl::HeaderControl:
        // Without a header this is a wxAny holding a null wxWindow pointer, which is not the same
        // as the empty wxAny used for refusals.
        return FindHeaderCtrl(list);
    case AutomationControl::HeaderColumnRect:
        if (!UnsignedParam(param, n))
            return wxAny();
        return HeaderColumnRect(list, n);
    case AutomationControl::ColumnCount:
        // The type of the returned expression becomes the type stored in the wxAny, here unsigned
        // int. Changing it changes which type check succeeds for the caller.
        return list->GetColumnCount();
    case AutomationControl::ColumnTitle:
        // The order of the two tests matters: n holds the parameter only once UnsignedParam has
        // succeeded.
        if (!UnsignedParam(param, n) || n >= list->GetColumnCount())
            return wxAny();
        return list->GetColumn(n)->GetTitle();
    case AutomationControl::ColumnAlignment:
        if (!UnsignedParam(param, n) || n >= list->GetColumnCount())
            return wxAny();
        return list->GetColumn(n)->GetAlignment();
    case AutomationControl::ColumnWidth:
        if (!UnsignedParam(param, n) || n >= list->GetColumnCount())
            return wxAny();
        return list->GetColumn(n)->GetWidth();
    case AutomationControl::ItemCount:
        return TopLevelCount(list);
    case AutomationControl::CellText:
    {
        if (!PositionParam(param, position))
            return wxAny();
        const wxDataViewItem item = ItemAt(list, position);
        wxDataViewColumn* column = ColumnAt(list, position.column);
        if (!item.IsOk() || !column)
            return wxAny();
        return CellText(list, item, column);
    }
    case AutomationControl::IsItemSelected:
    {
        if (!param.CheckType<wxPosition>())
            return wxAny();
        const wxPosition where = param.As<wxPosition>();
        if (where.GetRow() < 0 || static_cast<unsigned int>(where.GetRow()) >= TopLevelCount(list))
            return wxAny();
        wxDataViewItem item =
            DVWDataViewListCtrl::ItemOfShownRow(list, static_cast<unsigned int>(where.GetRow()));
        // The position's column is a child index here, not a list column, and negative means the
        // row itself. Children are taken in the model's order, unlike in ItemAt, and an index past
        // the last child leaves the row.
        if (where.GetColumn() >= 0)
        {
            wxDataViewItemArray children;
            if (list->GetModel()->GetChildren(item, children) > static_cast<unsigned int>(where.GetColumn()))
                item = children[where.GetColumn()];
        }
        return list->IsSelected(item);
    }
    case AutomationControl::CellRect:
    {
        if (!PositionParam(param, position))
            return wxAny();
        const wxDataViewItem item = ItemAt(list, position);
        wxDataViewColumn* column = ColumnAt(list, position.column);
        if (!item.IsOk() || !column)
            return wxAny();
        return list->GetItemRect(item, column);
    }
    case AutomationControl::RowRect:
    {
        if (!UnsignedParam(param, n) || n >= TopLevelCount(list))
            return wxAny();
        // A null column asks for the rectangle of the whole row.
        return list->GetItemRect(DVWDataViewListCtrl::ItemOfShownRow(list, n), nullptr);
    }
    case AutomationControl::ShownRowChildCounts:
        return ShownRowChildCounts(list);
    case AutomationControl::RowCells:
        if (!UnsignedParam(param, n) || n >= TopLevelCount(list))
            return wxAny();
        return RowCells(list, DVWDataViewListCtrl::ItemOfShownRow(list, n));
    case AutomationControl::RowDetails:
        // Nothing is settled for this key: null, whatever the row.
        return wxAny();
    case AutomationControl::SelectedCount:
        return list->GetSelectedItemsCount();
    case AutomationControl::ChildCount:
    {
        if (!UnsignedParam(param, n) || n >= TopLevelCount(list))
            return wxAny();
        wxDataViewItemArray children;
        return list->GetModel()->GetChildren(DVWDataViewListCtrl::ItemOfShownRow(list, n), children);
    }
    case AutomationControl::TopRow:
    {
        // The native GTK list places its rows below the header in control
        // coordinates, so the point (0, 0) lies on the header: the first
        // row shown is asked for directly.
        const wxDataViewItem top = list->GetTopItem();
        // An empty list has no top item and answers -1.
        return top.IsOk() ? DVWDataViewListCtrl::ShownRowOfItem(list, top) : -1;
    }
    case AutomationControl::ExpandItem:
    case AutomationControl::CollapseItem:
        // A wrong type or a row out of range changes nothing. The answer is null either way, so it
        // does not tell whether the request was carried out.
        if (UnsignedParam(param, n) && n < TopLevelCount(list))
        {
            const wxDataViewItem item = DVWDataViewListCtrl::ItemOfShownRow(list, n);
            if (key.As<List>() == AutomationControl::ExpandItem)
                list->Expand(item);
            else
                list->Collapse(item);
        }
        return wxAny();
    case AutomationControl::Control:
        // The cast sets the type stored in the wxAny: a caller asking for a wxWindow pointer would
        // not match a stored wxDataViewListCtrl pointer.
        return static_cast<wxWindow*>(list);
    }
    return wxAny();
}

// A null list is accepted: Get then answers null for every key.
ListCtrlAutomation::ListCtrlAutomation(wxDataViewListCtrl* list) : m_list(list)
{
}

ListCtrlAutomation::~ListCtrlAutomation() = default;

wxAny ListCtrlAutomation::Get(const wxAny& key, const wxAny& param)
{
    return DataViewCtrlGet(m_list, key, param);
}

bool ListCtrlAutomation::Notify(AutomationResult* result, AutomationMessage message, AutomationWParam wParam,
                                AutomationLParam lParam)
{
    // Without a control the message counts as not handled, and result is left unwritten.
    if (!m_control)
        return false;
    return m_control->Notify(result, message, wParam, lParam);
}
