// Order of the discovery dialogs' server lists.

#include "kvnui/discoverylistmodel.h"
#include "kvnui/dvwdataviewlistctrl.h"

#include "tests/kvnui/listfixture.h"

#include <gtest/gtest.h>
#include <wx/frame.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace
{

// Checks how address texts turn into numbers and how DiscoveryListModel orders its rows. Most
// tests ask the model alone: the fixture sorts row numbers with Compare and hands back the names
// from column 0, so each expectation reads as a list of names. The last two tests put the model
// behind a real list control, where a column's sort order is set first and Resort then applies it,
// and events are pumped before the shown rows are read.
wxVector<wxVariant> Row(const char* name, const char* ip, const char* model = "model")
{
    wxVector<wxVariant> row;
    row.push_back(wxVariant(wxString(name)));
    row.push_back(wxVariant(wxString(ip)));
    row.push_back(wxVariant(wxString(model)));
    return row;
}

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
    // The model is reference counted and starts with one reference, held by the fixture. TearDown
    // gives it back with DecRef instead of deleting the model.
    void SetUp() override { m_model = new DiscoveryListModel; }
    void TearDown() override { m_model->DecRef(); }

    void Append(const char* name, const char* ip) { m_model->AppendItem(Row(name, ip)); }

    // Names of the rows in the order Compare gives for the column.
    std::vector<std::string> Sorted(unsigned int column, bool ascending)
    {
        // Only this list of row numbers is sorted; the model's own rows stay where they were
        // appended.
        std::vector<unsigned int> rows;
        for (unsigned int i = 0; i < m_model->GetItemCount(); ++i)
            rows.push_back(i);
        // A stable sort would leave rows that compare as 0 in arrival order for both directions.
        // The descending expectations want equal rows reversed, so they hold only if Compare
        // itself breaks ties.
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
    // The last three names differ only in case, so arrival alone decides among them. An order by
    // character code would give ALPHA, Alpha, alpha instead.
    Append("beta", "1.1.1.1");
    Append("Alpha", "1.1.1.2");
    Append("alpha", "1.1.1.3");
    Append("ALPHA", "1.1.1.4");
    EXPECT_EQ(Sorted(0, true), (std::vector<std::string>{"Alpha", "alpha", "ALPHA", "beta"}));
    EXPECT_EQ(Sorted(0, false), (std::vector<std::string>{"beta", "ALPHA", "alpha", "Alpha"}));
}

TEST_F(DiscoveryListModelTest, ComparisonIsConsistent)
{
    // The two rows match in all three columns, leaving only their position to tell them apart.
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

// The order a sort uses is worked out once per column; it must follow every
// change made to the rows after that.
TEST_F(DiscoveryListModelTest, OrderFollowsChangesToTheRows)
{
    using Names = std::vector<std::string>;
    // Each case names the column to sort by, the change to make and the names expected in
    // ascending order; the descending order is derived from that.
    const struct
    {
        const char* what;
        unsigned int column;
        std::function<void(DiscoveryListModel&)> change;
        Names ascending;
    } cases[] = {
        {"row appended",
         0,
         [](DiscoveryListModel& m) { m.AppendItem(Row("aaa", "10.0.0.9")); },
         {"aaa", "bravo", "charlie", "delta"}},
        {"address appended",
         1,
         [](DiscoveryListModel& m) { m.AppendItem(Row("aaa", "10.0.0.1")); },
         {"aaa", "delta", "bravo", "charlie"}},
        {"rows appended at once",
         0,
         [](DiscoveryListModel& m) {
             // "Echo" belongs after "delta" only when case is ignored; by character code the
             // capital would put it first.
             m.AppendItems({Row("Echo", "1.1.1.1"), Row("alpha", "1.1.1.2")});
         },
         {"alpha", "bravo", "charlie", "delta", "Echo"}},
        {"name changed",
         0,
         [](DiscoveryListModel& m) { m.ChangeValue(wxVariant(wxString("Zulu")), m.GetItem(0), 0); },
         {"bravo", "delta", "Zulu"}},
        {"address changed",
         1,
         [](DiscoveryListModel& m) { m.ChangeValue(wxVariant(wxString("1.0.0.0")), m.GetItem(2), 1); },
         {"bravo", "delta", "charlie"}},
        {"rows replaced",
         1,
         [](DiscoveryListModel& m)
         {
             m.DeleteAllItems();
             m.AppendItem(Row("y", "10.0.0.20"));
             m.AppendItem(Row("x", "10.0.0.3"));
         },
         {"x", "y"}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        // Every case starts from the same three rows: by name bravo, charlie, delta, and by
        // address delta, bravo, charlie.
        m_model->DeleteAllItems();
        Append("charlie", "10.0.0.30");
        Append("delta", "10.0.0.2");
        Append("bravo", "10.0.0.10");
        // Both columns sorted once before the change, the other one last.
        Sorted(c.column, true);
        // The cases use columns 0 and 1 only, so 1 - column is always the other one.
        Sorted(1 - c.column, true);
        Sorted(c.column, true);
        c.change(*m_model);
        EXPECT_EQ(c.ascending, Sorted(c.column, true));
        const Names descending(c.ascending.rbegin(), c.ascending.rend());
        EXPECT_EQ(descending, Sorted(c.column, false));
    }
}

TEST_F(DiscoveryListModelTest, RowsAppendedAtOnceFollowTheRowsThere)
{
    // All three rows share one address, which leaves the order to arrival alone.
    Append("first", "10.0.0.1");
    const wxDataViewItem first = m_model->GetItem(0);
    m_model->AppendItems({Row("second", "10.0.0.1"), Row("third", "10.0.0.1")});
    // An empty batch is accepted and adds no row: the count below stays at 3.
    m_model->AppendItems({});
    ASSERT_EQ(3u, m_model->GetItemCount());
    // The row there keeps its item, and the new rows come after it in
    // order of arrival (ties on the address keep it).
    EXPECT_EQ(first, m_model->GetItem(0));
    EXPECT_EQ((std::vector<std::string>{"first", "second", "third"}), Sorted(1, true));
    EXPECT_EQ((std::vector<std::string>{"third", "second", "first"}), Sorted(1, false));
}

TEST(DiscoveryListModelSortTest, RowsAddedToASortedListAreShownInOrder)
{
    auto* frame = new wxFrame(nullptr, wxID_ANY, "sort", wxPoint(760, 560), wxSize(400, 300));
    auto* list = new DVWDataViewListCtrl(frame);
    auto* model = new DiscoveryListModel;
    list->AssociateModel(model);
    // The list holds its own reference from AssociateModel, so the creator's can go. The model
    // pointer stays usable for as long as the list keeps the model.
    model->DecRef();
    list->AppendTextColumn("Name", wxDATAVIEW_CELL_INERT, 120);
    list->AppendTextColumn("IP", wxDATAVIEW_CELL_INERT, 120);
    list->AppendTextColumn("Model", wxDATAVIEW_CELL_INERT, 120);
    frame->Show();
    // One row is there before sorting starts; the others arrive afterwards, in a batch through the
    // model and singly through the list, and must each land in their sorted place.
    list->AppendItem(Row("b", "10.0.0.20"));
    list->GetColumn(1)->SetSortOrder(true);
    model->Resort();
    model->AppendItems({Row("d", "10.0.0.40"), Row("a", "10.0.0.3"), Row("c", "10.0.0.30")});
    list->AppendItem(Row("e", "10.0.0.1"));
    wxYield();
    // By the last number the order is 1, 3, 20, 30, 40. As text, 20 would come before 3 and swap a
    // and b.
    const std::vector<std::string> byAddress{"e", "a", "b", "c", "d"};
    EXPECT_EQ(byAddress, kvntest::ShownTexts(list));
    EXPECT_EQ(byAddress, kvntest::TextsByShownRow(list));

    // The sort moves to another column and direction with the rows already shown.
    list->GetColumn(0)->SetSortOrder(false);
    model->Resort();
    wxYield();
    const std::vector<std::string> byName{"e", "d", "c", "b", "a"};
    EXPECT_EQ(byName, kvntest::ShownTexts(list));
    EXPECT_EQ(byName, kvntest::TextsByShownRow(list));
    frame->Destroy();
}

TEST(DiscoveryListModelSortTest, ListSortsThroughTheModel)
{
    auto* frame = new wxFrame(nullptr, wxID_ANY, "sort", wxPoint(760, 560), wxSize(400, 300));
    auto* list = new DVWDataViewListCtrl(frame);
    auto* model = new DiscoveryListModel;
    list->AssociateModel(model);
    model->DecRef();
    list->AppendTextColumn("Name");
    list->AppendTextColumn("IP");
    list->AppendTextColumn("Model");
    // The rows arrive in the order their addresses have as text, the exact reverse of their order
    // by number. A list left unsorted or sorted as text would show x, y, z.
    const char* rows[][2] = {{"x", "10.0.0.10"}, {"y", "10.0.0.9"}, {"z", "9.0.0.1"}};
    for (const auto& r : rows)
    {
        wxVector<wxVariant> row;
        row.push_back(wxVariant(wxString(r[0])));
        row.push_back(wxVariant(wxString(r[1])));
        row.push_back(wxVariant(wxString("m")));
        list->AppendItem(row);
    }
    // Here the sort is set before the frame is first shown, with all rows already in the list.
    list->GetColumn(1)->SetSortOrder(true);
    model->Resort();
    frame->Show();
    wxYield();
    // The shown order is the order of the rows' top edges.
    EXPECT_EQ(kvntest::ShownTexts(list), (std::vector<std::string>{"z", "y", "x"}));
    frame->Destroy();
}

} // namespace
