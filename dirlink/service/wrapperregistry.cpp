/*
 * Changes a map of shared wrappers and the sink's scan-event registrations together. Put, Remove
 * and TakeAll do both under one lock, so no other thread's change can come between the two steps.
 * Without a sink only the map changes.
 */
#include "dirlink/service/wrapperregistry.h"

#include "dirlink/commonsources/velkorawrapper.h"
#include "dirlink/service/scaneventrouter.h"

namespace
{

VelkoraConnection ConnectionOf(const WrapperPtr& wrapper)
{
    return wrapper ? wrapper->GetConnection() : nullptr;
}

} // namespace

// The map is destroyed after this body, so the sink is unregistered while the wrappers are still
// held.
WrapperRegistry::~WrapperRegistry()
{
    if (m_sink)
        ScanEventRouter::UnregisterAll(m_sink);
}

WrapperPtr WrapperRegistry::Get(const wxString& server) const
{
    std::lock_guard<std::mutex> lock(m_lock);
    auto it = m_wrappers.find(server);
    return it == m_wrappers.end() ? WrapperPtr() : it->second;
}

WrapperPtr WrapperRegistry::Put(const wxString& server, WrapperPtr wrapper)
{
    // Read before the swap, after which `wrapper` holds the old entry, null for a new server.
    const VelkoraConnection added = ConnectionOf(wrapper);
    std::lock_guard<std::mutex> lock(m_lock);
    WrapperPtr& slot = m_wrappers[server];
    std::swap(slot, wrapper);
    const VelkoraConnection replaced = ConnectionOf(wrapper);
    // Skipped when old and new share a connection.
    if (m_sink && replaced != added)
        ScanEventRouter::Unregister(replaced, m_sink);
    if (m_sink)
        ScanEventRouter::Register(added, m_sink);
    return wrapper;
}

WrapperPtr WrapperRegistry::Remove(const wxString& server)
{
    std::lock_guard<std::mutex> lock(m_lock);
    auto it = m_wrappers.find(server);
    if (it == m_wrappers.end())
        return WrapperPtr();
    WrapperPtr removed = std::move(it->second);
    m_wrappers.erase(it);
    if (m_sink)
        ScanEventRouter::Unregister(ConnectionOf(removed), m_sink);
    return removed;
}

std::map<wxString, WrapperPtr> WrapperRegistry::TakeAll()
{
    std::map<wxString, WrapperPtr> all;
    std::lock_guard<std::mutex> lock(m_lock);
    all.swap(m_wrappers);
    if (m_sink)
        ScanEventRouter::UnregisterAll(m_sink);
    return all;
}

wxString WrapperRegistry::FindServer(const std::function<bool(const VelkoraWrapper&)>& match) const
{
    std::lock_guard<std::mutex> lock(m_lock);
    for (const auto& entry : m_wrappers)
    {
        // `match` must not call the registry: the mutex is not recursive. Put can store null,
        // hence the check.
        if (entry.second && match(*entry.second))
            return entry.first;
    }
    return wxString();
}
