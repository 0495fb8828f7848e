// The list control: its selection record, pointer filter, notifying
// selection and the queries the automation library makes.

#include "kvnui/dvwdataviewlistctrl.h"
#include "kvnui/listctrlautomation.h"
#include "platform/windowmessage.h"
#include "tests/kvnui/listfixture.h"
#include "tests/support/guitest.h"

#include <gtest/gtest.h>
#include <wx/position.h>

#include <dlfcn.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace
{

using List = AutomationControl::List;
using ItemPosition = AutomationControl::ItemPosition;

using DVWDataViewListCtrlTest = kvntest::ListFixture;

TEST_F(DVWDataViewListCtrlTest, FixedStyleWhateverTheCallerAsks)
{
    EXPECT_NE(1234, m_list->GetId());
    for (long flag :
         {long(wxDV_ROW_LINES), long(wxDV_VERT_RULES), long(wxDV_HORIZ_RULES), long(wxBORDER_THEME)})
        EXPECT_TRUE(m_list->HasFlag(flag)) << flag;
    EXPECT_FALSE(m_list->HasFlag(wxDV_MULTIPLE));
}

// A window fitted to the list shows every column whole: the list asks for
// its columns' widths even before it is shown (the native list asks only for
// room for its scroll bars).
TEST_F(DVWDataViewListCtrlTest, WindowFittedToTheListShowsEveryColumn)
{
    AddRows(2);
    m_frame->GetSizer()->SetSizeHints(m_frame);
    m_frame->Fit();
    ASSERT_TRUE(Show());
    EXPECT_GE(m_list->GetBestSize().x, 120 + 100 + 90);
    EXPECT_GE(m_list->GetClientSize().x, 120 + 100 + 90);
}

// Columns fitted wider than the window the list lies in (a long value, a
// larger font) make the window give the list their room: the last column
// ends within what the list shows, rather than past its right edge.
TEST_F(DVWDataViewListCtrlTest, LastColumnEndsWithinTheListWhenColumnsOutgrowTheWindow)
{
    AddRows(2);
    m_list->FitColumn(0, wxArrayString(1, wxString('W', 60)));
    m_list->FitColumn(2);
    ASSERT_TRUE(Show());
    GtkTreeView* tree = GTK_TREE_VIEW(m_list->GtkGetTreeView());
    int right = 0;
    int shown = 0;
    const bool fits = kvntest::WaitFor(
        [&]
        {
            GtkTreeViewColumn* last = GTK_TREE_VIEW_COLUMN(m_list->GetColumn(2)->GetGtkHandle());
            right = gtk_tree_view_column_get_x_offset(last) + gtk_tree_view_column_get_width(last);
            GdkRectangle visible{};
            gtk_tree_view_get_visible_rect(tree, &visible);
            shown = visible.width;
            return right > 0 && right <= shown;
        },
        3000);
    EXPECT_TRUE(fits) << "the last column ends at " << right << ", the list shows " << shown;
}

TEST_F(DVWDataViewListCtrlTest, RecordedSelectionComesBackAfterTheModelChanges)
{
    AddRows(4);
    ASSERT_TRUE(Show());
    m_list->Select(m_list->RowToItem(2));
    EXPECT_EQ(std::vector<int>{2}, RecordedRows());

    // A reset of the model drops the native selection; the record brings it
    // back.
    m_list->GetModel()->Cleared();
    EXPECT_TRUE(kvntest::WaitFor([&] { return SelectedRows() == std::vector<int>{2}; }, 3000));

    // Emptied first, the list shows no selection after it is refilled.
    m_list->UnselectAll();
    EXPECT_TRUE(m_list->GetSelectionRecord().empty());
    m_list->DeleteAllItems();
    AddRows(4);
    kvntest::WaitFor([] { return false; }, 100);
    EXPECT_TRUE(SelectedRows().empty());

    // Without emptying, items gone from the model are not selected again.
    m_list->Select(m_list->RowToItem(3));
    m_list->DeleteAllItems();
    AddRows(2);
    kvntest::WaitFor([] { return false; }, 100);
    EXPECT_TRUE(SelectedRows().empty());
}

TEST_F(DVWDataViewListCtrlTest, SelectionCallsKeepTheRecord)
{
    AddRows(4);
    wxDataViewItemArray items;
    items.push_back(m_list->RowToItem(0));
    m_list->SetSelections(items);
    EXPECT_EQ(std::vector<int>{0}, RecordedRows());
    m_list->Unselect(m_list->RowToItem(0));
    EXPECT_TRUE(RecordedRows().empty());
    m_list->Select(m_list->RowToItem(3));
    EXPECT_EQ(std::vector<int>{3}, RecordedRows());
    m_list->UnselectAll();
    EXPECT_TRUE(RecordedRows().empty());
    EXPECT_TRUE(m_notified.empty()) << "program selections send no event";
}

TEST_F(DVWDataViewListCtrlTest, SelectRowAndNotify)
{
    AddRows(5);
    for (int row : {5, 99, -1})
    {
        SCOPED_TRACE(row);
        m_list->SelectRowAndNotify(row);
        EXPECT_TRUE(SelectedRows().empty());
        EXPECT_TRUE(m_notified.empty());
    }
    m_list->SelectRowAndNotify(4);
    EXPECT_EQ(std::vector<int>{4}, SelectedRows());
    EXPECT_EQ(std::vector<int>{4}, RecordedRows());
    ASSERT_EQ(1u, m_notified.size());
    EXPECT_EQ(m_list->RowToItem(4), m_notified[0]);

    // Sorted descending by name, the first row shown is the last appended.
    m_list->GetColumn(0)->SetSortOrder(false);
    m_list->GetModel()->Resort();
    m_list->SelectRowAndNotify(0);
    EXPECT_EQ(m_list->RowToItem(4), m_notified.back());
    m_list->SelectRowAndNotify(4);
    EXPECT_EQ(m_list->RowToItem(0), m_notified.back());
}

// Answers of the list to the automation library's queries.
class ListCtrlAutomationTest : public kvntest::ListFixture
{
protected:
    wxAny Get(List key, const wxAny& param = wxAny())
    {
        return m_list->GetAutomation()->Get(wxAny(key), param);
    }

    // The second run of these tests points the loader at the stand-in.
    static bool ComponentPresent()
    {
        const char* path = std::getenv("LD_LIBRARY_PATH");
        return path && std::string(path).find(KVN_FAKE_AUTOMATION_DIR) != std::string::npos;
    }
};

TEST_F(ListCtrlAutomationTest, KeysWithoutParameters)
{
    AddRows(3);
    ASSERT_TRUE(Show());
    m_list->Select(m_list->RowToItem(1));
    EXPECT_EQ("Servers", Get(AutomationControl::Label).As<wxString>());
    // The native GTK list has no header window.
    EXPECT_EQ(nullptr, Get(AutomationControl::HeaderControl).As<wxWindow*>());
    EXPECT_EQ(3u, Get(AutomationControl::ColumnCount).As<unsigned int>());
    EXPECT_EQ(3u, Get(AutomationControl::ItemCount).As<unsigned int>());
    EXPECT_EQ((std::vector<int>{0, 0, 0}),
              Get(AutomationControl::ShownRowChildCounts).As<std::vector<int>>());
    EXPECT_EQ(1, Get(AutomationControl::SelectedCount).As<int>());
    EXPECT_EQ(0, Get(AutomationControl::TopRow).As<int>());
    EXPECT_EQ(static_cast<wxWindow*>(m_list), Get(AutomationControl::Control).As<wxWindow*>());
    // Unknown keys and keys of another type answer null.
    EXPECT_TRUE(m_list->GetAutomation()->Get(wxAny(static_cast<List>(21)), wxAny()).IsNull());
    EXPECT_TRUE(m_list->GetAutomation()->Get(wxAny(0), wxAny()).IsNull());
    EXPECT_TRUE(m_list->GetAutomation()->Get(wxAny(wxString("Label")), wxAny()).IsNull());
}

TEST_F(ListCtrlAutomationTest, ColumnKeys)
{
    AddRows(1);
    ASSERT_TRUE(Show());
    // No header window: the header rectangle is all zero.
    EXPECT_EQ(wxRect(), Get(AutomationControl::HeaderColumnRect, wxAny(0u)).As<wxRect>());
    const struct
    {
        unsigned int position;
        const char* title;
        wxAlignment alignment;
        int width;
    } columns[] = {
        {0, "Name", static_cast<wxAlignment>(m_list->GetColumn(0)->GetAlignment()), 120},
        {1, "IP", wxALIGN_RIGHT, 100},
        // The last column stretches to the list's right edge.
        {2, "Model", static_cast<wxAlignment>(m_list->GetColumn(2)->GetAlignment()),
         m_list->GetColumn(2)->GetWidth()},
    };
    for (const auto& c : columns)
    {
        SCOPED_TRACE(c.position);
        EXPECT_EQ(c.title, Get(AutomationControl::ColumnTitle, wxAny(c.position)).As<wxString>());
        EXPECT_EQ(c.alignment, Get(AutomationControl::ColumnAlignment, wxAny(c.position)).As<wxAlignment>());
        EXPECT_EQ(c.width, Get(AutomationControl::ColumnWidth, wxAny(c.position)).As<int>());
    }
    for (List key :
         {AutomationControl::ColumnTitle, AutomationControl::ColumnAlignment, AutomationControl::ColumnWidth})
    {
        SCOPED_TRACE(key);
        EXPECT_TRUE(Get(key, wxAny(3u)).IsNull()) << "column out of range";
        EXPECT_TRUE(Get(key, wxAny(1)).IsNull()) << "signed parameter";
        EXPECT_TRUE(Get(key).IsNull()) << "no parameter";
    }
}

TEST_F(ListCtrlAutomationTest, RowKeysCheckTheirParameters)
{
    AddRows(3);
    ASSERT_TRUE(Show());
    m_list->Select(m_list->RowToItem(2));
    EXPECT_EQ("10.0.0.1", Get(AutomationControl::CellText, wxAny(ItemPosition{1, -1, 1})).As<wxString>());
    EXPECT_EQ("model 2", Get(AutomationControl::CellText, wxAny(ItemPosition{2, 5, 2})).As<wxString>());
    EXPECT_TRUE(Get(AutomationControl::IsItemSelected, wxAny(wxPosition(2, -1))).As<bool>());
    EXPECT_FALSE(Get(AutomationControl::IsItemSelected, wxAny(wxPosition(0, -1))).As<bool>());

    const wxDataViewItem item = m_list->RowToItem(1);
    EXPECT_EQ(m_list->GetItemRect(item, m_list->GetColumn(2)),
              Get(AutomationControl::CellRect, wxAny(ItemPosition{1, -1, 2})).As<wxRect>());
    EXPECT_EQ(m_list->GetItemRect(item, nullptr), Get(AutomationControl::RowRect, wxAny(1u)).As<wxRect>());
    EXPECT_EQ(0u, Get(AutomationControl::ChildCount, wxAny(1u)).As<unsigned int>());

    const auto cells =
        Get(AutomationControl::RowCells, wxAny(1u)).As<std::vector<AutomationControl::ItemInfo>>();
    ASSERT_EQ(3u, cells.size());
    const char* texts[] = {"server 1", "10.0.0.1", "model 1"};
    for (unsigned int c = 0; c < 3; ++c)
    {
        EXPECT_EQ(texts[c], cells[c].text);
        EXPECT_EQ(m_list->GetItemRect(item, m_list->GetColumn(c)), cells[c].rect);
    }
    EXPECT_TRUE(Get(AutomationControl::RowDetails, wxAny(0u)).IsNull());
    EXPECT_TRUE(Get(AutomationControl::ExpandItem, wxAny(0u)).IsNull());
    EXPECT_TRUE(Get(AutomationControl::CollapseItem, wxAny(0u)).IsNull());

    // Rows and columns out of range, parameters of another type: null.
    const struct
    {
        List key;
        wxAny param;
    } refused[] = {
        {AutomationControl::CellText, wxAny(ItemPosition{3, -1, 0})},
        {AutomationControl::CellText, wxAny(ItemPosition{-1, -1, 0})},
        {AutomationControl::CellText, wxAny(ItemPosition{0, -1, 3})},
        {AutomationControl::CellText, wxAny(1u)},
        {AutomationControl::IsItemSelected, wxAny(wxPosition(3, -1))},
        {AutomationControl::IsItemSelected, wxAny(wxPosition(-2, 0))},
        {AutomationControl::IsItemSelected, wxAny(ItemPosition{0, -1, 0})},
        {AutomationControl::CellRect, wxAny(ItemPosition{3, -1, 0})},
        {AutomationControl::CellRect, wxAny(ItemPosition{0, -1, -1})},
        {AutomationControl::RowRect, wxAny(3u)},
        {AutomationControl::RowRect, wxAny(wxString("0"))},
        {AutomationControl::RowCells, wxAny(3u)},
        {AutomationControl::ChildCount, wxAny(3u)},
        {AutomationControl::ChildCount, wxAny(-1)},
        {AutomationControl::ExpandItem, wxAny(7u)},
    };
    for (const auto& r : refused)
    {
        SCOPED_TRACE(testing::Message() << "key " << r.key);
        EXPECT_TRUE(Get(r.key, r.param).IsNull());
    }
}

TEST_F(ListCtrlAutomationTest, EmptyListAnswersNoTopRow)
{
    EXPECT_EQ(-1, Get(AutomationControl::TopRow).As<int>());
    EXPECT_EQ(0u, Get(AutomationControl::ItemCount).As<unsigned int>());
    EXPECT_TRUE(Get(AutomationControl::ShownRowChildCounts).As<std::vector<int>>().empty());
}

TEST_F(ListCtrlAutomationTest, ComponentSeesTheListAndItsMessages)
{
    constexpr unsigned int Claimed = 0xC0DE;
    constexpr unsigned int Other = 0xC001;
    const intptr_t claimedResult = kvnplatform::SendWindowMessage(m_list, Claimed, 1, 2);
    const intptr_t otherResult = kvnplatform::SendWindowMessage(m_list, Other, 3, 4);

    if (!ComponentPresent())
    {
        EXPECT_EQ(nullptr, m_list->GetAutomation()->GetControl());
        EXPECT_EQ(0, claimedResult) << "without the component no message is diverted";
        EXPECT_EQ(0, otherResult);
        return;
    }
    void* library = dlopen("Automation.dll", RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(nullptr, library) << "the list did not load the component";
    auto adapter = reinterpret_cast<Automation* (*)()>(dlsym(library, "FakeAutomationAdapter"));
    auto messages = reinterpret_cast<const std::vector<AutomationMessage>* (*)()>(
        dlsym(library, "FakeAutomationMessages"));
    ASSERT_TRUE(adapter && messages);
    EXPECT_NE(nullptr, m_list->GetAutomation()->GetControl());

    // The component queries the list through the adapter it was given.
    AddRows(2);
    ASSERT_EQ(static_cast<Automation*>(m_list->GetAutomation()), adapter());
    EXPECT_EQ(2u, adapter()->Get(wxAny(AutomationControl::ItemCount), wxAny()).As<unsigned int>());

    // The claimed message ends with the component's result; the other
    // takes its usual path. The component saw both, in order.
    EXPECT_EQ(4242, claimedResult);
    EXPECT_EQ(0, otherResult);
    const std::vector<AutomationMessage>& seen = *messages();
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(Claimed, seen[seen.size() - 2]);
    EXPECT_EQ(Other, seen.back());
    dlclose(library);
}

} // namespace
