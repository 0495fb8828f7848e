// The library's handles: connections, scan and locale sessions and tickets,
// each found from what the caller holds without trusting it.
#pragma once

#include "connection.h"
#include "ticket.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace velkora
{

struct LocaleSession
{
    std::weak_ptr<Connection> connection;
    std::string language;
};

class Library
{
public:
    static Library& Get();

    VelkoraConnection AddConnection(const std::shared_ptr<Connection>& c);
    std::shared_ptr<Connection> FindConnection(VelkoraConnection handle) const;
    std::shared_ptr<Connection> RemoveConnection(VelkoraConnection handle);

    VelkoraScanSession AddScanSession(const std::shared_ptr<Connection>& c);
    std::shared_ptr<Connection> FindScanSession(VelkoraScanSession id) const;
    void RemoveScanSession(VelkoraScanSession id);

    std::int32_t AddLocaleSession(const std::shared_ptr<Connection>& c, const std::string& language);
    bool FindLocaleSession(std::int32_t id, LocaleSession& out) const;
    void RemoveLocaleSession(std::int32_t id);

    // Makes a ticket and writes its identity into the caller's record.
    std::shared_ptr<Ticket> AddTicket(TicketKind kind, VelkoraTicket* record);
    std::shared_ptr<Ticket> FindTicket(const VelkoraTicket* record) const;
    void RemoveTicket(const std::shared_ptr<Ticket>& t);

    // Everything, for velkora_unload.
    std::vector<std::shared_ptr<Connection>> TakeConnections();
    std::vector<std::shared_ptr<Ticket>> TakeTickets();

    // The connection behind a SCAN_ call's first argument: a connection handle
    // or the address of a scan session.
    std::shared_ptr<Connection> ResolveTarget(VelkoraScanTarget target, int& rc) const;

    static bool IsConnectionHandle(const void* p);

private:
    Library() = default;
    mutable std::mutex m_mutex;
    std::map<std::uint64_t, std::shared_ptr<Connection>> m_connections;
    std::uint64_t m_nextConnection = 1;
    std::map<VelkoraScanSession, std::weak_ptr<Connection>> m_scanSessions;
    VelkoraScanSession m_nextScanSession = 1;
    std::map<std::int32_t, LocaleSession> m_localeSessions;
    std::int32_t m_nextLocaleSession = 1;
    std::map<std::uint64_t, std::shared_ptr<Ticket>> m_tickets;
    std::uint64_t m_nextTicket = 1;
};

} // namespace velkora
