#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <wx/dataview.h>

#include "kvnui/kvnuiapi.h"

// The numeric value of a dotted IPv4 text, first octet most significant;
// 0 for a text that is not four dotted numbers.
KVNUI_API std::uint32_t IPToUInt(const wxString& ip);

// The list store behind the server lists of the discovery dialogs: column 1
// (the address) sorts by numeric address, other text columns ignore case,
// and equal rows keep their order of arrival.
class KVNUI_API DiscoveryListModel : public wxDataViewListStore
{
public:
    DiscoveryListModel();
    ~DiscoveryListModel() override;

    int Compare(const wxDataViewItem& item1, const wxDataViewItem& item2, unsigned int column,
                bool ascending) const override;

    // Appends the rows in their order, as many AppendItem calls would, but
    // the lists showing the store hear of them once instead of once per row.
    void AppendItems(const std::vector<wxVector<wxVariant>>& rows);

private:
    class KeyKeeper;

    // What a cell sorts by, worked out once per row and column rather than
    // in every comparison: the address as a number, a text in lower case.
    struct SortKey
    {
        bool valid = false;
        bool text = false;
        std::uint32_t address = 0;
        std::wstring folded;
    };

    const SortKey* Key(const wxDataViewItem& item, unsigned int column) const;
    void UpdateKey(const wxDataViewItem& item) const;
    void SetKey(wxUIntPtr id, unsigned int row) const;
    void DropKeys() const;
    int CompareCells(const wxDataViewItem& item1, const wxDataViewItem& item2, unsigned int column,
                     bool ascending) const;
    // The cell's value where the store keeps it, else a copy in copy.
    const wxVariant& Cell(const wxDataViewItem& item, unsigned int column, wxVariant& copy) const;

    // Keys of one column, indexed by the item's identity.
    mutable std::vector<SortKey> m_keys;
    mutable unsigned int m_keyColumn;
};
