/*
 * Maps the opaque values a caller holds to the objects behind them. The Add methods draw a number
 * from a counter and file the object under it, the Find methods look it up, and the Remove and
 * Take methods drop it. One mutex guards the maps and counters, so a method holding it must not
 * call another that locks. Connections and tickets are owned here through shared pointers, while
 * sessions refer to their connection weakly and do not keep it alive.
 */
#include "library.h"

namespace velkora
{

namespace
{

// Connection handles are tagged numbers, never addresses: their low bits can
// not be those of an aligned scan session, so a SCAN_ call can tell the two
// apart without reading the caller's memory.
constexpr std::uintptr_t kHandleTag = 0x9;
constexpr std::uintptr_t kHandleTagMask = 0xf;

// The serial moves up four bits to make room for the tag: serial 1 becomes 0x19, serial 2 becomes
// 0x29.
VelkoraConnection ToHandle(std::uint64_t serial)
{
    return reinterpret_cast<VelkoraConnection>(static_cast<std::uintptr_t>((serial << 4) | kHandleTag));
}

// Undoes ToHandle: 0x19 ends in 9, so serial becomes 1. A null handle ends in 0 and is turned
// down, with serial left unwritten.
bool FromHandle(VelkoraConnection h, std::uint64_t& serial)
{
    const auto v = reinterpret_cast<std::uintptr_t>(h);
    if ((v & kHandleTagMask) != kHandleTag)
        return false;
    serial = v >> 4;
    return true;
}

} // namespace

Library& Library::Get()
{
    // Never destroyed: callbacks may still run on library threads while the
    // process ends.
    static Library* instance = new Library();
    return *instance;
}

bool Library::IsConnectionHandle(const void* p)
{
    return (reinterpret_cast<std::uintptr_t>(p) & kHandleTagMask) == kHandleTag;
}

VelkoraConnection Library::AddConnection(const std::shared_ptr<Connection>& c)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const std::uint64_t serial = m_nextConnection++;
    m_connections[serial] = c;
    const VelkoraConnection h = ToHandle(serial);
    c->SetHandle(h);
    return h;
}

std::shared_ptr<Connection> Library::FindConnection(VelkoraConnection handle) const
{
    std::uint64_t serial;
    if (!FromHandle(handle, serial))
        return nullptr;
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_connections.find(serial);
    // The shared pointer is copied under the lock, so the connection stays alive for the caller
    // even if another thread removes it meanwhile.
    return it == m_connections.end() ? nullptr : it->second;
}

std::shared_ptr<Connection> Library::RemoveConnection(VelkoraConnection handle)
{
    std::uint64_t serial;
    if (!FromHandle(handle, serial))
        return nullptr;
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_connections.find(serial);
    if (it == m_connections.end())
        return nullptr;
    // Copied before the erase, which invalidates the iterator; the caller can then finish with the
    // connection outside the lock.
    auto c = it->second;
    m_connections.erase(it);
    // Sessions of the connection go with it.
    for (auto s = m_scanSessions.begin(); s != m_scanSessions.end();)
    {
        auto owner = s->second.lock();
        // Entries whose connection is already gone are swept out too. Erase returns the next
        // iterator, so the loop header must not advance.
        s = (!owner || owner == c) ? m_scanSessions.erase(s) : std::next(s);
    }
    for (auto s = m_localeSessions.begin(); s != m_localeSessions.end();)
    {
        auto owner = s->second.connection.lock();
        s = (!owner || owner == c) ? m_localeSessions.erase(s) : std::next(s);
    }
    return c;
}

VelkoraScanSession Library::AddScanSession(const std::shared_ptr<Connection>& c)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    VelkoraScanSession id = m_nextScanSession++;
    if (m_nextScanSession <= 0)
        m_nextScanSession = 1;
    m_scanSessions[id] = c;
    return id;
}

std::shared_ptr<Connection> Library::FindScanSession(VelkoraScanSession id) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_scanSessions.find(id);
    return it == m_scanSessions.end() ? nullptr : it->second.lock();
}

void Library::RemoveScanSession(VelkoraScanSession id)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_scanSessions.erase(id);
}

std::int32_t Library::AddLocaleSession(const std::shared_ptr<Connection>& c, const std::string& language)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::int32_t id = m_nextLocaleSession++;
    if (m_nextLocaleSession <= 0)
        m_nextLocaleSession = 1;
    m_localeSessions[id] = LocaleSession{c, language};
    return id;
}

// Copies the entry out with its connection still a weak pointer. True means only that the id is
// known: unlike with FindScanSession, the caller must lock the pointer to learn whether the
// connection still lives.
bool Library::FindLocaleSession(std::int32_t id, LocaleSession& out) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_localeSessions.find(id);
    if (it == m_localeSessions.end())
        return false;
    out = it->second;
    return true;
}

void Library::RemoveLocaleSession(std::int32_t id)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_localeSessions.erase(id);
}

std::shared_ptr<Ticket> Library::AddTicket(TicketKind kind, VelkoraTicket* record)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const std::uint64_t id = m_nextTicket++;
    auto t = std::make_shared<Ticket>(id, kind);
    m_tickets[id] = t;
    record->id = id;
    record->magic = kTicketMagic;
    record->kind = static_cast<std::uint32_t>(kind);
    return t;
}

std::shared_ptr<Ticket> Library::FindTicket(const VelkoraTicket* record) const
{
    // A record without the magic number is refused before its id is used. The id then decides, so
    // a filled record stops matching once its ticket is removed.
    if (!record || record->magic != kTicketMagic)
        return nullptr;
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_tickets.find(record->id);
    return it == m_tickets.end() ? nullptr : it->second;
}

void Library::RemoveTicket(const std::shared_ptr<Ticket>& t)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_tickets.erase(t->Id());
}

std::vector<std::shared_ptr<Connection>> Library::TakeConnections()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<std::shared_ptr<Connection>> out;
    for (auto& [serial, c] : m_connections)
        out.push_back(c);
    // The counters keep running, so a handle from before this call does not match a connection
    // added later.
    m_connections.clear();
    m_scanSessions.clear();
    m_localeSessions.clear();
    return out;
}

std::vector<std::shared_ptr<Ticket>> Library::TakeTickets()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<std::shared_ptr<Ticket>> out;
    for (auto& [id, t] : m_tickets)
        out.push_back(t);
    m_tickets.clear();
    return out;
}

std::shared_ptr<Connection> Library::ResolveTarget(VelkoraScanTarget target, int& rc) const
{
    rc = VELKORA_OK;
    if (!target)
    {
        rc = VELKORA_E_INVALID_ARG;
        return nullptr;
    }
    std::shared_ptr<Connection> c;
    // The low bits alone mark a handle; any other value is read as the address of a session id and
    // must point to readable memory. No lock is held here because both lookups take it themselves.
    if (IsConnectionHandle(target))
        c = FindConnection(reinterpret_cast<VelkoraConnection>(const_cast<void*>(target)));
    else
        c = FindScanSession(*static_cast<const VelkoraScanSession*>(target));
    if (!c)
        rc = VELKORA_E_BAD_HANDLE;
    return c;
}

} // namespace velkora
