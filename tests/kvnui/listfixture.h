#pragma once

// A list control in a frame, shared by the list control's test programs.

#include "kvnui/dvwdataviewlistctrl.h"
#include "tests/support/guitest.h"

#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/frame.h>
#include <wx/sizer.h>
#include <wx/uiaction.h>

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace kvntest
{

// The first column's texts of a shown list, top to bottom, by where the
// list draws the rows.
inline std::vector<std::string> ShownTexts(wxDataViewListCtrl* list)
{
    std::vector<std::pair<int, std::string>> byTop;
    for (int row = 0; row < list->GetItemCount(); ++row)
        byTop.emplace_back(list->GetItemRect(list->RowToItem(row)).y,
                           list->GetTextValue(row, 0).ToStdString());
    std::sort(byTop.begin(), byTop.end());
    std::vector<std::string> shown;
    for (const auto& entry : byTop)
        shown.push_back(entry.second);
    return shown;
}

// The same texts as the list control itself names the rows, by shown row.
inline std::vector<std::string> TextsByShownRow(wxDataViewListCtrl* list)
{
    std::vector<std::string> texts;
    for (unsigned int row = 0; row < static_cast<unsigned int>(list->GetItemCount()); ++row)
    {
        const wxDataViewItem item = DVWDataViewListCtrl::ItemOfShownRow(list, row);
        texts.push_back(item.IsOk() ? list->GetTextValue(list->ItemToRow(item), 0).ToStdString() : "?");
    }
    return texts;
}

// A frame holding a button (which starts with the focus) and a list of
// three text columns.
class ListFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_frame = new wxFrame(nullptr, wxID_ANY, "list", wxPoint(760, 560), wxSize(500, 400));
        auto* sizer = new wxBoxSizer(wxVERTICAL);
        m_button = new wxButton(m_frame, wxID_ANY, "other");
        sizer->Add(m_button);
        m_list = new DVWDataViewListCtrl(m_frame, 1234, wxDefaultPosition, wxDefaultSize, wxDV_MULTIPLE);
        m_list->SetLabel("Servers");
        m_list->AppendTextColumn("Name", wxDATAVIEW_CELL_INERT, 120);
        m_list->AppendTextColumn("IP", wxDATAVIEW_CELL_INERT, 100, wxALIGN_RIGHT);
        m_list->AppendTextColumn("Model", wxDATAVIEW_CELL_INERT, 90);
        sizer->Add(m_list, wxSizerFlags(1).Expand());
        m_frame->SetSizer(sizer);
        m_list->Bind(wxEVT_DATAVIEW_SELECTION_CHANGED,
                     [this](wxDataViewEvent& event)
                     {
                         m_notified.push_back(event.GetItem());
                         event.Skip();
                     });
    }
    void TearDown() override { m_frame->Destroy(); }

    void AddRows(int count)
    {
        for (int i = 0; i < count; ++i)
        {
            wxVector<wxVariant> row;
            row.push_back(wxVariant(wxString::Format("server %d", i)));
            row.push_back(wxVariant(wxString::Format("10.0.0.%d", i)));
            row.push_back(wxVariant(wxString::Format("model %d", i)));
            m_list->AppendItem(row);
        }
    }

    bool Show()
    {
        const bool shown = kvntest::ShowAndWait(m_frame);
        m_button->SetFocus();
        // The native list measures its rows and columns over a few passes
        // of the event loop: geometry is read once it holds still.
        wxRect last;
        kvntest::WaitFor(
            [&]
            {
                const unsigned int rows = m_list->GetItemCount();
                const wxRect now =
                    rows > 0 ? m_list->GetItemRect(m_list->RowToItem(rows - 1), m_list->GetColumn(2))
                             : wxRect(m_list->GetClientSize());
                const bool still = now == last && now.width > 0;
                last = now;
                return still;
            },
            3000);
        return shown;
    }

    // Selected rows as the native list shows them.
    std::vector<int> SelectedRows()
    {
        wxDataViewItemArray items;
        m_list->GetSelections(items);
        std::vector<int> rows;
        for (const wxDataViewItem& item : items)
            rows.push_back(m_list->ItemToRow(item));
        std::sort(rows.begin(), rows.end());
        return rows;
    }

    std::vector<int> RecordedRows()
    {
        std::vector<int> rows;
        for (const wxDataViewItem& item : m_list->GetSelectionRecord())
            rows.push_back(m_list->ItemToRow(item));
        std::sort(rows.begin(), rows.end());
        return rows;
    }

    // Clicks with the real pointer at a point of the list (control
    // coordinates), then waits until done() or, for a click that must change
    // nothing, a short while.
    void ClickAt(
        const wxPoint& point, const std::function<bool()>& done = [] { return false; })
    {
        wxUIActionSimulator sim;
        sim.MouseMove(m_list->ClientToScreen(point));
        kvntest::WaitFor([] { return false; }, 50);
        sim.MouseClick();
        kvntest::WaitFor(done, 400);
    }

    wxFrame* m_frame = nullptr;
    wxButton* m_button = nullptr;
    DVWDataViewListCtrl* m_list = nullptr;
    std::vector<wxDataViewItem> m_notified;
};

} // namespace kvntest
