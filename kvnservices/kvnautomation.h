#pragma once

// Loader of the optional automation library, through which list controls
// offer themselves to an outside automation tool. The suite works unchanged
// without it.

#include "kvnservices/kvnservicesapi.h"

#include <wx/any.h>
#include <wx/gdicmn.h>
#include <wx/string.h>

#include <cstdint>

// The window-message parameters passed between a control and the library.
using AutomationResult = std::int64_t;
using AutomationMessage = unsigned int;
using AutomationWParam = std::uintptr_t;
using AutomationLParam = std::intptr_t;

// What a control offers to the automation library (implemented by the control).
class Automation
{
public:
    virtual wxAny Get(const wxAny& key, const wxAny& param) = 0;
    // True when the message has been handled and must go no further.
    virtual bool Notify(AutomationResult* result, AutomationMessage message, AutomationWParam wParam,
                        AutomationLParam lParam) = 0;

protected:
    ~Automation() = default;
};

// The automation library's object for one registered control (owned by it).
class AutomationControl
{
public:
    enum Type : std::uint32_t
    {
        ListControl = 0,
    };

    // What the library may ask a list control (Automation::Get), with the
    // parameter each key takes.
    enum List : int
    {
        Label = 0,                // -> wxString
        HeaderControl = 1,        // -> wxWindow*
        HeaderColumnRect = 2,     // unsigned column -> wxRect
        ColumnCount = 3,          // -> unsigned
        ColumnTitle = 4,          // unsigned position -> wxString
        ColumnAlignment = 5,      // unsigned position -> wxAlignment
        ColumnWidth = 6,          // unsigned position -> int
        ItemCount = 7,            // -> unsigned (top-level items)
        CellText = 8,             // ItemPosition -> wxString
        IsItemSelected = 9,       // wxPosition (row, column) -> bool
        CellRect = 10,            // ItemPosition -> wxRect
        RowRect = 11,             // unsigned row -> wxRect
        ShownRowChildCounts = 12, // -> std::vector<int>
        RowCells = 13,            // unsigned row -> std::vector<ItemInfo>
        RowDetails = 14,          // unsigned row
        SelectedCount = 15,       // -> int
        ChildCount = 16,          // unsigned row -> unsigned
        TopRow = 17,              // -> int
        ExpandItem = 18,          // unsigned n
        CollapseItem = 19,        // unsigned n
        Control = 20,             // -> wxWindow*
    };

    // Row, sub-row (negative: none), column.
    struct ItemPosition
    {
        std::int64_t row;
        std::int64_t subRow;
        std::int64_t column;
    };

    // One cell of a row.
    struct ItemInfo
    {
        wxString text;
        wxRect rect;
    };

    virtual bool Notify(AutomationResult* result, AutomationMessage message, AutomationWParam wParam,
                        AutomationLParam lParam) = 0;

protected:
    ~AutomationControl() = default;
};

namespace KVNAutomation
{

// The library's object for the control, or null when the library or its entry
// point "GetAutomationControl" is absent. A failed load is retried next call.
KVNSERVICES_API AutomationControl* GetAutomationControl(AutomationControl::Type type, Automation* adapter);

} // namespace KVNAutomation
