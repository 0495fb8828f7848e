#pragma once

// What the objects a server hands out (mailboxes, readers, components) need
// of it: its address, connection, scan session, clock offset, locale and task
// pool. Shared by those objects; the server fills it while connected and
// invalidates it when it is released, so an object kept longer fails its
// calls cleanly instead of reaching a server that is gone.

#include "kvndatasource/kvndatasourceapi.h"
#include "kvndatasource/servertaskpool.h"

#include <velkora/velkora.h>

#include <atomic>
#include <memory>
#include <mutex>

#include <wx/string.h>

class LocaleComponent;

class KVNDATASOURCE_API ServerLink
{
public:
    ServerLink(const wxString& ip, ServerTaskPool* pool);
    ServerLink(const ServerLink&) = delete;
    ServerLink& operator=(const ServerLink&) = delete;

    const wxString& GetIP() const { return m_ip; }

    // Null once invalidated.
    VelkoraConnection GetConnection() const;
    void SetConnection(VelkoraConnection connection) { m_connection.store(connection); }
    VelkoraConnection ExchangeConnection(VelkoraConnection connection)
    {
        return m_connection.exchange(connection);
    }

    // The scan session handle's storage, for SCAN_openSession and
    // SCAN_closeSession. Stays addressable as long as the link lives.
    VelkoraScanSession* ScanSessionStorage() { return &m_scanSession; }
    // The target of the scan session calls; null once invalidated.
    VelkoraScanSession* GetScanSession();

    int GetTimeAdjustment() const { return m_timeAdjustment.load(); }
    void SetTimeAdjustment(int seconds) { m_timeAdjustment.store(seconds); }

    // Empty once the server has let go of its locale component.
    std::shared_ptr<LocaleComponent> GetLocaleComponent() const;
    void SetLocaleComponent(const std::shared_ptr<LocaleComponent>& locale);

    // Queues the task on the server's pool; false (task dropped) once the
    // link is invalidated.
    bool Schedule(ServerTaskPool::Task task);

    bool IsValid() const { return m_bValid.load(); }
    // Called by the server as it goes: from here on the calls above fail.
    void Invalidate();

private:
    const wxString m_ip;
    std::atomic<VelkoraConnection> m_connection{nullptr};
    VelkoraScanSession m_scanSession = 0;
    std::atomic<int> m_timeAdjustment{0};
    std::atomic<bool> m_bValid{true};

    mutable std::mutex m_mutex; // guards the pool pointer and the locale
    ServerTaskPool* m_pPool;
    std::weak_ptr<LocaleComponent> m_locale;
};
