#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <wx/dataview.h>

#include "kvnui/kvnuiapi.h"

// The numeric value of a dotted IPv4 text, first octet most significant;
// 0 for a text that is not four dotted numbers.
KVNUI_API std::uint32_t IPToUInt(const wxString& ip);

// The widest address text an address column or field shows.
KVNUI_API wxString WidestAddressText();

// The list store behind the server lists of the discovery dialogs: column 1
// (the address) sorts by numeric address, other text columns ignore case,
// and equal rows keep their order of arrival. A derived store may sort its
// columns by keys of its own (MakeSortKey).
//
// The store keeps its rows in the order the list shows them, and the item
// of row r is always r + 1: the native list then reaches any row directly,
// where with items of fixed identity it searches its own copy of the order
// (which makes showing n rows cost n * n). So the store sorts its own rows,
// by the column its list sorts by, and tells the list which rows moved.
// Rows are only appended, or all removed (PrependItem, InsertItem and
// DeleteItem are not for this store).
class KVNUI_API DiscoveryListModel : public wxDataViewListStore
{
public:
    // The column and direction the rows are to be in; false for none.
    using SortOrderSource = std::function<bool(unsigned int& column, bool& ascending)>;
    // For each row before a move, the row it is in now.
    using RowsMovedHandler = std::function<void(const std::vector<unsigned int>& rowNow)>;

    DiscoveryListModel();
    ~DiscoveryListModel() override;

    int Compare(const wxDataViewItem& item1, const wxDataViewItem& item2, unsigned int column,
                bool ascending) const override;
    // To the toolkit, a list whose items name positions (see above).
    bool IsVirtualListModel() const override { return true; }
    // Puts the rows in the order the sort order source gives.
    void Resort() override;

    // Appends the rows in their order, as many AppendItem calls would, but
    // the lists showing the store hear of them once instead of once per row.
    void AppendItems(const std::vector<wxVector<wxVariant>>& rows);
    // Moves the last row to where the sort order puts it.
    void PlaceLastRow();

    // The one list showing the store sets these; empty ones do nothing.
    void SetSortOrderSource(SortOrderSource source) { m_sortOrder = std::move(source); }
    void SetRowsMovedHandler(RowsMovedHandler handler) { m_rowsMoved = std::move(handler); }

protected:
    // What a row's cell sorts by, worked out once rather than in every
    // comparison: a number, a text compared as it is, or (Cell) the cell's
    // value as the base store compares it.
    struct SortKey
    {
        enum Kind
        {
            Cell,
            Number,
            Text,
        };
        Kind kind = Cell;
        std::int64_t number = 0;
        std::wstring text;
    };
    // The key of a row's cell in the column: here the address as a number
    // in column 1, a text in lower case in the others.
    virtual SortKey MakeSortKey(unsigned int column, const wxDataViewListStoreLine& line) const;
    // Whether rows of equal keys in the column keep their order of arrival
    // in both directions; by default a descending sort reverses it.
    virtual bool TiesKeepArrival(unsigned int /*column*/) const { return false; }

    // Replaces every row by the lines given (taken over), their order of
    // arrival the order given, sorted by the column (none: NoSort); the
    // lists showing the store hear of it once.
    static constexpr unsigned int NoSort = static_cast<unsigned int>(-1);
    void ReplaceRows(std::vector<wxDataViewListStoreLine*> lines, unsigned int column, bool ascending);

private:
    class RowKeeper;

    // What a row sorts by: the order it arrived in, and the key of its cell
    // in the key column.
    struct RowInfo
    {
        std::uint64_t arrival = 0;
        SortKey key;
    };

    void SyncRows() const;
    void UpdateKey(unsigned int row) const;
    void UseKeysOf(unsigned int column) const;
    int CompareRows(unsigned int row1, unsigned int row2, unsigned int column, bool ascending) const;
    int CompareCells(const wxDataViewItem& item1, const wxDataViewItem& item2, unsigned int column,
                     bool ascending) const;
    // The cell's value where the store keeps it, else a copy in copy.
    const wxVariant& Cell(const wxDataViewItem& item, unsigned int column, wxVariant& copy) const;
    bool SortOrder(unsigned int& column, bool& ascending) const;
    void SortRows(unsigned int column, bool ascending);
    // Puts the rows in order; for each row before, the row it is in now.
    std::vector<unsigned int> OrderRows(unsigned int column, bool ascending);

    // One entry per row, in row order.
    mutable std::vector<RowInfo> m_rows;
    mutable std::uint64_t m_nextArrival;
    mutable unsigned int m_keyColumn;
    SortOrderSource m_sortOrder;
    RowsMovedHandler m_rowsMoved;
};
