#pragma once

// Decides whether a typed or chosen server may join the recent servers.

#include "kvnui/favserverdata.h"
#include "kvnui/kvnuiapi.h"

#include <wx/string.h>

class KVNUI_API AddServerDlgController
{
public:
    enum Result
    {
        CanAdd = 0,
        AlreadyAdded = 1,
        NotSupported = 2,
        InvalidOrUnreachable = 3,
    };

    // Checks the recent servers first (without contacting the server), then
    // probes the server and fills server from its details. Blocks while the
    // server is probed.
    int ValidateServer(const wxString& address, FavServerData& server);
};
