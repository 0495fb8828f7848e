/*
 * Gives holders guarded access to a server's connection, scan session, locale and task pool. An
 * atomic flag gates the two handles, while one mutex protects the pool pointer and locale;
 * Invalidate shuts both paths.
 */
#include "kvndatasource/serverlink.h"

#include <utility>

ServerLink::ServerLink(const wxString& ip, ServerTaskPool* pool) : m_ip(ip.wc_str()), m_pPool(pool)
{
}

VelkoraConnection ServerLink::GetConnection() const
{
    // Invalidate leaves the stored handle in place, so ExchangeConnection can still take it out
    // afterwards.
    return m_bValid.load() ? m_connection.load() : nullptr;
}

VelkoraScanSession* ServerLink::GetScanSession()
{
    return m_bValid.load() ? &m_scanSession : nullptr;
}

std::shared_ptr<LocaleComponent> ServerLink::GetLocaleComponent() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // The link holds the locale weakly and so does not prolong its life.
    return m_locale.lock();
}

void ServerLink::SetLocaleComponent(const std::shared_ptr<LocaleComponent>& locale)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_locale = locale;
}

bool ServerLink::Schedule(ServerTaskPool::Task task)
{
    // Held while queuing, so the pool cannot go between the check and the
    // hand-over. Queuing never waits for the task.
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_pPool)
        return false;
    return m_pPool->schedule(std::move(task));
}

void ServerLink::Invalidate()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bValid.store(false);
    m_pPool = nullptr;
    m_locale.reset();
}
