#pragma once

// The one entry point of the data source: the process's configuration
// store and developer preferences, and the maker of server objects.

#include "kvndatasource/kvndatasourceapi.h"

#include <memory>

#include <wx/string.h>

class DevPreferences;
class KVNConfig;
class Server;

class KVNDATASOURCE_API KVNDataSource
{
public:
    // The process's instance, made on the first call (thread-safe).
    static KVNDataSource& Get();

    // A new, disconnected server with its task pool running. A host name is
    // resolved here, so this can take as long as a name lookup.
    std::shared_ptr<Server> CreateServer(const wxString& ip);
    std::shared_ptr<KVNConfig> GetConfig();
    std::shared_ptr<DevPreferences> GetDevPreferences();

    KVNDataSource(const KVNDataSource&) = delete;
    KVNDataSource& operator=(const KVNDataSource&) = delete;

private:
    KVNDataSource();
    ~KVNDataSource();

    std::shared_ptr<KVNConfig> m_pConfig;
    std::shared_ptr<DevPreferences> m_pDevPreferences;
};
