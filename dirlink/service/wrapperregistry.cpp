#include "dirlink/service/wrapperregistry.h"

WrapperPtr WrapperRegistry::Get(const wxString& server) const
{
    std::lock_guard<std::mutex> lock(m_lock);
    auto it = m_wrappers.find(server);
    return it == m_wrappers.end() ? WrapperPtr() : it->second;
}

WrapperPtr WrapperRegistry::Put(const wxString& server, WrapperPtr wrapper)
{
    std::lock_guard<std::mutex> lock(m_lock);
    WrapperPtr& slot = m_wrappers[server];
    std::swap(slot, wrapper);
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
    return removed;
}

std::map<wxString, WrapperPtr> WrapperRegistry::TakeAll()
{
    std::map<wxString, WrapperPtr> all;
    std::lock_guard<std::mutex> lock(m_lock);
    all.swap(m_wrappers);
    return all;
}

wxString WrapperRegistry::FindServer(const std::function<bool(const VelkoraWrapper&)>& match) const
{
    std::lock_guard<std::mutex> lock(m_lock);
    for (const auto& entry : m_wrappers)
    {
        if (entry.second && match(*entry.second))
            return entry.first;
    }
    return wxString();
}
