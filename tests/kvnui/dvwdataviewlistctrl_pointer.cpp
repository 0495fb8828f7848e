// Pointer presses on the list control through the display server. The
// real pointer is shared by every window on the display, so this program
// runs alone (see CMakeLists.txt).

#include "tests/kvnui/listfixture.h"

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

} // namespace
