#include "kvnui/discoverylistmodel.h"

#include <algorithm>
#include <cwctype>

namespace
{

constexpr unsigned int IPColumn = 1;
constexpr unsigned int NoColumn = static_cast<unsigned int>(-1);

// The item of row r is r + 1.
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

wxString WidestAddressText()
{
    return wxS("255.255.255.255");
}

std::uint32_t IPToUInt(const wxString& ip)
{
    // Four decimal numbers as "%d.%d.%d.%d" reads them: white space allowed
    // before each number, a sign, then digits; a dot right after each of the
    // first three; anything after the fourth ignored. Read here directly,
    // without a narrow copy.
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

// Keeps the model's row entries in step with its rows: appended rows get
// their arrival number, changed cells a new key.
class DiscoveryListModel::RowKeeper : public wxDataViewModelNotifier
{
public:
    explicit RowKeeper(const DiscoveryListModel& model) : m_model(model) {}

    bool ItemAdded(const wxDataViewItem&, const wxDataViewItem&) override
    {
        m_model.SyncRows();
        return true;
    }
    bool ItemDeleted(const wxDataViewItem&, const wxDataViewItem&) override
    {
        m_model.SyncRows();
        return true;
    }
    bool ItemChanged(const wxDataViewItem& item) override
    {
        Changed(item);
        return true;
    }
    bool ValueChanged(const wxDataViewItem& item, unsigned int) override
    {
        Changed(item);
        return true;
    }
    bool Cleared() override
    {
        m_model.SyncRows();
        return true;
    }
    void Resort() override {}

private:
    void Changed(const wxDataViewItem& item)
    {
        m_model.SyncRows();
        const unsigned int row = m_model.GetRow(item);
        if (item.IsOk() && row < m_model.m_rows.size())
            m_model.UpdateKey(row);
    }

    const DiscoveryListModel& m_model;
};

DiscoveryListModel::DiscoveryListModel() : m_nextArrival(0), m_keyColumn(NoColumn)
{
    AddNotifier(new RowKeeper(*this));
}

DiscoveryListModel::~DiscoveryListModel() = default;

void DiscoveryListModel::SyncRows() const
{
    if (m_rows.size() == m_data.size())
        return;
    // Rows go only all at once; anything else starts the entries afresh.
    if (m_rows.size() > m_data.size())
        m_rows.clear();
    while (m_rows.size() < m_data.size())
    {
        m_rows.emplace_back();
        m_rows.back().arrival = m_nextArrival++;
        UpdateKey(static_cast<unsigned int>(m_rows.size() - 1));
    }
}

void DiscoveryListModel::UpdateKey(unsigned int row) const
{
    RowInfo& info = m_rows[row];
    info.key = m_keyColumn == NoColumn ? SortKey() : MakeSortKey(m_keyColumn, *m_data[row]);
}

DiscoveryListModel::SortKey DiscoveryListModel::MakeSortKey(unsigned int column,
                                                            const wxDataViewListStoreLine& line) const
{
    SortKey key;
    const wxVector<wxVariant>& values = line.m_values;
    const wxVariant value = column < values.size() ? values[column] : wxVariant();
    if (column == IPColumn)
    {
        key.kind = SortKey::Number;
        key.number = value.IsNull() ? 0 : IPToUInt(value.GetString());
        return key;
    }
    if (value.GetType() != wxS("string"))
        return key;
    // Lower case as the case-blind comparison of texts sees each character.
    key.kind = SortKey::Text;
    key.text = value.GetString().ToStdWstring();
    for (wchar_t& c : key.text)
        c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
    return key;
}

void DiscoveryListModel::UseKeysOf(unsigned int column) const
{
    SyncRows();
    if (column == m_keyColumn)
        return;
    // Sorting compares every row many times: the keys of the column are
    // worked out once for all rows.
    m_keyColumn = column;
    for (unsigned int row = 0; row < m_rows.size(); ++row)
        UpdateKey(row);
}

int DiscoveryListModel::CompareRows(unsigned int row1, unsigned int row2, unsigned int column,
                                    bool ascending) const
{
    if (row1 == row2)
        return 0;
    const RowInfo& info1 = m_rows[row1];
    const RowInfo& info2 = m_rows[row2];
    const SortKey& key1 = info1.key;
    const SortKey& key2 = info2.key;
    int result;
    if (key1.kind == SortKey::Number && key2.kind == SortKey::Number)
        result = key1.number == key2.number ? 0 : (key1.number > key2.number ? 1 : -1);
    else if (key1.kind != SortKey::Text)
        return wxDataViewModel::Compare(GetItem(row1), GetItem(row2), column, ascending);
    else if (key2.kind != SortKey::Text)
        return CompareCells(GetItem(row1), GetItem(row2), column, ascending);
    else
        result = key1.text.compare(key2.text);
    if (result == 0)
    {
        result = info1.arrival < info2.arrival ? -1 : 1;
        if (TiesKeepArrival(column))
            return result;
    }
    return ascending ? result : -result;
}

int DiscoveryListModel::Compare(const wxDataViewItem& item1, const wxDataViewItem& item2, unsigned int column,
                                bool ascending) const
{
    // An item always equals itself, whatever the column, so that sorting
    // sees a consistent order.
    if (item1 == item2)
        return 0;
    SyncRows();
    const unsigned int row1 = GetRow(item1);
    const unsigned int row2 = GetRow(item2);
    if (!item1.IsOk() || !item2.IsOk() || row1 >= m_rows.size() || row2 >= m_rows.size())
        return CompareCells(item1, item2, column, ascending);
    UseKeysOf(column);
    return CompareRows(row1, row2, column, ascending);
}

const wxVariant& DiscoveryListModel::Cell(const wxDataViewItem& item, unsigned int column,
                                          wxVariant& copy) const
{
    const unsigned int row = GetRow(item);
    if (row < m_data.size() && column < m_data[row]->m_values.size())
        return m_data[row]->m_values[column];
    GetValue(copy, item, column);
    return copy;
}

int DiscoveryListModel::CompareCells(const wxDataViewItem& item1, const wxDataViewItem& item2,
                                     unsigned int column, bool ascending) const
{
    // The same order from the cells themselves, for items outside the rows.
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

bool DiscoveryListModel::SortOrder(unsigned int& column, bool& ascending) const
{
    return m_sortOrder && m_sortOrder(column, ascending);
}

void DiscoveryListModel::Resort()
{
    unsigned int column = 0;
    bool ascending = true;
    if (SortOrder(column, ascending))
        SortRows(column, ascending);
    else
        wxDataViewListStore::Resort();
}

std::vector<unsigned int> DiscoveryListModel::OrderRows(unsigned int column, bool ascending)
{
    UseKeysOf(column);
    const unsigned int count = static_cast<unsigned int>(m_data.size());
    std::vector<unsigned int> order(count);
    for (unsigned int row = 0; row < count; ++row)
        order[row] = row;
    std::sort(order.begin(), order.end(),
              [&](unsigned int a, unsigned int b) { return CompareRows(a, b, column, ascending) < 0; });

    std::vector<wxDataViewListStoreLine*> lines(m_data.begin(), m_data.end());
    std::vector<RowInfo> rows(std::move(m_rows));
    m_rows.clear();
    m_rows.reserve(count);
    std::vector<unsigned int> rowNow(count);
    for (unsigned int row = 0; row < count; ++row)
    {
        m_data[row] = lines[order[row]];
        m_rows.push_back(std::move(rows[order[row]]));
        rowNow[order[row]] = row;
    }
    return rowNow;
}

void DiscoveryListModel::SortRows(unsigned int column, bool ascending)
{
    const std::vector<unsigned int> rowNow = OrderRows(column, ascending);
    // The items stay 1 to n, now naming the rows in their new places.
    Reset(static_cast<unsigned int>(m_data.size()));
    if (m_rowsMoved)
        m_rowsMoved(rowNow);
}

void DiscoveryListModel::ReplaceRows(std::vector<wxDataViewListStoreLine*> lines, unsigned int column,
                                     bool ascending)
{
    for (wxDataViewListStoreLine* line : m_data)
        delete line;
    m_data.clear();
    m_rows.clear();
    m_data.reserve(lines.size());
    for (wxDataViewListStoreLine* line : lines)
        m_data.push_back(line);
    SyncRows();
    if (column != NoSort)
        OrderRows(column, ascending);
    // One reset shows the new rows; none of the old ones is left to follow.
    Reset(static_cast<unsigned int>(m_data.size()));
}

void DiscoveryListModel::AppendItems(const std::vector<wxVector<wxVariant>>& rows)
{
    if (rows.empty())
        return;
    m_data.reserve(m_data.size() + rows.size());
    for (const wxVector<wxVariant>& values : rows)
    {
        auto* line = new wxDataViewListStoreLine;
        line->m_values = values;
        m_data.push_back(line);
    }
    SyncRows();
    // Into a sorted list the rows go in order: one sort, one reset.
    unsigned int column = 0;
    bool ascending = true;
    if (SortOrder(column, ascending))
        SortRows(column, ascending);
    else
        Reset(static_cast<unsigned int>(m_data.size()));
}

void DiscoveryListModel::PlaceLastRow()
{
    unsigned int column = 0;
    bool ascending = true;
    if (!SortOrder(column, ascending))
        return;
    UseKeysOf(column);
    const unsigned int count = static_cast<unsigned int>(m_data.size());
    if (count < 2)
        return;
    // The rows before the last are in order: find the first that goes
    // after it.
    const unsigned int last = count - 1;
    unsigned int low = 0;
    unsigned int high = last;
    while (low < high)
    {
        const unsigned int middle = low + (high - low) / 2;
        if (CompareRows(middle, last, column, ascending) < 0)
            low = middle + 1;
        else
            high = middle;
    }
    const unsigned int place = low;
    if (place == last)
        return;
    std::rotate(m_data.begin() + place, m_data.begin() + last, m_data.end());
    std::rotate(m_rows.begin() + place, m_rows.begin() + last, m_rows.end());
    // The list drops its last row and shows the new one in its place; the
    // rows between move down by one, as the items that name them do.
    ItemDeleted(wxDataViewItem(), GetItem(last));
    ItemAdded(wxDataViewItem(), GetItem(place));
    if (m_rowsMoved)
    {
        std::vector<unsigned int> rowNow(count);
        for (unsigned int row = 0; row < count; ++row)
            rowNow[row] = row < place ? row : row + 1;
        rowNow[last] = place;
        m_rowsMoved(rowNow);
    }
}
