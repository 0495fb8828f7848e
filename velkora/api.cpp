// The exported calls: argument checks, one request each, and the records
// built from the replies.
#include "velkora/velkora.h"

#include "discovery.h"
#include "library.h"
#include "loopback.h"
#include "memory.h"
#include "settings.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <thread>
#include <utility>

using velkora::Connection;
using velkora::Library;
using velkora::Ticket;
using velkora::TicketKind;
namespace wire = velkora::wire;

namespace
{

// Constructing a std::string from a null pointer is undefined behaviour, so the test has to come
// before the constructor. The result is a copy that stays valid whatever the caller does with its
// own text afterwards.
std::string Text(const char* s)
{
    return s ? std::string(s) : std::string();
}

using Link = std::shared_ptr<Connection>;

// Hands back a shared pointer, so the link object stays alive for the whole of a call even if
// another thread disconnects the same handle meanwhile. Null means the handle is not known.
Link Conn(VelkoraConnection h)
{
    return Library::Get().FindConnection(h);
}

// Runs f on the link behind a connection handle, or says why there is none.
template <typename F>
int WithConnection(VelkoraConnection h, F&& f)
{
    // f must return an int result code, which goes back to the caller unchanged. It runs only with
    // a link that was found, so the lambdas passed in need no null test of their own.
    auto c = Conn(h);
    return c ? f(c) : VELKORA_E_BAD_HANDLE;
}

// Runs f on the link a scan target names, or says why there is none.
template <typename F>
int WithTarget(VelkoraScanTarget target, F&& f)
{
    // rc is left unset here because ResolveTarget fills it in, and it is read only when no link
    // came back. The reason for the failure therefore comes from the lookup and not from this
    // helper.
    int rc;
    auto c = Library::Get().ResolveTarget(target, rc);
    return c ? f(c) : rc;
}

// Request bodies: the fields in the order given. Texts from callers go
// through Text first, so a null one is sent as empty.
void Put(wire::Writer& w, const std::string& s)
{
    w.Str(s);
}
void Put(wire::Writer& w, std::int32_t v)
{
    w.I32(v);
}
void Put(wire::Writer& w, std::uint32_t v)
{
    w.U32(v);
}
void Put(wire::Writer& w, const wire::Pairs& pairs)
{
    w.Attrs(pairs);
}
// A plain char pointer would otherwise convert silently to std::string, and a null one would be
// undefined behaviour. Deleting this overload makes such a call fail to compile, which forces
// caller texts and literals through Text or std::string.
void Put(wire::Writer&, const char*) = delete;

// The fold over the comma operator runs strictly left to right, so argument order is the field
// order in the request. Each argument's type picks its Put overload. Swapping two arguments of one
// type still compiles but changes the message.
template <typename... Fields>
std::string Body(const Fields&... fields)
{
    wire::Writer w;
    (Put(w, fields), ...);
    return w.Take();
}

// Replies carry exactly the fields their request promises; anything else is
// a protocol error.
template <typename F>
int Parse(const std::string& body, F&& read)
{
    wire::Reader r(body);
    // The read comes first and Done() is asked only if it succeeded. A short reply fails in the
    // read, one with bytes left over fails in Done(), and both give VELKORA_E_PROTOCOL. By then
    // read may already have filled its targets, so callers let it write to locals.
    if (!read(r) || !r.Done())
        return VELKORA_E_PROTOCOL;
    return VELKORA_OK;
}

// Every non-zero code from Call is returned as it is, and the reply is looked at only after a
// zero. A caller can thus tell a failed request from a reply that arrived but did not have the
// promised shape.
template <typename F>
int CallAndParse(const Link& c, wire::Op op, const std::string& body, F&& read)
{
    std::string reply;
    const int rc = c->Call(op, body, &reply);
    if (rc != 0)
        return rc;
    return Parse(reply, read);
}

// A reply of one number; *out is set only when it was read.
int CallForInt(const Link& c, wire::Op op, const std::string& body, int* out)
{
    // Read into a local because a reply can fail after the number was taken. With a number
    // followed by one extra byte, n is already filled when Parse returns VELKORA_E_PROTOCOL, and
    // the caller's *out must then keep its old value.
    std::int32_t n = 0;
    const int rc = CallAndParse(c, op, body, [&](wire::Reader& r) { return r.I32(n); });
    if (rc == 0)
        *out = n;
    return rc;
}

// A reply of one text, handed to the caller as a block of its own.
int CallForText(const Link& c, wire::Op op, const std::string& body, char** out)
{
    std::string text;
    const int rc = CallAndParse(c, op, body, [&](wire::Reader& r) { return r.Str(text); });
    if (rc != 0)
        return rc;
    *out = velkora::DupText(text);
    // A null copy is reported as lack of memory, and *out is then null too. On success the block
    // belongs to the caller, who has to release it.
    return *out ? VELKORA_OK : VELKORA_E_NO_MEMORY;
}

// Checks the caller's out pointer and clears it before anything is sent, then
// runs f on the link behind the handle or target.
template <typename T, typename F>
int ConnectionQuery(VelkoraConnection h, T** out, F&& f)
{
    // Clearing comes before the handle lookup, so an unknown handle also leaves the caller with a
    // null pointer and not a stale one. Only a null out skips this, since there is nothing to
    // write to.
    if (!out)
        return VELKORA_E_INVALID_ARG;
    *out = nullptr;
    return WithConnection(h, f);
}

// Does for scan targets what ConnectionQuery does for connection handles. f may rely on out being
// non-null and *out being null, and has to set *out only once its result is complete.
template <typename T, typename F>
int TargetQuery(VelkoraScanTarget target, T** out, F&& f)
{
    if (!out)
        return VELKORA_E_INVALID_ARG;
    *out = nullptr;
    return WithTarget(target, f);
}

// A zeroed record made with velkora_malloc, for the caller's release call.
template <typename T>
T* NewRecord()
{
    // No constructor runs, so T has to be a plain record for which all-zero bytes are a valid
    // empty state. Cleanup of half-filled records depends on that: fields not yet reached are null
    // or zero.
    return static_cast<T*>(velkora_malloc(sizeof(T), __FILE__, __LINE__));
}

// Asks for one reply message and hands it over as a record of texts: text
// from[i] of the message goes into field to[i] of the record. When a text
// cannot be copied the record goes back through release (which frees the
// texts already copied) and *out stays null.
template <typename R, typename Msg, std::size_t N>
int TextRecordCall(VelkoraConnection connection, wire::Op op, const std::string& body,
                   bool (*get)(wire::Reader&, Msg&), int (*release)(VelkoraConnection, R*, int), R** out,
                   char* R::*const (&to)[N], std::string Msg::*const (&from)[N])
{
    // Both arrays share the parameter N, so lists of different lengths do not compile. Their order
    // is not checked: to[i] and from[i] must name the same thing, or a text ends up in the wrong
    // field.
    return ConnectionQuery(connection, out,
                           [&](const Link& c)
                           {
                               Msg m;
                               const int rc =
                                   CallAndParse(c, op, body, [&](wire::Reader& r) { return get(r, m); });
                               if (rc != 0)
                                   return rc;
                               R* rec = NewRecord<R>();
                               if (!rec)
                                   return VELKORA_E_NO_MEMORY;
                               bool complete = true;
                               // The loop goes on after a failed copy and only notes it in
                               // complete. Each field ends up holding either its own block or
                               // null, so release can walk the whole record without knowing which
                               // copy failed.
                               for (std::size_t i = 0; i < N; ++i)
                               {
                                   rec->*to[i] = velkora::DupText(m.*from[i]);
                                   complete = complete && rec->*to[i];
                               }
                               if (!complete)
                               {
                                   release(connection, rec, 0);
                                   return VELKORA_E_NO_MEMORY;
                               }
                               *out = rec;
                               return VELKORA_OK;
                           });
}

// The first attribute called N_PAGES decides, and later ones of that name are not looked at.
// Without one the count is 0, so 0 stands both for "not given" and for "not usable".
int32_t PageCountOf(const wire::Pairs& attributes)
{
    for (const auto& [n, v] : attributes)
    {
        if (n != "N_PAGES")
            continue;
        char* end = nullptr;
        const long pages = std::strtol(v.c_str(), &end, 10);
        // The whole value must be a number from 1 to 1073741823. "12" gives 12, while "12a" stops
        // at the "a" and gives 0, as do "0", "-3" and "1073741824". An empty value parses as 0 and
        // so gives 0 as well. The upper bound also makes the cast to int32_t lossless.
        if (end && *end == '\0' && pages > 0 && pages < (1L << 30))
            return static_cast<int32_t>(pages);
        return 0;
    }
    return 0;
}

// Builds the caller's list from the decoded entries and writes *out only when everything was
// copied. On failure it releases what it made itself, so its callers have nothing to clean up.
int MakeJobList(const std::vector<wire::JobEntryMsg>& entries, VelkoraJobList** out)
{
    auto* list = NewRecord<VelkoraJobList>();
    if (!list)
        return VELKORA_E_NO_MEMORY;
    // An empty reply is a success: the caller gets a list with a null entries pointer and a count
    // of 0, still to be released with SCAN_freeScanJobList. Skipping the allocation avoids asking
    // for zero bytes, whose null result would look like lack of memory.
    if (!entries.empty())
    {
        list->entries = static_cast<VelkoraJobEntry*>(
            velkora_malloc(entries.size() * sizeof(VelkoraJobEntry), __FILE__, __LINE__));
        if (!list->entries)
        {
            // Nothing hangs from the list yet, so freeing the list block alone is enough here.
            velkora_free(list);
            return VELKORA_E_NO_MEMORY;
        }
    }
    for (std::size_t i = 0; i < entries.size(); ++i)
    {
        VelkoraJobEntry& e = list->entries[i];
        e.jobId = entries[i].id;
        e.size = entries[i].size;
        e.pageCount = PageCountOf(entries[i].attributes);
        // The entry's name travels in the field called reserved. One byte is held back, and since
        // the block starts out zeroed that byte ends the text even when strncpy cuts a longer name
        // and writes no terminator.
        std::strncpy(e.reserved, entries[i].name.c_str(), sizeof e.reserved - 1);
        if (!velkora::FillAttributes(entries[i].attributes, e.attributes))
        {
            // The count is still 0 from the zeroed record, so it has to be set before the release
            // call, which clears attributes only up to count. If copying fails at index 2, count
            // becomes 2 and the attributes of entries 0 and 1 are cleared.
            list->count = static_cast<int32_t>(i);
            SCAN_freeScanJobList(list, 0);
            return VELKORA_E_NO_MEMORY;
        }
    }
    list->count = static_cast<int32_t>(entries.size());
    *out = list;
    return VELKORA_OK;
}

// CallList gathers the entries into a local vector first, and the caller's record is built only
// after it returned 0. A list that breaks off halfway therefore never reaches the caller, and
// *list stays null.
int JobListCall(VelkoraScanTarget target, wire::Op op, const std::string& body, VelkoraJobList** list)
{
    return TargetQuery(target, list,
                       [&](const Link& c)
                       {
                           std::vector<wire::JobEntryMsg> entries;
                           const int rc = c->CallList(op, body, entries);
                           return rc != 0 ? rc : MakeJobList(entries, list);
                       });
}

// *length works both ways: the buffer's capacity on entry, the bytes received on return. A caller
// reading block after block has to set it again before each call and move offset on by what it
// got.
int DataCall(VelkoraScanTarget target, const std::string& mailbox, const std::string& password, int jobId,
             const VelkoraAttributes* destination, int offset, unsigned char* buffer, int* length)
{
    if (!buffer || !length || *length < 0 || offset < 0)
        return VELKORA_E_INVALID_ARG;
    // The capacity must be saved before *length is cleared. Clearing it this early means that bad
    // attributes, an unknown target or a failed request all report 0 bytes.
    const int capacity = *length;
    *length = 0;
    wire::Pairs dest;
    if (!velkora::ReadCallerAttributes(destination, dest))
        return VELKORA_E_INVALID_ARG;
    return WithTarget(
        target,
        [&](const Link& c)
        {
            // Asks for the smaller of the buffer's size and the largest block, so a bigger buffer
            // is filled by several calls and not by one. The cast to unsigned cannot change the
            // value because negative lengths were refused above.
            const std::uint32_t ask = static_cast<std::uint32_t>(capacity) < wire::kMaxBlock
                                          ? static_cast<std::uint32_t>(capacity)
                                          : wire::kMaxBlock;
            // Builds the body for any offset, so the two requests differ in nothing but that
            // field. The offset is sent as 64 bits although the caller's is an int.
            auto request = [&](std::uint64_t at)
            {
                wire::Writer w;
                w.Str(mailbox);
                w.Str(password);
                w.I32(jobId);
                w.Attrs(dest);
                w.U64(at);
                w.U32(ask);
                return w.Take();
            };
            // The block after this one, while its offset still fits the caller's int.
            const std::uint64_t after = static_cast<std::uint64_t>(offset) + ask;
            // The sum is formed in 64 bits so that it cannot wrap. Offset 8192 with ask 4096 gives
            // a next offset of 12288. Offset 2147483000 with the same ask gives 2147487096, above
            // INT_MAX, so next stays empty, as it does when ask is 0 and the same block would be
            // asked for again.
            const std::string next = ask > 0 && after <= INT_MAX ? request(after) : std::string();
            std::uint32_t got = 0;
            const int rc = c->CallData(request(static_cast<std::uint64_t>(offset)), next, buffer, ask, got);
            if (rc == 0)
                *length = static_cast<int>(got);
            return rc;
        });
}

// The shared request for calls that name one job: mailbox, password and job number, in that order.
// The reply is returned raw, and callers that expect no fields back pass a null pointer for it.
int MailboxCall(VelkoraScanTarget target, wire::Op op, const char* mailbox, const char* password, int jobId,
                std::string* reply)
{
    return WithTarget(target, [&](const Link& c)
                      { return c->Call(op, Body(Text(mailbox), Text(password), jobId), reply); });
}

// Tells the server first and creates the ticket only when it agreed. setup runs before this
// function returns, so arg may point to a local of the caller, as SERVER_getEventsEx relies on.
int Subscribe(VelkoraConnection connection, TicketKind kind, wire::SubscriptionKind wireKind,
              VelkoraTicket* record, void (*setup)(Ticket&, void*), void* arg)
{
    if (!record)
        return VELKORA_E_INVALID_ARG;
    return WithConnection(connection,
                          [&](const Link& c)
                          {
                              // Cleared before the request goes out, so if the server refuses, the
                              // caller is left with an empty record and not with remains of an
                              // earlier ticket.
                              std::memset(record, 0, sizeof *record);
                              wire::Writer w;
                              w.U32(static_cast<std::uint32_t>(wireKind));
                              // The flag after the kind: 1 turns the events on, and Unsubscribe
                              // sends 0 in the same place to turn them off.
                              w.U8(1);
                              const int rc = c->Call(wire::Op::Subscribe, w.Data());
                              if (rc != 0)
                                  return rc;
                              auto t = Library::Get().AddTicket(kind, record);
                              // The callback is stored before the ticket is put on the link. In
                              // the other order the link could come across a ticket that has no
                              // callback yet.
                              setup(*t, arg);
                              t->connection = c;
                              c->AddTicket(t);
                              return VELKORA_OK;
                          });
}

// Ends a subscription at the server once its last ticket on the link goes.
void Unsubscribe(const std::shared_ptr<Ticket>& t)
{
    // The ticket does not keep its link alive, so the link may be gone by now. There is then no
    // list to leave and no server to tell.
    auto c = t->connection.lock();
    if (!c)
        return;
    // Done for every kind of ticket, before the switch: a monitor ticket hangs on the link too,
    // although it has no subscription to end.
    c->RemoveTicket(t);
    wire::SubscriptionKind kind;
    switch (t->Kind())
    {
    case TicketKind::ScanEvents:
        kind = wire::SubscriptionKind::ScanEvents;
        break;
    case TicketKind::Alerts:
        kind = wire::SubscriptionKind::Alerts;
        break;
    case TicketKind::ServerEvents:
        kind = wire::SubscriptionKind::ServerEvents;
        break;
    default:
        // Monitor and discovery tickets were not made by Subscribe, so the server has nothing to
        // turn off for them. A new kind of subscription needs its own case above, or its off
        // message is silently left out.
        return;
    }
    wire::Writer w;
    w.U32(static_cast<std::uint32_t>(kind));
    w.U8(0);
    // Not waited for: this may run inside a callback of the same link.
    c->Send(wire::Op::Subscribe, w.Data());
}

// Runs the ticket's callback from somewhere other than the calling function. The lambdas hold the
// shared pointer by value, so the ticket lives until Fire is done even if it is destroyed in
// between.
void FireLater(const std::shared_ptr<Ticket>& t)
{
    if (auto c = t->connection.lock(); c && !c->Lost())
    {
        c->Post([t] { t->Fire(); });
        return;
    }
    // The link's callback thread may be gone: a thread of its own.
    std::thread([t] { t->Fire(); }).detach();
}

} // namespace

extern "C"
{

    // ---- INIT_ -------------------------------------------------------------------

    VELKORA_API int INIT_connectUTF8(const char* address, const char* user, const char* password,
                                     const char* applicationName, const char* applicationKey,
                                     const char* protocol, int, int, int, int, bool,
                                     VelkoraConnection* connection, int)
    {
        // Only the address and the place for the handle are required. The other texts may be null
        // and are then sent as empty, leaving it to the server whether to accept them.
        if (!address || !connection)
            return VELKORA_E_INVALID_ARG;
        std::uint32_t ip = 0;
        int rc = velkora::ResolveLoopback(address, ip);
        if (rc != 0)
            return rc; // nothing has been sent
        // The connect time-out bounds the whole connect, the login included:
        // a server that takes the link and never answers holds the caller no
        // longer than one that never takes it.
        const auto deadline = std::chrono::steady_clock::now() + velkora::ConnectTimeout();
        std::shared_ptr<Connection> c;
        rc = Connection::Open(ip, velkora::ServerPort(), c);
        if (rc != 0)
            return rc;
        // The login gets what Open left of the time-out: with 10 seconds in all and 4 spent on
        // opening, about 6 remain. Using the full time-out again here would let one call last
        // almost twice as long.
        rc = c->CallWithin(std::chrono::duration_cast<std::chrono::milliseconds>(
                               deadline - std::chrono::steady_clock::now()),
                           wire::Op::Connect,
                           Body(Text(user), Text(password), Text(applicationName), Text(applicationKey),
                                Text(protocol), wire::kProtocolVersion));
        if (rc != 0)
        {
            // The link has not been given to the library yet, so no handle exists through which it
            // could be closed later. *connection is written only after a successful login.
            c->Close();
            return rc;
        }
        *connection = Library::Get().AddConnection(c);
        return VELKORA_OK;
    }

    VELKORA_API int INIT_disconnect(VelkoraConnection connection, int)
    {
        auto c = Conn(connection);
        if (!c)
            return VELKORA_E_BAD_HANDLE;
        // The server is asked before the handle is removed. After a refusal the handle stays valid
        // and the caller can try again.
        const int rc = c->Call(wire::Op::Disconnect, std::string());
        // A refusal by a live server keeps the link; a lost link is closed anyway.
        if (rc != 0 && rc != VELKORA_E_LINK_LOST && rc != VELKORA_E_TIMEOUT && !c->Lost())
            return rc;
        // The handle goes first so that no new call can find the link while it is being closed.
        // The local shared pointer keeps the object alive for the Close that follows.
        Library::Get().RemoveConnection(connection);
        c->Close();
        return VELKORA_OK;
    }

    VELKORA_API int INIT_setTimeout(VelkoraConnection connection, int seconds, int)
    {
        auto c = Conn(connection);
        if (!c)
            return VELKORA_E_BAD_HANDLE;
        // Checked after the handle, so a bad handle is reported even when the seconds are wrong as
        // well. Zero is refused and does not mean "no time-out".
        if (seconds <= 0)
            return VELKORA_E_INVALID_ARG;
        c->SetTimeout(std::chrono::seconds(seconds));
        return VELKORA_OK;
    }

    // Sets up a ticket for watching the link, without the subscription request that event tickets
    // send. It becomes a handle for the NB_ calls, and NB_destroy takes it off the link again.
    VELKORA_API int INIT_monitorServer(VelkoraConnection connection, int intervalSeconds, int limitSeconds,
                                       VelkoraTicket* ticket)
    {
        if (!ticket || intervalSeconds <= 0 || limitSeconds <= 0)
            return VELKORA_E_INVALID_ARG;
        auto c = Conn(connection);
        if (!c)
            return VELKORA_E_BAD_HANDLE;
        std::memset(ticket, 0, sizeof *ticket);
        auto t = Library::Get().AddTicket(TicketKind::Monitor, ticket);
        t->connection = c;
        c->AddTicket(t);
        // An override, where there is one, replaces the caller's value, yet the caller's values
        // must still be positive to get this far. Interval and limit are overridden separately, so
        // one of them can come from the caller and the other not.
        const auto interval =
            velkora::MonitorIntervalOverride().value_or(std::chrono::seconds(intervalSeconds));
        const auto limit = velkora::MonitorLimitOverride().value_or(std::chrono::seconds(limitSeconds));
        // Comes last so that the ticket is already on the link when monitoring begins.
        c->StartMonitor(interval, limit);
        return VELKORA_OK;
    }

    // The arguments are unnamed because none is used. The caller gets an error code and its pipe
    // record is left exactly as it was, which holds for the two pipe calls below as well.
    VELKORA_API int INIT_connectToNonStandardServer(const char*, const char*, const char*, const char*, int,
                                                    int, int, VelkoraPipeConnection*, int)
    {
        return VELKORA_E_NOT_SUPPORTED;
    }
    VELKORA_API int INIT_usePipe(VelkoraPipeConnection*, int)
    {
        return VELKORA_E_NOT_SUPPORTED;
    }
    VELKORA_API int INIT_disconnectFromServer(VelkoraPipeConnection*, int)
    {
        return VELKORA_E_NOT_SUPPORTED;
    }
    // Does nothing and has no result, so it can be called at any time and in any order.
    VELKORA_API void avoid_broken_winsock_select(void)
    {
    }

    // ---- SERVER_ / DEV_ ------------------------------------------------------------

    VELKORA_API int SERVER_getInfo(VelkoraConnection connection, VelkoraServerInfo** info, int)
    {
        using R = VelkoraServerInfo;
        using M = wire::ServerInfoMsg;
        // The request has no fields. The two lists run in the same order, and a text added to the
        // record has to be added to both of them and to SERVER_freeInfo, or it is left empty or
        // leaks.
        return TextRecordCall(connection, wire::Op::ServerInfo, std::string(), wire::GetServerInfo,
                              SERVER_freeInfo, info,
                              {&R::name, &R::address, &R::version, &R::location, &R::timeZone},
                              {&M::name, &M::address, &M::version, &M::location, &M::timeZone});
    }

    // Takes no notice of the connection, so a record can still be released after its link was
    // closed. TextRecordCall also uses it for records that were only partly filled.
    VELKORA_API int SERVER_freeInfo(VelkoraConnection, VelkoraServerInfo* info, int)
    {
        if (!info)
            return VELKORA_OK;
        for (char* p : {info->name, info->address, info->version, info->location, info->timeZone})
            velkora_free(p);
        velkora_free(info);
        return VELKORA_OK;
    }

    VELKORA_API int SERVER_getEventsEx(VelkoraConnection connection, VelkoraServerEventCallback callback,
                                       void* context, VelkoraTicket* ticket)
    {
        if (!callback)
            return VELKORA_E_INVALID_ARG;
        // Two values have to pass through the single void pointer of setup, hence this struct. It
        // lives on the stack, which is enough because Subscribe calls setup before it returns.
        struct Args
        {
            VelkoraServerEventCallback cb;
            void* ctx;
        } args{callback, context};
        return Subscribe(
            connection, TicketKind::ServerEvents, wire::SubscriptionKind::ServerEvents, ticket,
            [](Ticket& t, void* a)
            {
                auto* p = static_cast<Args*>(a);
                t.serverCallback = p->cb;
                t.serverContext = p->ctx;
            },
            &args);
    }

    VELKORA_API int DEV_getInfo(VelkoraConnection connection, int deviceIndex, VelkoraDeviceInfo** info, int)
    {
        using R = VelkoraDeviceInfo;
        using M = wire::DeviceInfoMsg;
        // The index is sent as given, with no range check here, so an index without a device is
        // for the server to refuse. The pairing of the lists and the matching release in
        // DEV_freeInfo follow the same rule as for the server record.
        return TextRecordCall(connection, wire::Op::DeviceInfo, Body(deviceIndex), wire::GetDeviceInfo,
                              DEV_freeInfo, info,
                              {&R::name, &R::serialNumber, &R::vendor, &R::firmware, &R::model},
                              {&M::name, &M::serialNumber, &M::vendor, &M::firmware, &M::model});
    }

    VELKORA_API int DEV_freeInfo(VelkoraConnection, VelkoraDeviceInfo* info, int)
    {
        if (!info)
            return VELKORA_OK;
        for (char* p : {info->name, info->serialNumber, info->vendor, info->firmware, info->model})
            velkora_free(p);
        velkora_free(info);
        return VELKORA_OK;
    }

    // On failure *count keeps the value the caller had in it, because a plain number is not
    // cleared beforehand the way returned pointers are. The result code has to be checked before
    // the count is used.
    VELKORA_API int DEV_getNumDevices(VelkoraConnection connection, int* count, int)
    {
        if (!count)
            return VELKORA_E_INVALID_ARG;
        return WithConnection(connection, [&](const Link& c)
                              { return CallForInt(c, wire::Op::DeviceCount, std::string(), count); });
    }

    // ---- LOCL_ ---------------------------------------------------------------------

    VELKORA_API int LOCL_openSession(VelkoraConnection connection, int, const char* language,
                                     const char* encoding, VelkoraLocaleSession* session, int)
    {
        if (!session)
            return VELKORA_E_INVALID_ARG;
        return WithConnection(connection,
                              [&](const Link& c)
                              {
                                  const int rc =
                                      c->Call(wire::Op::LocaleOpen, Body(Text(language), Text(encoding)));
                                  if (rc != 0)
                                      return rc;
                                  // The caller's record is filled only after the server accepted,
                                  // so a failed open leaves it untouched. The language is kept by
                                  // the library because LocaleString sends it again with each
                                  // lookup, while the encoding goes out only in the open request.
                                  session->connection = connection;
                                  session->id = Library::Get().AddLocaleSession(c, Text(language));
                                  session->magic = velkora::kTicketMagic;
                                  return VELKORA_OK;
                              });
    }

    namespace
    {

    // Goes from the caller's record to the link in steps: null gives VELKORA_E_INVALID_ARG, and a
    // wrong magic, an unknown id or a link that is gone each give VELKORA_E_BAD_HANDLE. The magic
    // is tested before the id is used, so a record that was never opened is turned away without a
    // lookup.
    std::shared_ptr<Connection> LocaleConn(const VelkoraLocaleSession* session, std::string& language,
                                           int& rc)
    {
        velkora::LocaleSession s;
        if (!session || session->magic != velkora::kTicketMagic)
        {
            rc = session ? VELKORA_E_BAD_HANDLE : VELKORA_E_INVALID_ARG;
            return nullptr;
        }
        if (!Library::Get().FindLocaleSession(session->id, s))
        {
            rc = VELKORA_E_BAD_HANDLE;
            return nullptr;
        }
        // The session does not keep its link alive, so it can outlast a disconnect. It then still
        // has an entry in the library but no link to send on.
        auto c = s.connection.lock();
        rc = c ? VELKORA_OK : VELKORA_E_BAD_HANDLE;
        language = s.language;
        return c;
    }

    // Serves the lookups with and without a context. The key is required, but a null context is
    // fine: it is sent as an empty text, so the request has three texts either way.
    int LocaleString(VelkoraLocaleSession* session, const char* context, const char* key, char** text)
    {
        if (!text || !key)
            return VELKORA_E_INVALID_ARG;
        *text = nullptr;
        std::string language;
        int rc;
        auto c = LocaleConn(session, language, rc);
        if (!c)
            return rc;
        return CallForText(c, wire::Op::LocaleString, Body(language, Text(context), Text(key)), text);
    }

    } // namespace

    VELKORA_API int LOCL_closeSession(VelkoraLocaleSession* session, int)
    {
        std::string language;
        int rc;
        auto c = LocaleConn(session, language, rc);
        if (!c)
            return rc;
        // The session ends on this side before the server is told, and the server's answer is
        // ignored, so a failed request cannot bring it back. Zeroing the magic marks this record
        // as closed, and removing the id covers copies of it that still carry the magic.
        Library::Get().RemoveLocaleSession(session->id);
        session->magic = 0;
        c->Call(wire::Op::LocaleClose, std::string());
        return VELKORA_OK;
    }

    VELKORA_API int LOCL_getString(VelkoraLocaleSession* session, const char* key, char** text, int)
    {
        return LocaleString(session, nullptr, key, text);
    }

    VELKORA_API int LOCL_getStringWithContext(VelkoraLocaleSession* session, const char* context,
                                              const char* key, char** text, int)
    {
        return LocaleString(session, context, key, text);
    }

    VELKORA_API int LOCL_decodeString(VelkoraLocaleSession* session, const char* sourceEncoding,
                                      const char* text, const char* targetEncoding, char** result, int)
    {
        if (!result || !text)
            return VELKORA_E_INVALID_ARG;
        *result = nullptr;
        std::string language;
        int rc;
        auto c = LocaleConn(session, language, rc);
        if (!c)
            return rc;
        // The session serves only to reach the link: its language is not part of this request.
        // Null encodings are sent as empty texts, whereas a null text was refused above.
        return CallForText(c, wire::Op::LocaleDecode,
                           Body(Text(sourceEncoding), Text(text), Text(targetEncoding)), result);
    }

    VELKORA_API int LOCL_getDefaultEncoding(VelkoraConnection connection, char** encoding, int)
    {
        return ConnectionQuery(connection, encoding,
                               [&](const Link& c) {
                                   return CallForText(c, wire::Op::DefaultEncoding, std::string(), encoding);
                               });
    }

    // ---- SCAN_ ---------------------------------------------------------------------

    VELKORA_API int SCAN_openSession(VelkoraConnection connection, VelkoraScanSession* session, int)
    {
        if (!session)
            return VELKORA_E_INVALID_ARG;
        return WithConnection(connection,
                              [&](const Link& c)
                              {
                                  // The number handed to the caller comes from the library and is
                                  // made only once the server agreed. Nothing is read from the
                                  // reply.
                                  const int rc = c->Call(wire::Op::ScanOpen, std::string());
                                  if (rc != 0)
                                      return rc;
                                  *session = Library::Get().AddScanSession(c);
                                  return VELKORA_OK;
                              });
    }

    VELKORA_API int SCAN_closeSession(VelkoraScanSession* session, int)
    {
        if (!session)
            return VELKORA_E_INVALID_ARG;
        auto c = Library::Get().FindScanSession(*session);
        if (!c)
            return VELKORA_E_BAD_HANDLE;
        wire::Writer w;
        w.I32(*session);
        const int rc = c->Call(wire::Op::ScanClose, w.Data());
        // A refusal on a live link keeps the session open, so the caller may try again. On a lost
        // link there is no server left to agree, so the session is dropped and the close counts as
        // a success.
        if (rc != 0 && !c->Lost())
            return rc;
        Library::Get().RemoveScanSession(*session);
        return VELKORA_OK;
    }

    VELKORA_API int SCAN_getJobList(VelkoraScanTarget target, VelkoraJobList** list, int)
    {
        return JobListCall(target, wire::Op::JobList, Body(std::string(), std::string()), list);
    }

    VELKORA_API int SCAN_getJobListInMailbox(VelkoraScanTarget target, const char* mailbox,
                                             const char* password, VelkoraJobList** list, int)
    {
        return JobListCall(target, wire::Op::JobList, Body(Text(mailbox), Text(password)), list);
    }

    // The server answers with bare names, which are dressed up as job entries so that callers can
    // read and release the result like any job list.
    VELKORA_API int SCAN_getBoxListInEngineBox(VelkoraScanTarget target, const char* user,
                                               const char* password, const char* filter,
                                               VelkoraJobList** list, int)
    {
        return TargetQuery(target, list,
                           [&](const Link& c)
                           {
                               std::vector<std::string> boxes;
                               const int rc = CallAndParse(c, wire::Op::EngineBoxList,
                                                           Body(Text(user), Text(password), Text(filter)),
                                                           [&](wire::Reader& r) { return r.StrList(boxes); });
                               if (rc != 0)
                                   return rc;
                               // One entry per box, numbered from 1, its name as the attribute "MAILBOX".
                               std::vector<wire::JobEntryMsg> entries;
                               for (std::size_t i = 0; i < boxes.size(); ++i)
                               {
                                   // Boxes "A" and "B" become entries 1 and 2. The attribute
                                   // carries the full name, which matters because MakeJobList
                                   // shortens the name itself to fit its field. There is no
                                   // N_PAGES attribute, so the page count comes out as 0.
                                   wire::JobEntryMsg e;
                                   e.id = static_cast<std::int32_t>(i + 1);
                                   e.name = boxes[i];
                                   e.attributes = {{"MAILBOX", boxes[i]}};
                                   entries.push_back(std::move(e));
                               }
                               return MakeJobList(entries, list);
                           });
    }

    VELKORA_API int SCAN_getJobListInEngineBox(VelkoraScanTarget target, const char* user,
                                               const char* userPassword, const char* filter,
                                               const char* mailbox, const char* mailboxPassword,
                                               VelkoraJobList** list, int)
    {
        // Five texts in a row, so a swap would go unnoticed by the compiler: the user's name and
        // password come first, then the filter, then the mailbox and its password.
        return JobListCall(
            target, wire::Op::EngineBoxJobList,
            Body(Text(user), Text(userPassword), Text(filter), Text(mailbox), Text(mailboxPassword)), list);
    }

    // Accepts null, lists without entries and the partly filled lists of MakeJobList. Each entry's
    // attributes are blocks of their own and must be cleared before the array that holds them is
    // freed.
    VELKORA_API int SCAN_freeScanJobList(VelkoraJobList* list, int)
    {
        if (!list)
            return VELKORA_OK;
        for (int32_t i = 0; i < list->count && list->entries; ++i)
            velkora::ClearAttributes(list->entries[i].attributes);
        velkora_free(list->entries);
        velkora_free(list);
        return VELKORA_OK;
    }

    VELKORA_API int SCAN_getDataInMailbox(VelkoraScanTarget target, const char* mailbox, const char* password,
                                          int jobId, const VelkoraAttributes* destination, int offset,
                                          unsigned char* buffer, int* length, int)
    {
        return DataCall(target, Text(mailbox), Text(password), jobId, destination, offset, buffer, length);
    }

    VELKORA_API int SCAN_getData(VelkoraScanTarget target, int jobId, const VelkoraAttributes* destination,
                                 int offset, unsigned char* buffer, int* length, int)
    {
        return DataCall(target, std::string(), std::string(), jobId, destination, offset, buffer, length);
    }

    VELKORA_API int SCAN_getDataEx(VelkoraScanTarget target, int jobId, const VelkoraAttributes* destination,
                                   int offset, unsigned char* buffer, int* length, int)
    {
        // Runs exactly as SCAN_getData does, with the same arguments and the same limits on offset
        // and length.
        return DataCall(target, std::string(), std::string(), jobId, destination, offset, buffer, length);
    }

    VELKORA_API int SCAN_deleteJob(VelkoraScanTarget target, int jobId, int)
    {
        return MailboxCall(target, wire::Op::JobDelete, "", "", jobId, nullptr);
    }

    VELKORA_API int SCAN_deleteJobInMailbox(VelkoraScanTarget target, const char* mailbox,
                                            const char* password, int jobId, int)
    {
        return MailboxCall(target, wire::Op::JobDelete, mailbox, password, jobId, nullptr);
    }

    VELKORA_API int SCAN_isJobInMailbox(VelkoraScanTarget target, const char* mailbox, const char* password,
                                        int jobId, bool* found, int)
    {
        if (!found)
            return VELKORA_E_INVALID_ARG;
        *found = false;
        std::string reply;
        int rc = MailboxCall(target, wire::Op::JobExists, mailbox, password, jobId, &reply);
        if (rc != 0)
            return rc;
        std::uint8_t present = 0;
        // The reply must be exactly one byte. Any value other than 0 counts as found, and a
        // missing or longer reply is a protocol error that leaves *found false.
        rc = Parse(reply, [&](wire::Reader& r) { return r.U8(present); });
        if (rc == 0)
            *found = present != 0;
        return rc;
    }

    VELKORA_API int SCAN_getNumPagesInJob(VelkoraScanTarget target, int jobId, int* count, int)
    {
        if (!count)
            return VELKORA_E_INVALID_ARG;
        // Asks the server for the count, unlike the pageCount of a job list entry, which is worked
        // out from an attribute and may be 0 for want of one. *count is written only on success.
        return WithTarget(target, [&](const Link& c)
                          { return CallForInt(c, wire::Op::JobPages, Body(jobId), count); });
    }

    VELKORA_API int SCAN_getScanPageInfo(VelkoraScanTarget, int, int, VelkoraPageInfo*, int)
    {
        return VELKORA_E_NOT_SUPPORTED;
    }

    VELKORA_API int SCAN_getScanPageInfoInMailbox(VelkoraScanTarget, const char*, const char*, int, int,
                                                  VelkoraPageInfo*, int)
    {
        return VELKORA_E_NOT_SUPPORTED;
    }

    VELKORA_API int SCAN_serverAttributes(VelkoraScanTarget target, VelkoraAttributes** list, int)
    {
        return TargetQuery(target, list,
                           [&](const Link& c)
                           {
                               // The reply is collected in a local first and turned into the
                               // caller's list afterwards, so a reply that fails to parse leaves
                               // nothing to release.
                               wire::Pairs pairs;
                               const int rc = CallAndParse(c, wire::Op::ScannerAttributes, std::string(),
                                                           [&](wire::Reader& r) { return r.Attrs(pairs); });
                               if (rc != 0)
                                   return rc;
                               *list = velkora::MakeAttributes(pairs);
                               return *list ? VELKORA_OK : VELKORA_E_NO_MEMORY;
                           });
    }

    VELKORA_API int SCAN_initiateScan(VelkoraScanTarget target, const VelkoraAttributes* attributes,
                                      int* scanId, int)
    {
        return WithTarget(target,
                          [&](const Link& c)
                          {
                              // Tested inside the lambda, after the target was resolved, so a bad
                              // target is reported ahead of a null scanId. Both this and the
                              // attributes are still checked before a scan is asked for.
                              if (!scanId)
                                  return VELKORA_E_INVALID_ARG;
                              wire::Pairs pairs;
                              if (!velkora::ReadCallerAttributes(attributes, pairs))
                                  return VELKORA_E_INVALID_ARG;
                              return CallForInt(c, wire::Op::ScanInitiate, Body(pairs), scanId);
                          });
    }

    VELKORA_API int SCAN_finish(VelkoraScanTarget target, int scanId, int)
    {
        return WithTarget(target, [&](const Link& c) { return c->Call(wire::Op::ScanFinish, Body(scanId)); });
    }

    VELKORA_API int SCAN_cancelScan(VelkoraScanTarget target, int scanId, int, int)
    {
        // Sends just the scan number, like SCAN_finish. The further two arguments have no effect,
        // and success means that the server accepted the request.
        return WithTarget(target, [&](const Link& c) { return c->Call(wire::Op::ScanCancel, Body(scanId)); });
    }

    VELKORA_API int SCAN_getEventsEx(VelkoraConnection connection, VelkoraScanEventCallback callback,
                                     VelkoraTicket* ticket)
    {
        if (!callback)
            return VELKORA_E_INVALID_ARG;
        // With only one value to hand over, the function pointer itself travels as the void
        // pointer and is cast back to the same type in setup. Both casts must name the same
        // callback type, since the compiler cannot check that across the void pointer.
        return Subscribe(
            connection, TicketKind::ScanEvents, wire::SubscriptionKind::ScanEvents, ticket,
            [](Ticket& t, void* a) { t.scanCallback = reinterpret_cast<VelkoraScanEventCallback>(a); },
            reinterpret_cast<void*>(callback));
    }

    VELKORA_API int SCAN_getAlertEvents(VelkoraConnection connection, VelkoraScanAlertCallback callback,
                                        VelkoraTicket* ticket)
    {
        if (!callback)
            return VELKORA_E_INVALID_ARG;
        return Subscribe(
            connection, TicketKind::Alerts, wire::SubscriptionKind::Alerts, ticket,
            [](Ticket& t, void* a) { t.alertCallback = reinterpret_cast<VelkoraScanAlertCallback>(a); },
            reinterpret_cast<void*>(callback));
    }

    VELKORA_API int SCAN_getEvents(VelkoraConnection, int, VelkoraTicket*)
    {
        return VELKORA_E_NOT_SUPPORTED;
    }

    // ---- FEAT_ / AUTH_ / ZLCM_ / ATTR_ -----------------------------------------------

    VELKORA_API int FEAT_getFeatureList(VelkoraConnection connection, char*** names, char*** values,
                                        int* count, int)
    {
        // All three places are required and cleared together, so after any later failure the
        // caller sees null arrays and a count of 0.
        if (!names || !values || !count)
            return VELKORA_E_INVALID_ARG;
        *names = nullptr;
        *values = nullptr;
        *count = 0;
        return WithConnection(connection,
                              [&](const Link& c)
                              {
                                  wire::Pairs pairs;
                                  const int rc =
                                      CallAndParse(c, wire::Op::Features, std::string(),
                                                   [&](wire::Reader& r) { return r.Attrs(pairs); });
                                  if (rc != 0)
                                      return rc;
                                  // A local holder for the arrays. Its pointers pass to the caller
                                  // below and nothing is freed here, so from then on the caller
                                  // owns names and values, with the one count to go by.
                                  VelkoraAttributes list{};
                                  if (!velkora::FillAttributes(pairs, list))
                                      return VELKORA_E_NO_MEMORY;
                                  *names = list.names;
                                  *values = list.values;
                                  *count = list.count;
                                  return VELKORA_OK;
                              });
    }

    VELKORA_API int AUTH_getAuthIDEx(VelkoraConnection connection, const char* user, const char* domain,
                                     int idType, int, char** authId, int* kind, int)
    {
        return ConnectionQuery(connection, authId,
                               [&](const Link& c)
                               {
                                   std::string id;
                                   // Kept in a local until the text has been copied, so a failed
                                   // copy or a malformed reply leaves *kind as it was.
                                   std::int32_t k = 0;
                                   const int rc = CallAndParse(
                                       c, wire::Op::AuthId, Body(Text(user), Text(domain), idType),
                                       [&](wire::Reader& r) { return r.Str(id) && r.I32(k); });
                                   if (rc != 0)
                                       return rc;
                                   *authId = velkora::DupText(id);
                                   if (!*authId)
                                       return VELKORA_E_NO_MEMORY;
                                   // kind is optional: a caller that wants only the text passes
                                   // null. The text is already set at this point, so nothing after
                                   // it can fail.
                                   if (kind)
                                       *kind = k;
                                   return VELKORA_OK;
                               });
    }

    VELKORA_API int ZLCM_dictRead(VelkoraConnection connection, const char* dictionary, const char* key,
                                  char** value, int)
    {
        // Checked before value is looked at, so in this one failure *value is not cleared. All
        // later failures leave it null.
        if (!dictionary || !key)
            return VELKORA_E_INVALID_ARG;
        return ConnectionQuery(
            connection, value,
            [&](const Link& c)
            { return CallForText(c, wire::Op::DictRead, Body(Text(dictionary), Text(key)), value); });
    }

    VELKORA_API int ATTR_openSession(VelkoraConnection, VelkoraAttributeSession*, int)
    {
        return VELKORA_E_NOT_SUPPORTED;
    }
    VELKORA_API int ATTR_closeSession(VelkoraAttributeSession*, int)
    {
        return VELKORA_E_NOT_SUPPORTED;
    }
    VELKORA_API int ATTR_getDefault(VelkoraAttributeSession*, int, const char*, char**, int)
    {
        return VELKORA_E_NOT_SUPPORTED;
    }

    // ---- NB_ -----------------------------------------------------------------------

    VELKORA_API int NB_registerCallback(VelkoraTicket* ticket, void* context, VelkoraTicketCallback function)
    {
        if (!function)
            return VELKORA_E_INVALID_ARG;
        auto t = Library::Get().FindTicket(ticket);
        if (!t)
            return VELKORA_E_BAD_HANDLE;
        // A true result from Register means that the callback is due right away. It goes through
        // FireLater so that it does not run inside this call, where the caller may hold locks that
        // its callback needs too.
        if (t->Register(function, context))
            FireLater(t);
        return VELKORA_OK;
    }

    // Only asks for the end and does not wait for it. The ticket stays registered, so NB_block and
    // NB_destroy can still find it afterwards.
    VELKORA_API int NB_cancel(VelkoraTicket* ticket)
    {
        auto t = Library::Get().FindTicket(ticket);
        if (!t)
            return VELKORA_E_BAD_HANDLE;
        t->Cancel();
        if (t->discovery)
            velkora::StopDiscovery(*t->discovery);
        return VELKORA_OK;
    }

    VELKORA_API int NB_block(VelkoraTicket* ticket)
    {
        auto t = Library::Get().FindTicket(ticket);
        if (!t)
            return VELKORA_E_BAD_HANDLE;
        // For a discovery the run itself has to finish before waiting for the ticket to fall idle.
        // Without a cancel first, this lasts as long as the discovery does.
        if (t->discovery)
            velkora::JoinDiscovery(*t->discovery);
        t->WaitIdle();
        return VELKORA_OK;
    }

    VELKORA_API int NB_destroy(VelkoraTicket* ticket)
    {
        auto t = Library::Get().FindTicket(ticket);
        if (!t)
            return VELKORA_E_BAD_HANDLE;
        // The order matters: the ticket is cancelled, its discovery stopped and waited for, and
        // only then is it taken from the link and the library. The caller's record is cleared last
        // because it is the key by which the ticket was found.
        t->Cancel();
        if (t->discovery)
        {
            velkora::StopDiscovery(*t->discovery);
            velkora::JoinDiscovery(*t->discovery);
        }
        Unsubscribe(t);
        Library::Get().RemoveTicket(t);
        std::memset(ticket, 0, sizeof *ticket);
        return VELKORA_OK;
    }

    VELKORA_API int NB_cancel_block_destroy(VelkoraTicket* ticket)
    {
        const int rc = NB_cancel(ticket);
        if (rc != 0)
            return rc;
        // The cancel comes first so that the wait has an end, and the destroy last because it
        // makes the ticket impossible to find. The wait for the ticket to fall idle is what this
        // adds to a plain NB_destroy, which does not call WaitIdle.
        NB_block(ticket);
        return NB_destroy(ticket);
    }

    VELKORA_API int NB_checkTicket(VelkoraTicket* ticket, float* progress, int, int* state)
    {
        if (!state)
            return VELKORA_E_INVALID_ARG;
        *state = 0; // an unknown ticket is not pending: callers polling it must not spin
        auto t = Library::Get().FindTicket(ticket);
        if (!t)
            return VELKORA_E_BAD_HANDLE;
        if (t->discovery)
        {
            float p = 0;
            const bool running = velkora::DiscoveryRunning(*t->discovery, p);
            if (progress)
                *progress = p;
            *state = running ? VELKORA_PENDING : 0;
            // The poll that sees the end is also the last one that finds the ticket: it returns
            // VELKORA_OK with state 0, and a further poll gets VELKORA_E_BAD_HANDLE, again with
            // state 0. The local shared pointer keeps the ticket alive through its removal.
            if (!running)
            {
                // The caller frees its record once the run is over: forget it now.
                velkora::JoinDiscovery(*t->discovery);
                Library::Get().RemoveTicket(t);
            }
            return VELKORA_OK;
        }
        // Other tickets have no measure of progress, so it jumps from 0 to 1 when the ticket ends
        // or is cancelled. Unlike a finished discovery, such a ticket stays registered until
        // NB_destroy.
        const bool ended = t->Ended() || t->Cancelled();
        if (progress)
            *progress = ended ? 1.0f : 0.0f;
        *state = ended ? 0 : VELKORA_PENDING;
        return VELKORA_OK;
    }

    VELKORA_API int NB_waitForProgress(VelkoraTicket* ticket, float* progress, int timeoutMs, int* state)
    {
        auto t = Library::Get().FindTicket(ticket);
        if (!t)
        {
            if (state)
                *state = 0;
            return VELKORA_E_BAD_HANDLE;
        }
        // Waits only for a discovery and only for a positive time-out. For other tickets it
        // returns at once, so a caller looping on it needs a pause of its own. The state is then
        // worked out by NB_checkTicket, which also forgets a finished discovery.
        if (t->discovery && timeoutMs > 0)
            velkora::WaitDiscovery(*t->discovery, std::chrono::milliseconds(timeoutMs));
        return NB_checkTicket(ticket, progress, 0, state);
    }

    // ---- Discovery and unload --------------------------------------------------------

    VELKORA_API int DISCOV_getTorvoList(int seconds, int, const char* from, const char* to, int,
                                        VelkoraDiscoveryCallback callback, void* context, int, int,
                                        VelkoraTicket* ticket)
    {
        if (!callback || !ticket)
            return VELKORA_E_INVALID_ARG;
        velkora::DiscoveryRequest request;
        const int rc = velkora::PrepareDiscovery(seconds, from, to, request);
        if (rc != 0)
            return rc; // nothing has been sent
        // Reached only when the request was accepted, so a refused one leaves the caller's record
        // untouched. The ticket has to exist before the run starts because StartDiscovery is given
        // it.
        std::memset(ticket, 0, sizeof *ticket);
        auto t = Library::Get().AddTicket(TicketKind::Discovery, ticket);
        t->discovery = velkora::StartDiscovery(request, callback, context, t);
        return VELKORA_OK;
    }

    // Deals with the tickets first and the links second, so every discovery among them has ended
    // before the first link is closed. The waits are done one after another. No Disconnect request
    // is sent here, in contrast to INIT_disconnect: the links are simply closed.
    VELKORA_API void velkora_unload(void)
    {
        for (auto& t : Library::Get().TakeTickets())
        {
            t->Cancel();
            if (t->discovery)
            {
                velkora::StopDiscovery(*t->discovery);
                velkora::JoinDiscovery(*t->discovery);
            }
        }
        for (auto& c : Library::Get().TakeConnections())
            c->Close();
    }

} // extern "C"
