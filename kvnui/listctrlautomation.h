#pragma once

#include <wx/any.h>
#include <wx/dataview.h>

#include "kvnservices/kvnautomation.h"
#include "kvnui/kvnuiapi.h"

// The first child of the list that is a header control; null when the list
// has none (the native GTK list draws its header itself).
KVNUI_API wxWindow* FindHeaderCtrl(wxDataViewListCtrl* list);

// What the automation library may ask a list (AutomationControl::List keys).
// A key or parameter of another type, a row or column out of range, or an
// unknown key answers null.
KVNUI_API wxAny DataViewCtrlGet(wxDataViewListCtrl* list, const wxAny& key, const wxAny& param);

// The list's side of the automation library: queries come in through Get,
// the list's window messages go out through Notify.
class KVNUI_API ListCtrlAutomation : public Automation
{
public:
    explicit ListCtrlAutomation(wxDataViewListCtrl* list);
    virtual ~ListCtrlAutomation();

    wxAny Get(const wxAny& key, const wxAny& param) override;
    bool Notify(AutomationResult* result, AutomationMessage message, AutomationWParam wParam,
                AutomationLParam lParam) override;

    void SetControl(AutomationControl* control) { m_control = control; }
    AutomationControl* GetControl() const { return m_control; }

private:
    wxDataViewListCtrl* m_list;
    // Owned by the automation library; null without it.
    AutomationControl* m_control = nullptr;
};
