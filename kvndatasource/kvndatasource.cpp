#include "kvndatasource/kvndatasource.h"

#include "kvndatasource/kvnconfig.h"
#include "kvndatasource/torvoserver.h"
#include "kvnservices/devpreferences.h"

KVNDataSource& KVNDataSource::Get()
{
    // A function-local static: made once, thread-safe, destroyed at exit.
    static KVNDataSource instance;
    return instance;
}

KVNDataSource::KVNDataSource()
    : m_pConfig(std::make_shared<KVNConfig>(wxS("kvn_config"))),
      m_pDevPreferences(std::make_shared<DevPreferences>())
{
}

KVNDataSource::~KVNDataSource()
{
    // Preferences first, then the configuration: each writes its file.
    m_pDevPreferences.reset();
    m_pConfig.reset();
}

std::shared_ptr<Server> KVNDataSource::CreateServer(const wxString& ip)
{
    return std::make_shared<TorvoServer>(ip);
}

std::shared_ptr<KVNConfig> KVNDataSource::GetConfig()
{
    return m_pConfig;
}

std::shared_ptr<DevPreferences> KVNDataSource::GetDevPreferences()
{
    return m_pDevPreferences;
}
