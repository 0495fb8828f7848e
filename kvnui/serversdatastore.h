#pragma once

// The scan panel's access to the recent servers of the configuration store.
// Keeps no copy: each call takes the configuration at that moment.

#include "kvnui/favserverdata.h"
#include "kvnui/kvnuiapi.h"

#include "kvndatasource/kvnconfig.h"

#include <vector>

class KVNUI_API ServersDataStore
{
public:
    virtual ~ServersDataStore();

    // The recent servers in the order they were added.
    void GetServers(std::vector<KVNConfig::KVNConfigServerEntry>& servers);
    // Appends unless the address or name is already listed; saves. Always true.
    bool AddServer(const FavServerData& server);
    bool RemoveServer(const wxString& ip);
};
