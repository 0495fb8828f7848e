#include "dirlink/service/logthrottle.h"

namespace
{

// Kinds are per server or mailbox; a bound keeps a flood of distinct kinds
// from growing the table instead of the log.
constexpr size_t kMaxKinds = 4096;

} // namespace

bool LogThrottle::Allow(const wxString& kind, int& held)
{
    held = 0;
    const Clock::time_point now = Clock::now();
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_entries.find(kind);
    if (it == m_entries.end())
    {
        if (m_entries.size() >= kMaxKinds)
            m_entries.clear();
        m_entries[kind].last = now;
        return true;
    }
    if (now - it->second.last < m_interval)
    {
        ++it->second.held;
        return false;
    }
    held = it->second.held;
    it->second.held = 0;
    it->second.last = now;
    return true;
}

void LogThrottle::Forget(const wxString& kind)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_entries.erase(kind);
}

wxString LogThrottle::HeldNote(int held)
{
    return held > 0 ? wxString::Format(" (%d more like it since the last report)", held) : wxString();
}

LogThrottle& LogThrottle::Errors()
{
    static LogThrottle throttle(std::chrono::minutes(1));
    return throttle;
}
