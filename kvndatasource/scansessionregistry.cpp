#include "kvndatasource/scansessionregistry.h"

#include "kvndatasource/torvoscanapicomponent.h"

#include <map>
#include <mutex>

namespace
{

struct Registry
{
    std::mutex mutex;
    std::map<std::uint64_t, TorvoScanAPIComponent*> entries;
};

// Never destroyed: a host may release its last server while the process
// exits, after the statics of this library are gone, and the component's
// destructor still takes its entry out.
Registry& TheRegistry()
{
    static Registry* registry = new Registry;
    return *registry;
}

} // namespace

namespace ScanSessionRegistry
{

void Add(std::uint64_t connection, TorvoScanAPIComponent* component)
{
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    registry.entries[connection] = component;
}

void Remove(std::uint64_t connection, const TorvoScanAPIComponent* component)
{
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    auto it = registry.entries.find(connection);
    if (it != registry.entries.end() && it->second == component)
        registry.entries.erase(it);
}

std::shared_ptr<TorvoScanAPIComponent> Find(std::uint64_t connection)
{
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    auto it = registry.entries.find(connection);
    if (it == registry.entries.end())
        return nullptr;
    // A component removes its entry under this lock before it is freed, so
    // the pointer is valid here; lock() fails once its destruction began.
    return it->second->weak_from_this().lock();
}

} // namespace ScanSessionRegistry
