#include "kvnui/discoverylistmodel.h"

#include <algorithm>
#include <cwctype>

namespace
{

constexpr unsigned int IPColumn = 1;
constexpr unsigned int NoColumn = static_cast<unsigned int>(-1);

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

// Keeps the model's sort keys in step with its rows. The model registers it
// before any list does, so the keys are up to date before a list, told of
// the same change, compares rows.
class DiscoveryListModel::KeyKeeper : public wxDataViewModelNotifier
{
public:
    explicit KeyKeeper(const DiscoveryListModel& model) : m_model(model) {}

    bool ItemAdded(const wxDataViewItem&, const wxDataViewItem& item) override
    {
        m_model.UpdateKey(item);
        return true;
    }
    bool ItemDeleted(const wxDataViewItem&, const wxDataViewItem& item) override
    {
        m_model.UpdateKey(item);
        return true;
    }
    bool ItemChanged(const wxDataViewItem& item) override
    {
        m_model.UpdateKey(item);
        return true;
    }
    bool ValueChanged(const wxDataViewItem& item, unsigned int) override
    {
        m_model.UpdateKey(item);
        return true;
    }
    bool Cleared() override
    {
        m_model.DropKeys();
        return true;
    }
    void Resort() override {}

private:
    const DiscoveryListModel& m_model;
};

DiscoveryListModel::DiscoveryListModel() : m_keyColumn(NoColumn)
{
    AddNotifier(new KeyKeeper(*this));
}

DiscoveryListModel::~DiscoveryListModel() = default;

void DiscoveryListModel::AppendItems(const std::vector<wxVector<wxVariant>>& rows)
{
    // One reset numbers the items 1, 2, ... in row order. That keeps the
    // identity of the rows already there (what selections refer to) only
    // while they are numbered so, as they are after appends alone.
    const unsigned int count = GetItemCount();
    bool numbered = true;
    for (unsigned int row = 0; row < count && numbered; ++row)
        numbered = Identity(GetItem(row)) == row + 1u;
    if (!numbered)
    {
        for (const wxVector<wxVariant>& values : rows)
            AppendItem(values);
        return;
    }
    if (rows.empty())
        return;
    m_data.reserve(m_data.size() + rows.size());
    for (const wxVector<wxVariant>& values : rows)
    {
        auto* line = new wxDataViewListStoreLine;
        line->m_values = values;
        m_data.push_back(line);
    }
    Reset(static_cast<unsigned int>(m_data.size()));
}

void DiscoveryListModel::DropKeys() const
{
    m_keys.clear();
    m_keyColumn = NoColumn;
}

void DiscoveryListModel::UpdateKey(const wxDataViewItem& item) const
{
    if (m_keyColumn == NoColumn || !item.IsOk())
        return;
    const wxUIntPtr id = Identity(item);
    if (id >= m_keys.size())
        m_keys.resize(id + 1);
    m_keys[id] = SortKey();
    // A row gone from the store keeps no key.
    const unsigned int row = GetRow(item);
    if (row < m_data.size() && GetItem(row) == item)
        SetKey(id, row);
}

void DiscoveryListModel::SetKey(wxUIntPtr id, unsigned int row) const
{
    const wxVector<wxVariant>& values = m_data[row]->m_values;
    const wxVariant value = m_keyColumn < values.size() ? values[m_keyColumn] : wxVariant();
    SortKey& key = m_keys[id];
    key = SortKey();
    key.valid = true;
    if (m_keyColumn == IPColumn)
    {
        key.address = value.IsNull() ? 0 : IPToUInt(value.GetString());
        return;
    }
    key.text = value.GetType() == wxS("string");
    if (!key.text)
        return;
    // Lower case as the case-blind comparison of texts sees each character.
    key.folded = value.GetString().ToStdWstring();
    for (wchar_t& c : key.folded)
        c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
}

const DiscoveryListModel::SortKey* DiscoveryListModel::Key(const wxDataViewItem& item,
                                                           unsigned int column) const
{
    if (column != m_keyColumn)
    {
        // Sorting compares every row many times: the keys of the column are
        // worked out once for all rows.
        m_keys.clear();
        m_keyColumn = column;
        const unsigned int count = std::min<unsigned int>(GetItemCount(), m_data.size());
        wxUIntPtr largest = 0;
        for (unsigned int row = 0; row < count; ++row)
            largest = std::max(largest, Identity(GetItem(row)));
        m_keys.resize(largest + 1);
        for (unsigned int row = 0; row < count; ++row)
            SetKey(Identity(GetItem(row)), row);
    }
    const wxUIntPtr id = Identity(item);
    if (id < m_keys.size() && m_keys[id].valid)
        return &m_keys[id];
    return nullptr;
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

int DiscoveryListModel::Compare(const wxDataViewItem& item1, const wxDataViewItem& item2, unsigned int column,
                                bool ascending) const
{
    // An item always equals itself, whatever the column, so that sorting
    // sees a consistent order.
    if (item1 == item2)
        return 0;

    const SortKey* key1 = Key(item1, column);
    const SortKey* key2 = Key(item2, column);
    if (!key1 || !key2)
        return CompareCells(item1, item2, column, ascending);

    int result;
    if (column == IPColumn)
    {
        if (key1->address != key2->address)
            result = key1->address > key2->address ? 1 : -1;
        else
            result = CompareIdentity(item1, item2);
        return ascending ? result : -result;
    }
    if (!key1->text)
        return wxDataViewModel::Compare(item1, item2, column, ascending);
    if (!key2->text)
        return CompareCells(item1, item2, column, ascending);
    result = key1->folded.compare(key2->folded);
    if (result == 0)
        result = CompareIdentity(item1, item2);
    return ascending ? result : -result;
}

int DiscoveryListModel::CompareCells(const wxDataViewItem& item1, const wxDataViewItem& item2,
                                     unsigned int column, bool ascending) const
{
    // The same order from the cells themselves, for items without keys.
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
