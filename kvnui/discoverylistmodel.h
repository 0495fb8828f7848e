#pragma once

#include <cstdint>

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
    ~DiscoveryListModel() override;

    int Compare(const wxDataViewItem& item1, const wxDataViewItem& item2, unsigned int column,
                bool ascending) const override;

private:
    // The cell's value where the store keeps it, else a copy in copy.
    const wxVariant& Cell(const wxDataViewItem& item, unsigned int column, wxVariant& copy) const;
};
