// Order of the discovery dialogs' server lists.

#include "kvnui/discoverylistmodel.h"

#include <gtest/gtest.h>
#include <wx/frame.h>

#include <string>
#include <vector>

namespace
{

TEST(IPToUIntTest, DottedTextsAndOtherTexts)
{
    const struct
    {
        const char* text;
        std::uint32_t value;
    } cases[] = {
        {"0.0.0.0", 0},
        {"10.0.0.9", 0x0A000009u},
        {"127.255.255.255", 0x7FFFFFFFu},
        {"128.0.0.1", 0x80000001u},
        {"255.255.255.255", 0xFFFFFFFFu},
        {" 10. 1. 2. 3", 0x0A010203u},
        {"10.1.2.3 trailing", 0x0A010203u},
        // Not an address: sorts as 0 without complaint.
        {"", 0},
        {"server", 0},
        {"10.1.2", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.value, IPToUInt(wxString::FromUTF8(c.text))) << c.text;
}

// A list store with rows (name, address, model), appended in order.
class DiscoveryListModelTest : public ::testing::Test
{
protected:
    void SetUp() override { m_model = new DiscoveryListModel; }
    void TearDown() override { m_model->DecRef(); }

    void Append(const char* name, const char* ip)
    {
        wxVector<wxVariant> row;
        row.push_back(wxVariant(wxString(name)));
        row.push_back(wxVariant(wxString(ip)));
        row.push_back(wxVariant(wxString("model")));
        m_model->AppendItem(row);
    }

    // Names of the rows in the order Compare gives for the column.
    std::vector<std::string> Sorted(unsigned int column, bool ascending)
    {
        std::vector<unsigned int> rows;
        for (unsigned int i = 0; i < m_model->GetItemCount(); ++i)
            rows.push_back(i);
        std::stable_sort(
            rows.begin(), rows.end(),
            [&](unsigned int a, unsigned int b)
            { return m_model->Compare(m_model->GetItem(a), m_model->GetItem(b), column, ascending) < 0; });
        std::vector<std::string> names;
        for (unsigned int row : rows)
        {
            wxVariant value;
            m_model->GetValueByRow(value, row, 0);
            names.push_back(value.GetString().ToStdString());
        }
        return names;
    }

    DiscoveryListModel* m_model = nullptr;
};

TEST_F(DiscoveryListModelTest, AddressColumnSortsByNumberThenArrival)
{
    Append("a", "10.0.0.10");
    Append("b", "10.0.0.9");
    Append("c", "128.0.0.1");
    Append("d", "127.255.255.255");
    Append("e", "9.255.255.255");
    Append("f", "10.0.0.9");
    Append("g", "no address");
    EXPECT_EQ(Sorted(1, true), (std::vector<std::string>{"g", "e", "b", "f", "a", "d", "c"}));
    // Descending reverses the whole order, the arrival order of equal
    // addresses included.
    EXPECT_EQ(Sorted(1, false), (std::vector<std::string>{"c", "d", "a", "f", "b", "e", "g"}));
}

TEST_F(DiscoveryListModelTest, TextColumnsIgnoreCaseThenKeepArrival)
{
    Append("beta", "1.1.1.1");
    Append("Alpha", "1.1.1.2");
    Append("alpha", "1.1.1.3");
    Append("ALPHA", "1.1.1.4");
    EXPECT_EQ(Sorted(0, true), (std::vector<std::string>{"Alpha", "alpha", "ALPHA", "beta"}));
    EXPECT_EQ(Sorted(0, false), (std::vector<std::string>{"beta", "ALPHA", "alpha", "Alpha"}));
}

TEST_F(DiscoveryListModelTest, ComparisonIsConsistent)
{
    Append("same", "10.0.0.1");
    Append("same", "10.0.0.1");
    const wxDataViewItem first = m_model->GetItem(0);
    const wxDataViewItem second = m_model->GetItem(1);
    for (unsigned int column : {0u, 1u, 2u})
    {
        for (bool ascending : {true, false})
        {
            SCOPED_TRACE(testing::Message() << "column " << column << " ascending " << ascending);
            // An item equals itself, and swapping the arguments swaps the sign.
            EXPECT_EQ(0, m_model->Compare(first, first, column, ascending));
            const int forward = m_model->Compare(first, second, column, ascending);
            const int backward = m_model->Compare(second, first, column, ascending);
            EXPECT_NE(0, forward);
            EXPECT_EQ(forward > 0, backward < 0);
            EXPECT_EQ(ascending, forward < 0);
        }
    }
}

TEST(DiscoveryListModelSortTest, ListSortsThroughTheModel)
{
    auto* frame = new wxFrame(nullptr, wxID_ANY, "sort", wxPoint(760, 560), wxSize(400, 300));
    auto* list = new wxDataViewListCtrl(frame, wxID_ANY);
    auto* model = new DiscoveryListModel;
    list->AssociateModel(model);
    model->DecRef();
    list->AppendTextColumn("Name");
    list->AppendTextColumn("IP");
    list->AppendTextColumn("Model");
    const char* rows[][2] = {{"x", "10.0.0.10"}, {"y", "10.0.0.9"}, {"z", "9.0.0.1"}};
    for (const auto& r : rows)
    {
        wxVector<wxVariant> row;
        row.push_back(wxVariant(wxString(r[0])));
        row.push_back(wxVariant(wxString(r[1])));
        row.push_back(wxVariant(wxString("m")));
        list->AppendItem(row);
    }
    list->GetColumn(1)->SetSortOrder(true);
    model->Resort();
    frame->Show();
    wxYield();
    // The shown order is the order of the rows' top edges.
    std::vector<std::pair<int, std::string>> byTop;
    for (unsigned int row = 0; row < 3; ++row)
    {
        const wxDataViewItem item = list->RowToItem(row);
        byTop.emplace_back(list->GetItemRect(item).y, list->GetTextValue(row, 0).ToStdString());
    }
    std::sort(byTop.begin(), byTop.end());
    std::vector<std::string> shown;
    for (const auto& entry : byTop)
        shown.push_back(entry.second);
    EXPECT_EQ(shown, (std::vector<std::string>{"z", "y", "x"}));
    frame->Destroy();
}

} // namespace
