// Pointer presses on the list control through the display server. The
// real pointer is shared by every window on the display, so this program
// runs alone (see CMakeLists.txt).

#include "kvnui/discoverylistmodel.h"
#include "tests/kvnui/listfixture.h"
#include "tests/kvnui/xcapture.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace
{

using DVWDataViewListPointerTest = kvntest::ListFixture;

TEST_F(DVWDataViewListPointerTest, PressesOutsideTheCellsAreDropped)
{
    AddRows(3);
    ASSERT_TRUE(Show());
    const wxRect row1 = m_list->GetItemRect(m_list->RowToItem(1), m_list->GetColumn(0));
    const wxRect row2 = m_list->GetItemRect(m_list->RowToItem(2), nullptr);
    ASSERT_GT(row1.height, 0);

    ClickAt(wxPoint(row1.x + 10, row1.y + row1.height / 2),
            [&] { return SelectedRows() == std::vector<int>{1}; });
    EXPECT_EQ(std::vector<int>{1}, SelectedRows());
    EXPECT_EQ(std::vector<int>{1}, RecordedRows());

    m_button->SetFocus();
    kvntest::PumpEvents();
    // The native GTK list stretches its last column to the right edge, so
    // the empty area a press can reach lies below the last row.
    const wxPoint below(row1.x + 10, row2.GetBottom() + 20);
    ASSERT_LT(below.y, m_list->GetClientSize().y);
    ClickAt(below);
    EXPECT_EQ(std::vector<int>{1}, SelectedRows());
    EXPECT_EQ(std::vector<int>{1}, RecordedRows());
    EXPECT_EQ(m_button, wxWindow::FindFocus());

    // A press on another cell selects as usual.
    const wxRect row0 = m_list->GetItemRect(m_list->RowToItem(0), m_list->GetColumn(1));
    ClickAt(wxPoint(row0.x + 10, row0.y + row0.height / 2),
            [&] { return SelectedRows() == std::vector<int>{0}; });
    EXPECT_EQ(std::vector<int>{0}, RecordedRows());
    EXPECT_EQ(static_cast<wxWindow*>(m_list), wxWindow::FindFocus());
}

// The server list of the discovery dialogs: its store orders its own rows.
class DiscoveryListHeaderTest : public kvntest::ListFixture
{
protected:
    void SetUp() override
    {
        ListFixture::SetUp();
        auto* model = new DiscoveryListModel;
        m_list->AssociateModel(model);
        model->DecRef();
        for (unsigned int column = 0; column < m_list->GetColumnCount(); ++column)
            m_list->GetColumn(column)->SetSortable(true);
        // 200 servers whose names run against their addresses.
        std::vector<wxVector<wxVariant>> rows;
        for (int i = 0; i < 200; ++i)
        {
            wxVector<wxVariant> row;
            row.push_back(wxVariant(wxString::Format("server %d", 2000 - i)));
            row.push_back(wxVariant(wxString::Format("10.0.%d.%d", i / 100, i % 100)));
            row.push_back(wxVariant(wxString("model")));
            rows.push_back(row);
        }
        model->AppendItems(rows);
    }

    int TopRow() const
    {
        const wxDataViewItem top = m_list->GetTopItem();
        return top.IsOk() ? m_list->ItemToRow(top) : -1;
    }
};

// Clicks on a column's header sort the rows; the selected server stays
// selected, and the list keeps showing the same stretch of rows.
TEST_F(DiscoveryListHeaderTest, HeaderClicksSortAndKeepSelectionAndPlace)
{
    ASSERT_TRUE(Show());
    const wxString chosen = m_list->GetTextValue(150, 0);
    m_list->Select(m_list->RowToItem(150));
    m_list->EnsureVisible(m_list->RowToItem(120));
    // The native list measures its rows over a few passes of the event
    // loop: the place is read once it holds still.
    int top = -1;
    int stillFor = 0;
    ASSERT_TRUE(kvntest::WaitFor(
        [&]
        {
            const int now = TopRow();
            stillFor = now == top ? stillFor + 1 : 0;
            top = now;
            return top > 50 && stillFor >= 20;
        },
        3000));

    // The header lies above the rows, at the top of the control.
    const wxRect cell = m_list->GetItemRect(m_list->RowToItem(top + 2), m_list->GetColumn(1));
    const wxPoint header(cell.x + 10, 5);
    ASSERT_LT(header.y, cell.y);
    auto selectedName = [&]
    {
        const wxDataViewItem item = m_list->GetSelection();
        return item.IsOk() ? m_list->GetTextValue(m_list->ItemToRow(item), 0) : wxString();
    };
    for (bool ascending : {true, false})
    {
        SCOPED_TRACE(ascending ? "ascending" : "descending");
        ClickAt(header,
                [&]
                {
                    return m_list->GetSortingColumn() == m_list->GetColumn(1) &&
                           m_list->GetColumn(1)->IsSortOrderAscending() == ascending;
                });
        ASSERT_EQ(m_list->GetColumn(1), m_list->GetSortingColumn());
        EXPECT_EQ(ascending, m_list->GetColumn(1)->IsSortOrderAscending());
        // Ascending by address is descending by name.
        const std::vector<std::string> order = kvntest::TextsByShownRow(m_list);
        ASSERT_EQ(200u, order.size());
        EXPECT_EQ(ascending ? "server 2000" : "server 1801", order.front());
        EXPECT_EQ(ascending ? "server 1801" : "server 2000", order.back());
        EXPECT_TRUE(std::is_sorted(order.begin(), order.end(),
                                   [&](const std::string& a, const std::string& b)
                                   { return ascending ? a > b : a < b; }));
        // The list draws the rows in that order, from the same row as before.
        ASSERT_TRUE(kvntest::WaitFor([&] { return TopRow() == top; }, 3000)) << TopRow() << " " << top;
        EXPECT_EQ(order[top], m_list->GetTextValue(m_list->ItemToRow(m_list->GetTopItem()), 0).ToStdString());
        EXPECT_EQ(chosen, selectedName());
        ASSERT_EQ(1u, m_list->GetSelectionRecord().size());
        EXPECT_EQ(m_list->GetSelection(), m_list->GetSelectionRecord()[0]);
    }
}

} // namespace

namespace
{

// The theme's selection colours reach the native list, which draws its rows
// itself: a selected row in the unfocused and in the focused list.
TEST(DVWDataViewListColoursTest, SelectedRowTakesTheGivenColours)
{
    const wxColour focused(0x6C, 0xAD, 0xE5);
    const wxColour unfocused(0xD8, 0xD8, 0xD8);
    DVWDataViewListCtrl::SetSelectionColours(focused, unfocused);
    auto* frame = new wxFrame(nullptr, wxID_ANY, "colours", wxPoint(760, 560), wxSize(400, 300));
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    auto* button = new wxButton(frame, wxID_ANY, "other");
    auto* list = new DVWDataViewListCtrl(frame);
    DVWDataViewListCtrl::SetSelectionColours(wxNullColour, wxNullColour);
    list->AppendTextColumn("Name", wxDATAVIEW_CELL_INERT, 300);
    for (const char* name : {"one", "two", "three"})
    {
        wxVector<wxVariant> row;
        row.push_back(wxVariant(wxString(name)));
        list->AppendItem(row);
    }
    sizer->Add(button);
    sizer->Add(list, wxSizerFlags(1).Expand());
    frame->SetSizer(sizer);
    ASSERT_TRUE(kvntest::ShowAndWait(frame));
    button->SetFocus();
    list->SelectRowAndNotify(1);
    const wxRect row = list->GetItemRect(list->RowToItem(1), list->GetColumn(0));
    ASSERT_GT(row.height, 0);
    // Right of the text, inside the row.
    const wxPoint inside(row.x + row.width - 20, row.y + row.height / 2);

    const struct
    {
        const char* state;
        wxWindow* focus;
        wxColour colour;
    } cases[] = {{"unfocused", button, unfocused}, {"focused", list, focused}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.state);
        c.focus->SetFocus();
        const std::pair<wxPoint, wxColour> expected(inside, c.colour);
        const wxImage shot = kvntest::CaptureWhen(
            list,
            [](const wxImage& image, const void* context)
            {
                const auto* e = static_cast<const std::pair<wxPoint, wxColour>*>(context);
                return kvntest::PixelAt(image, e->first.x, e->first.y) == e->second;
            },
            &expected);
        ASSERT_TRUE(shot.IsOk());
        EXPECT_EQ(c.colour, kvntest::PixelAt(shot, inside.x, inside.y));
    }
    kvntest::DestroyAndWait(frame);
}

} // namespace
