#include "dirlink/service/scaneventrouter.h"

#include <map>
#include <mutex>
#include <shared_mutex>

namespace
{

// Shared while an event is handed over, exclusive while the table changes:
// an unregistered sink is called no more once the change returns.
std::shared_mutex g_lock;
std::map<VelkoraConnection, ScanEventSink*> g_sinks; // g_lock

void OnScanEvent(VelkoraScanEventEx* event)
{
    if (!event || event->type >= 10)
        return;
    std::shared_lock<std::shared_mutex> lock(g_lock);
    auto sink = g_sinks.find(event->connection);
    if (sink != g_sinks.end())
        sink->second->ProcessJobEvent(*event);
}

} // namespace

namespace ScanEventRouter
{

void Register(VelkoraConnection connection, ScanEventSink* sink)
{
    if (!connection || !sink)
        return;
    std::unique_lock<std::shared_mutex> lock(g_lock);
    g_sinks[connection] = sink;
}

void Unregister(VelkoraConnection connection, ScanEventSink* sink)
{
    std::unique_lock<std::shared_mutex> lock(g_lock);
    auto entry = g_sinks.find(connection);
    if (entry != g_sinks.end() && entry->second == sink)
        g_sinks.erase(entry);
}

void UnregisterAll(ScanEventSink* sink)
{
    std::unique_lock<std::shared_mutex> lock(g_lock);
    for (auto entry = g_sinks.begin(); entry != g_sinks.end();)
    {
        if (entry->second == sink)
            entry = g_sinks.erase(entry);
        else
            ++entry;
    }
}

VelkoraScanEventCallback Callback()
{
    return &OnScanEvent;
}

} // namespace ScanEventRouter
