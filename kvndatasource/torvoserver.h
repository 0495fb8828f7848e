#pragma once

// The Torvo implementation of Server: connects through the server-access
// API, reads the server's details, owns the server's task pool, its locale
// session and its scan component. Used inside this library only; callers
// see the Server interface.

#include "kvndatasource/server.h"
#include "kvndatasource/serverlink.h"
#include "kvndatasource/servertaskpool.h"

#include <velkora/velkora.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

class LocaleComponent;
class ScanAPIComponent;

class KVNDATASOURCE_API TorvoServer : public Server
{
public:
    explicit TorvoServer(const wxString& ip);
    // Disconnects a connected server; a server left with a lost or refused
    // connection has what remains of it released. Every notification
    // scheduled here has reached its slots when this returns.
    ~TorvoServer() override;

    int GetTimeAdjustment() override;
    bool ProbeServer() override;
    using Server::ProbeServer;
    bool Connect(const wxString& user, const wxString& password, bool async) override;
    bool Disconnect(bool async) override;
    bool IsRemoteScanSupported() override;
    ServerDetails GetServerDetails() override;
    std::shared_ptr<ScanAPIComponent> GetScanAPIComponent() override;

    // The only writer of the status after construction. Listeners hear each
    // change once, in the order of the changes, on a pool thread.
    void SetServerStatus(KVNTypes::ServerStatus newStatus);

    // For the classes that work for this server.
    ServerTaskPool& GetTaskPool() { return *m_pool; }
    VelkoraConnection GetConnectionHandle() const { return m_link->GetConnection(); }
    VelkoraScanSession* GetScanSessionHandle() { return m_link->ScanSessionStorage(); }
    // What the objects this server hands out hold instead of the server:
    // it outlives the server and fails their calls once the server is gone.
    std::shared_ptr<ServerLink> GetLink() const { return m_link; }
    std::shared_ptr<LocaleComponent> GetLocaleComponent();
    // The scan side asks again after the server's configuration changed.
    void SetRemoteScanSupported(bool supported) { m_bRemoteScan = supported; }

    // The major version read from the server's system dictionary: the
    // number entry, else the first two characters of the text entry; 0 when
    // neither reads as a whole decimal number.
    static int ReadSystemVersion(VelkoraConnection connection);
    // Minutes to add to the server's clock, from the first -hhmm/+hhmm of
    // the whole half hours from -12:00 to +13:00 found in the text.
    static int ParseTimeZoneOffset(const char* timeText);

private:
    bool ConnectToServer(const wxString& user, const wxString& password);
    bool DisconnectFromServer();
    void ReadServerInfo(VelkoraConnection connection);
    static void ReadFeatureList(VelkoraConnection connection, std::vector<wxString>& names,
                                std::vector<wxString>& values);
    // Releases what a connection still holds (tickets, sessions, handle):
    // after a lost link, before a new connect and at destruction. With a
    // generation, only while that connection is still the current one.
    void ReleaseConnection(const std::uint64_t* generation);
    void CancelTickets();
    void SetComponents(std::shared_ptr<ScanAPIComponent> scan, std::shared_ptr<LocaleComponent> locale);
    void AbortScanWaits();
    // Sets the status only when it is expected; test and set in one step.
    bool TransitionStatus(KVNTypes::ServerStatus expected, KVNTypes::ServerStatus newStatus);
    void QueueStatusLocked(KVNTypes::ServerStatus newStatus);
    void RaiseNextStatus();
    static void OnLinkLost(void* context);
    static void OnServerEvent(VelkoraServerEvent* event, void* context);

    std::unique_ptr<ServerTaskPool> m_pool;
    // Holds the connection handle, the scan session and the time adjustment.
    std::shared_ptr<ServerLink> m_link;
    std::shared_ptr<ScanAPIComponent> m_pScanComponent;
    std::shared_ptr<LocaleComponent> m_pLocaleComponent;
    ServerDetails m_details;
    bool m_bScanSessionOpen = false;
    std::atomic<bool> m_bRemoteScan{false};
    VelkoraTicket m_serverEventTicket{};
    bool m_bServerEventTicketRegistered = false;
    VelkoraTicket m_monitorTicket{};
    bool m_bMonitorTicketRegistered = false;

    // Serialises the connect, disconnect and release sequences and guards
    // the members they change.
    std::recursive_mutex m_connectionMutex;
    // Counts connections, so a late release for a lost link cannot touch a
    // newer connection.
    std::uint64_t m_connectionGeneration = 0;
    std::atomic<std::uint64_t> m_monitorGeneration{0};
    // Guards the component pointers for readers on other threads.
    mutable std::mutex m_componentMutex;
    // Status changes waiting to be raised, in the order they were made.
    std::mutex m_statusMutex;
    std::deque<KVNTypes::ServerStatus> m_pendingStatus;
    std::mutex m_raiseMutex;
};
