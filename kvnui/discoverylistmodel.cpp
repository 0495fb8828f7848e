#include "kvnui/discoverylistmodel.h"

#include <cstdio>

namespace {

constexpr unsigned int IPColumn = 1;

// The store numbers its items in increasing order as rows are appended.
wxUIntPtr Identity(const wxDataViewItem& item)
{
    return reinterpret_cast<wxUIntPtr>(item.GetID());
}

int CompareIdentity(const wxDataViewItem& item1, const wxDataViewItem& item2)
{
    const wxUIntPtr id1 = Identity(item1);
    const wxUIntPtr id2 = Identity(item2);
    return id1 < id2 ? -1 : (id1 > id2 ? 1 : 0);
}

} // namespace

std::uint32_t IPToUInt(const wxString& ip)
{
    const wxScopedCharBuffer text = ip.mb_str();
    int parts[4] = {};
    if (text.data() == nullptr ||
        std::sscanf(text.data(), "%d.%d.%d.%d", &parts[0], &parts[1], &parts[2], &parts[3]) != 4)
    {
        // A cell that holds no address (a name, a blank) is an ordinary
        // value here, not a programming error: it sorts as 0.
        return 0;
    }
    // In 32 bits, as the parts arrive; unsigned so that no shift overflows.
    return (static_cast<std::uint32_t>(parts[0]) << 24) | (static_cast<std::uint32_t>(parts[1]) << 16) |
           (static_cast<std::uint32_t>(parts[2]) << 8) | static_cast<std::uint32_t>(parts[3]);
}

DiscoveryListModel::~DiscoveryListModel() = default;

int DiscoveryListModel::Compare(const wxDataViewItem& item1, const wxDataViewItem& item2, unsigned int column,
                                bool ascending) const
{
    // An item always equals itself, whatever the column, so that sorting
    // sees a consistent order.
    if (item1 == item2)
        return 0;

    wxVariant value1;
    wxVariant value2;
    GetValue(value1, item1, column);
    GetValue(value2, item2, column);

    int result;
    if (column == IPColumn)
    {
        const std::uint32_t ip1 = IPToUInt(value1.GetString());
        const std::uint32_t ip2 = IPToUInt(value2.GetString());
        if (ip1 != ip2)
            result = ip1 > ip2 ? 1 : -1;
        else
            result = CompareIdentity(item1, item2);
        return ascending ? result : -result;
    }

    if (value1.GetType() != wxS("string"))
        return wxDataViewModel::Compare(item1, item2, column, ascending);

    result = value1.GetString().CmpNoCase(value2.GetString());
    if (result == 0)
        result = CompareIdentity(item1, item2);
    return ascending ? result : -result;
}
