#include "kvnui/discoverylistmodel.h"

namespace
{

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
    // Four decimal numbers as "%d.%d.%d.%d" reads them: white space allowed
    // before each number, a sign, then digits; a dot right after each of the
    // first three; anything after the fourth ignored. Read here directly,
    // without a narrow copy, as lists call this for every comparison.
    std::uint32_t parts[4] = {};
    auto it = ip.begin();
    const auto end = ip.end();
    for (int part = 0; part < 4; ++part)
    {
        while (it != end &&
               (*it == ' ' || *it == '\t' || *it == '\n' || *it == '\r' || *it == '\v' || *it == '\f'))
            ++it;
        bool negative = false;
        if (it != end && (*it == '+' || *it == '-'))
        {
            negative = *it == '-';
            ++it;
        }
        if (it == end || *it < '0' || *it > '9')
            return 0; // not an address: an ordinary value here, sorting as 0
        std::uint32_t value = 0;
        for (; it != end && *it >= '0' && *it <= '9'; ++it)
            value = value * 10u + static_cast<std::uint32_t>(*it - '0');
        parts[part] = negative ? 0u - value : value;
        if (part < 3)
        {
            if (it == end || *it != '.')
                return 0;
            ++it;
        }
    }
    // In 32 bits, as the parts come; unsigned so that no shift overflows.
    return (parts[0] << 24) | (parts[1] << 16) | (parts[2] << 8) | parts[3];
}

DiscoveryListModel::~DiscoveryListModel() = default;

const wxVariant& DiscoveryListModel::Cell(const wxDataViewItem& item, unsigned int column,
                                          wxVariant& copy) const
{
    const unsigned int row = GetRow(item);
    if (row < m_data.size() && column < m_data[row]->m_values.size())
        return m_data[row]->m_values[column];
    GetValue(copy, item, column);
    return copy;
}

int DiscoveryListModel::Compare(const wxDataViewItem& item1, const wxDataViewItem& item2, unsigned int column,
                                bool ascending) const
{
    // An item always equals itself, whatever the column, so that sorting
    // sees a consistent order.
    if (item1 == item2)
        return 0;

    // The cells are read in place: sorting compares every row many times.
    wxVariant copy1;
    wxVariant copy2;
    const wxVariant& value1 = Cell(item1, column, copy1);
    const wxVariant& value2 = Cell(item2, column, copy2);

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
