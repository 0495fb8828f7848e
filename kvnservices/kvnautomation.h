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

namespace KVNAutomation {

// The library's object for the control, or null when the library or its entry
// point "GetAutomationControl" is absent. A failed load is retried next call.
KVNSERVICES_API AutomationControl* GetAutomationControl(AutomationControl::Type type,
                                                        Automation* adapter);

} // namespace KVNAutomation
