/*
 * Passes reads and edits of the recent servers straight to the shared configuration store, copying
 * address, name and model into the store's own entry type when adding.
 */
#include "kvnui/serversdatastore.h"

#include "kvndatasource/kvndatasource.h"

ServersDataStore::~ServersDataStore() = default;

void ServersDataStore::GetServers(std::vector<KVNConfig::KVNConfigServerEntry>& servers)
{
    // Whatever the caller's vector held is dropped, so a reused one never mixes old entries with
    // new.
    servers.clear();
    for (const auto& entry : KVNDataSource::Get().GetConfig()->GetRecentServers())
        servers.push_back(entry);
}

bool ServersDataStore::AddServer(const FavServerData& server)
{
    KVNConfig::KVNConfigServerEntry entry;
    entry.ip = server.ip;
    entry.name = server.name;
    entry.model = server.model;
    KVNDataSource::Get().GetConfig()->AddToRecentServer(entry);
    return true;
}

bool ServersDataStore::RemoveServer(const wxString& ip)
{
    KVNDataSource::Get().GetConfig()->RemoveFromRecentServer(ip);
    return true;
}
