#pragma once

#include <wx/string.h>

#include "kvnui/alertdata.h"
#include "kvnui/favserverdata.h"
#include "kvnui/taskeventtype.h"

// What the scan panel's content panels, its dialogs and its own buttons tell
// the panel. Implemented by the panel; every call comes on the UI thread.
// The slot order is fixed; there is no virtual destructor, nobody deletes
// the panel through this type.
class IKVNUIEvents
{
public:
    // Whether acquiring the current selection is possible now.
    virtual void OnActionStateChanged(bool enabled) = 0;
    virtual void OnTaskEvent(TaskEventType type, const wxString& text) = 0;
    virtual void OnAlertEvent(const AlertData& alert) = 0;
    virtual void OnNewServerAdded(const FavServerData& server) = 0;
    // The entry at this line of the server chooser left the recent servers.
    virtual void OnServerRemoved(int line) = 0;
    // Select the recent server with this address and connect to it.
    virtual void OnRefresh(const wxString& ip) = 0;
    virtual void OnCloseRequest() = 0;

protected:
    ~IKVNUIEvents() = default;
};
