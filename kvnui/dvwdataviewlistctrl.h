#pragma once

#include <wx/dataview.h>

#include <map>
#include <memory>
#include <vector>

#include "kvnui/kvnuiapi.h"

class DiscoveryListModel;
class ListCtrlAutomation;

namespace kvnplatform
{
class WindowMessageEvent;
}

// The list control of the scan user interface: single selection with row
// lines and rules, the theme's alternate-row colour, a selection that
// changes only through the user's selection events or the program's own
// selection calls, pointer presses dropped unless they land on a cell, and
// the hook for the optional automation library.
class KVNUI_API DVWDataViewListCtrl : public wxDataViewListCtrl
{
public:
    // The id and style given are not used: the control always has wxID_ANY
    // and its own fixed style.
    DVWDataViewListCtrl(wxWindow* parent, wxWindowID id = wxID_ANY, const wxPoint& pos = wxDefaultPosition,
                        const wxSize& size = wxDefaultSize, long style = 0,
                        const wxValidator& validator = wxDefaultValidator);
    ~DVWDataViewListCtrl() override;

    // A store that orders its own rows (the discovery list model) is told
    // the control's sorting column, and tells the control which rows moved.
    bool AssociateModel(wxDataViewModel* model) override;

    void SetSelections(const wxDataViewItemArray& items) override;
    void Select(const wxDataViewItem& item) override;
    void Unselect(const wxDataViewItem& item) override;
    void SelectAll() override;
    void UnselectAll() override;

    // Appends a row as the base does; where the model orders its own rows,
    // the row then goes where the sorting column puts it.
    void AppendItem(const wxVector<wxVariant>& values, wxUIntPtr data = 0);

    // Selects the item shown in the row and tells the control's handlers, as
    // a user's selection would; a row without an item does nothing.
    void SelectRowAndNotify(int row);

    // The items the control regards as selected.
    const wxDataViewItemArray& GetSelectionRecord() const { return m_selection; }
    ListCtrlAutomation* GetAutomation() const { return m_automation.get(); }

    // The item shown in a row (sorting applied), invalid outside the rows;
    // and the row an item is shown in, -1 for none.
    static wxDataViewItem ItemOfShownRow(const wxDataViewListCtrl* list, unsigned int row);
    static int ShownRowOfItem(const wxDataViewListCtrl* list, const wxDataViewItem& item);

    // Whether a pointer press at this point (control coordinates) lands on a
    // cell and goes on to the list.
    bool AcceptsPress(const wxPoint& point) const;

    // Column widths. The width a column was given is the least it gets: the
    // column is widened to show its header with room for the sort arrow,
    // and to show uncut each of the given texts (the widest values its kind
    // can show), as the list draws them in its own font. The list asks for
    // at least the room of its columns. Fitted again when the font changes.
    void FitColumn(unsigned int column, const wxArrayString& widestValues = wxArrayString());
    // The column that takes the room the other columns leave.
    void SetFillColumn(unsigned int column);
    // The width a cell of the column needs to show the text uncut, and the
    // width its header needs with the sort arrow.
    int CellWidthNeeded(unsigned int column, const wxString& text) const;
    int HeaderWidthNeeded(unsigned int column) const;
    // The width the column was given before it was fitted; -1 for a column
    // never fitted.
    int LeastColumnWidth(unsigned int column) const;
    // The width the column was fitted to; -1 for a column never fitted.
    int FittedColumnWidth(unsigned int column) const;
    // The height of a row and of the header, as the list draws them.
    int RowHeight() const;
    int HeaderHeight() const;
    // The number of rows the list's best size holds.
    static constexpr int ShownRows = 8;

    // The colours of a selected row in a focused and in an unfocused list,
    // for every list made afterwards in this process (none given: the
    // desktop's). The native list draws its rows itself, so they reach it
    // as its style.
    static void SetSelectionColours(const wxColour& focused, const wxColour& unfocused);

    bool SetFont(const wxFont& font) override;
    // Fits the fitted columns again (the font or the style changed).
    void RefitColumns();

protected:
    // The native list asks only for room for its scroll bars; this one also
    // asks for its columns' widths, so that a window fitted to it shows them.
    wxSize DoGetBestSize() const override;

private:
    void RecordSelection();
    void ApplySelectionColours();
    int ColumnsWidth() const;
    void RaiseLeastWidth();
    void ReleaseOwnOrderModel();
    bool OwnSortOrder(unsigned int& column, bool& ascending);
    void OnRowsMoved(const std::vector<unsigned int>& rowNow);
    void ScrollBack(wxIdleEvent& event);
    void RestoreSelection();

    void OnSelectionChanged(wxDataViewEvent& event);
    void OnMouseDown(wxMouseEvent& event);
    void OnIdle(wxIdleEvent& event);
    void OnWindowMessage(kvnplatform::WindowMessageEvent& event);

    wxDataViewItemArray m_selection;
    std::unique_ptr<ListCtrlAutomation> m_automation;
    // The associated model where it orders its own rows (not owned: the
    // control holds it as its model).
    DiscoveryListModel* m_ownOrderModel = nullptr;
    // How far the list was scrolled when rows last began to move, until it
    // is scrolled back there.
    double m_scrollBeforeMove = -1;
    int m_scrollBackTries = 0;

    struct ColumnFit
    {
        int least = 0;
        int fitted = 0;
        wxArrayString widest;
    };
    std::map<unsigned int, ColumnFit> m_fits;
};
