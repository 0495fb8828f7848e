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
#include <thread>

using velkora::Connection;
using velkora::Library;
using velkora::Ticket;
using velkora::TicketKind;
namespace wire = velkora::wire;

namespace
{

std::string Text(const char* s)
{
    return s ? std::string(s) : std::string();
}

std::shared_ptr<Connection> Conn(VelkoraConnection h)
{
    return Library::Get().FindConnection(h);
}

// Replies carry exactly the fields their request promises; anything else is
// a protocol error.
template <typename F>
int Parse(const std::string& body, F&& read)
{
    wire::Reader r(body);
    if (!read(r) || !r.Done())
        return VELKORA_E_PROTOCOL;
    return VELKORA_OK;
}

int ReplyText(int rc, const std::string& reply, char** out)
{
    if (rc != 0)
        return rc;
    std::string text;
    rc = Parse(reply, [&](wire::Reader& r) { return r.Str(text); });
    if (rc != 0)
        return rc;
    *out = velkora::DupText(text);
    return *out ? VELKORA_OK : VELKORA_E_NO_MEMORY;
}

int32_t PageCountOf(const wire::Pairs& attributes)
{
    for (const auto& [n, v] : attributes)
    {
        if (n != "N_PAGES")
            continue;
        char* end = nullptr;
        const long pages = std::strtol(v.c_str(), &end, 10);
        if (end && *end == '\0' && pages > 0 && pages < (1L << 30))
            return static_cast<int32_t>(pages);
        return 0;
    }
    return 0;
}

int MakeJobList(const std::vector<wire::JobEntryMsg>& entries, VelkoraJobList** out)
{
    auto* list = static_cast<VelkoraJobList*>(velkora_malloc(sizeof(VelkoraJobList), __FILE__, __LINE__));
    if (!list)
        return VELKORA_E_NO_MEMORY;
    if (!entries.empty())
    {
        list->entries = static_cast<VelkoraJobEntry*>(
            velkora_malloc(entries.size() * sizeof(VelkoraJobEntry), __FILE__, __LINE__));
        if (!list->entries)
        {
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
        std::strncpy(e.reserved, entries[i].name.c_str(), sizeof e.reserved - 1);
        if (!velkora::FillAttributes(entries[i].attributes, e.attributes))
        {
            list->count = static_cast<int32_t>(i);
            SCAN_freeScanJobList(list, 0);
            return VELKORA_E_NO_MEMORY;
        }
    }
    list->count = static_cast<int32_t>(entries.size());
    *out = list;
    return VELKORA_OK;
}

int JobListCall(VelkoraScanTarget target, wire::Op op, const std::string& body, VelkoraJobList** list)
{
    if (!list)
        return VELKORA_E_INVALID_ARG;
    *list = nullptr;
    int rc;
    auto c = Library::Get().ResolveTarget(target, rc);
    if (!c)
        return rc;
    std::vector<wire::JobEntryMsg> entries;
    rc = c->CallList(op, body, entries);
    if (rc != 0)
        return rc;
    return MakeJobList(entries, list);
}

int DataCall(VelkoraScanTarget target, const std::string& mailbox, const std::string& password, int jobId,
             const VelkoraAttributes* destination, int offset, unsigned char* buffer, int* length)
{
    if (!buffer || !length || *length < 0 || offset < 0)
        return VELKORA_E_INVALID_ARG;
    const int capacity = *length;
    *length = 0;
    wire::Pairs dest;
    if (!velkora::ReadCallerAttributes(destination, dest))
        return VELKORA_E_INVALID_ARG;
    int rc;
    auto c = Library::Get().ResolveTarget(target, rc);
    if (!c)
        return rc;
    const std::uint32_t ask = static_cast<std::uint32_t>(capacity) < wire::kMaxBlock
                                  ? static_cast<std::uint32_t>(capacity)
                                  : wire::kMaxBlock;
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
    const std::string next = ask > 0 && after <= INT_MAX ? request(after) : std::string();
    std::uint32_t got = 0;
    rc = c->CallData(request(static_cast<std::uint64_t>(offset)), next, buffer, ask, got);
    if (rc == 0)
        *length = static_cast<int>(got);
    return rc;
}

int MailboxCall(VelkoraScanTarget target, wire::Op op, const char* mailbox, const char* password, int jobId,
                std::string* reply)
{
    int rc;
    auto c = Library::Get().ResolveTarget(target, rc);
    if (!c)
        return rc;
    wire::Writer w;
    w.Str(Text(mailbox));
    w.Str(Text(password));
    w.I32(jobId);
    return c->Call(op, w.Data(), reply);
}

int Subscribe(VelkoraConnection connection, TicketKind kind, wire::SubscriptionKind wireKind,
              VelkoraTicket* record, void (*setup)(Ticket&, void*), void* arg)
{
    if (!record)
        return VELKORA_E_INVALID_ARG;
    auto c = Conn(connection);
    if (!c)
        return VELKORA_E_BAD_HANDLE;
    std::memset(record, 0, sizeof *record);
    wire::Writer w;
    w.U32(static_cast<std::uint32_t>(wireKind));
    w.U8(1);
    const int rc = c->Call(wire::Op::Subscribe, w.Data());
    if (rc != 0)
        return rc;
    auto t = Library::Get().AddTicket(kind, record);
    setup(*t, arg);
    t->connection = c;
    c->AddTicket(t);
    return VELKORA_OK;
}

// Ends a subscription at the server once its last ticket on the link goes.
void Unsubscribe(const std::shared_ptr<Ticket>& t)
{
    auto c = t->connection.lock();
    if (!c)
        return;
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
        return;
    }
    wire::Writer w;
    w.U32(static_cast<std::uint32_t>(kind));
    w.U8(0);
    // Not waited for: this may run inside a callback of the same link.
    c->Send(wire::Op::Subscribe, w.Data());
}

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
        wire::Writer w;
        w.Str(Text(user));
        w.Str(Text(password));
        w.Str(Text(applicationName));
        w.Str(Text(applicationKey));
        w.Str(Text(protocol));
        w.U32(wire::kProtocolVersion);
        rc = c->CallWithin(std::chrono::duration_cast<std::chrono::milliseconds>(
                               deadline - std::chrono::steady_clock::now()),
                           wire::Op::Connect, w.Data());
        if (rc != 0)
        {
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
        const int rc = c->Call(wire::Op::Disconnect, std::string());
        // A refusal by a live server keeps the link; a lost link is closed anyway.
        if (rc != 0 && rc != VELKORA_E_LINK_LOST && rc != VELKORA_E_TIMEOUT && !c->Lost())
            return rc;
        Library::Get().RemoveConnection(connection);
        c->Close();
        return VELKORA_OK;
    }

    VELKORA_API int INIT_setTimeout(VelkoraConnection connection, int seconds, int)
    {
        auto c = Conn(connection);
        if (!c)
            return VELKORA_E_BAD_HANDLE;
        if (seconds <= 0)
            return VELKORA_E_INVALID_ARG;
        c->SetTimeout(std::chrono::seconds(seconds));
        return VELKORA_OK;
    }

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
        const auto interval =
            velkora::MonitorIntervalOverride().value_or(std::chrono::seconds(intervalSeconds));
        const auto limit = velkora::MonitorLimitOverride().value_or(std::chrono::seconds(limitSeconds));
        c->StartMonitor(interval, limit);
        return VELKORA_OK;
    }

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
    VELKORA_API void avoid_broken_winsock_select(void)
    {
    }

    // ---- SERVER_ / DEV_ ------------------------------------------------------------

    VELKORA_API int SERVER_getInfo(VelkoraConnection connection, VelkoraServerInfo** info, int)
    {
        if (!info)
            return VELKORA_E_INVALID_ARG;
        *info = nullptr;
        auto c = Conn(connection);
        if (!c)
            return VELKORA_E_BAD_HANDLE;
        std::string reply;
        int rc = c->Call(wire::Op::ServerInfo, std::string(), &reply);
        if (rc != 0)
            return rc;
        wire::ServerInfoMsg m;
        rc = Parse(reply, [&](wire::Reader& r) { return wire::GetServerInfo(r, m); });
        if (rc != 0)
            return rc;
        auto* rec =
            static_cast<VelkoraServerInfo*>(velkora_malloc(sizeof(VelkoraServerInfo), __FILE__, __LINE__));
        if (!rec)
            return VELKORA_E_NO_MEMORY;
        rec->name = velkora::DupText(m.name);
        rec->address = velkora::DupText(m.address);
        rec->version = velkora::DupText(m.version);
        rec->location = velkora::DupText(m.location);
        rec->timeZone = velkora::DupText(m.timeZone);
        if (!rec->name || !rec->address || !rec->version || !rec->location || !rec->timeZone)
        {
            SERVER_freeInfo(connection, rec, 0);
            return VELKORA_E_NO_MEMORY;
        }
        *info = rec;
        return VELKORA_OK;
    }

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
        if (!info)
            return VELKORA_E_INVALID_ARG;
        *info = nullptr;
        auto c = Conn(connection);
        if (!c)
            return VELKORA_E_BAD_HANDLE;
        wire::Writer w;
        w.I32(deviceIndex);
        std::string reply;
        int rc = c->Call(wire::Op::DeviceInfo, w.Data(), &reply);
        if (rc != 0)
            return rc;
        wire::DeviceInfoMsg m;
        rc = Parse(reply, [&](wire::Reader& r) { return wire::GetDeviceInfo(r, m); });
        if (rc != 0)
            return rc;
        auto* rec =
            static_cast<VelkoraDeviceInfo*>(velkora_malloc(sizeof(VelkoraDeviceInfo), __FILE__, __LINE__));
        if (!rec)
            return VELKORA_E_NO_MEMORY;
        rec->name = velkora::DupText(m.name);
        rec->serialNumber = velkora::DupText(m.serialNumber);
        rec->vendor = velkora::DupText(m.vendor);
        rec->firmware = velkora::DupText(m.firmware);
        rec->model = velkora::DupText(m.model);
        if (!rec->name || !rec->serialNumber || !rec->vendor || !rec->firmware || !rec->model)
        {
            DEV_freeInfo(connection, rec, 0);
            return VELKORA_E_NO_MEMORY;
        }
        *info = rec;
        return VELKORA_OK;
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

    VELKORA_API int DEV_getNumDevices(VelkoraConnection connection, int* count, int)
    {
        if (!count)
            return VELKORA_E_INVALID_ARG;
        auto c = Conn(connection);
        if (!c)
            return VELKORA_E_BAD_HANDLE;
        std::string reply;
        int rc = c->Call(wire::Op::DeviceCount, std::string(), &reply);
        if (rc != 0)
            return rc;
        std::int32_t n = 0;
        rc = Parse(reply, [&](wire::Reader& r) { return r.I32(n); });
        if (rc == 0)
            *count = n;
        return rc;
    }

    // ---- LOCL_ ---------------------------------------------------------------------

    VELKORA_API int LOCL_openSession(VelkoraConnection connection, int, const char* language,
                                     const char* encoding, VelkoraLocaleSession* session, int)
    {
        if (!session)
            return VELKORA_E_INVALID_ARG;
        auto c = Conn(connection);
        if (!c)
            return VELKORA_E_BAD_HANDLE;
        wire::Writer w;
        w.Str(Text(language));
        w.Str(Text(encoding));
        const int rc = c->Call(wire::Op::LocaleOpen, w.Data());
        if (rc != 0)
            return rc;
        session->connection = connection;
        session->id = Library::Get().AddLocaleSession(c, Text(language));
        session->magic = velkora::kTicketMagic;
        return VELKORA_OK;
    }

    namespace
    {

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
        auto c = s.connection.lock();
        rc = c ? VELKORA_OK : VELKORA_E_BAD_HANDLE;
        language = s.language;
        return c;
    }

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
        wire::Writer w;
        w.Str(language);
        w.Str(Text(context));
        w.Str(key);
        std::string reply;
        rc = c->Call(wire::Op::LocaleString, w.Data(), &reply);
        return ReplyText(rc, reply, text);
    }

    } // namespace

    VELKORA_API int LOCL_closeSession(VelkoraLocaleSession* session, int)
    {
        std::string language;
        int rc;
        auto c = LocaleConn(session, language, rc);
        if (!c)
            return rc;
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
        wire::Writer w;
        w.Str(Text(sourceEncoding));
        w.Str(text);
        w.Str(Text(targetEncoding));
        std::string reply;
        rc = c->Call(wire::Op::LocaleDecode, w.Data(), &reply);
        return ReplyText(rc, reply, result);
    }

    VELKORA_API int LOCL_getDefaultEncoding(VelkoraConnection connection, char** encoding, int)
    {
        if (!encoding)
            return VELKORA_E_INVALID_ARG;
        *encoding = nullptr;
        auto c = Conn(connection);
        if (!c)
            return VELKORA_E_BAD_HANDLE;
        std::string reply;
        const int rc = c->Call(wire::Op::DefaultEncoding, std::string(), &reply);
        return ReplyText(rc, reply, encoding);
    }

    // ---- SCAN_ ---------------------------------------------------------------------

    VELKORA_API int SCAN_openSession(VelkoraConnection connection, VelkoraScanSession* session, int)
    {
        if (!session)
            return VELKORA_E_INVALID_ARG;
        auto c = Conn(connection);
        if (!c)
            return VELKORA_E_BAD_HANDLE;
        const int rc = c->Call(wire::Op::ScanOpen, std::string());
        if (rc != 0)
            return rc;
        *session = Library::Get().AddScanSession(c);
        return VELKORA_OK;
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
        if (rc != 0 && !c->Lost())
            return rc;
        Library::Get().RemoveScanSession(*session);
        return VELKORA_OK;
    }

    VELKORA_API int SCAN_getJobList(VelkoraScanTarget target, VelkoraJobList** list, int)
    {
        wire::Writer w;
        w.Str(std::string());
        w.Str(std::string());
        return JobListCall(target, wire::Op::JobList, w.Data(), list);
    }

    VELKORA_API int SCAN_getJobListInMailbox(VelkoraScanTarget target, const char* mailbox,
                                             const char* password, VelkoraJobList** list, int)
    {
        wire::Writer w;
        w.Str(Text(mailbox));
        w.Str(Text(password));
        return JobListCall(target, wire::Op::JobList, w.Data(), list);
    }

    VELKORA_API int SCAN_getBoxListInEngineBox(VelkoraScanTarget target, const char* user,
                                               const char* password, const char* filter,
                                               VelkoraJobList** list, int)
    {
        if (!list)
            return VELKORA_E_INVALID_ARG;
        *list = nullptr;
        int rc;
        auto c = Library::Get().ResolveTarget(target, rc);
        if (!c)
            return rc;
        wire::Writer w;
        w.Str(Text(user));
        w.Str(Text(password));
        w.Str(Text(filter));
        std::string reply;
        rc = c->Call(wire::Op::EngineBoxList, w.Data(), &reply);
        if (rc != 0)
            return rc;
        std::vector<std::string> boxes;
        rc = Parse(reply, [&](wire::Reader& r) { return r.StrList(boxes); });
        if (rc != 0)
            return rc;
        // One entry per box, numbered from 1, its name as the attribute "MAILBOX".
        std::vector<wire::JobEntryMsg> entries;
        for (std::size_t i = 0; i < boxes.size(); ++i)
        {
            wire::JobEntryMsg e;
            e.id = static_cast<std::int32_t>(i + 1);
            e.name = boxes[i];
            e.attributes = {{"MAILBOX", boxes[i]}};
            entries.push_back(std::move(e));
        }
        return MakeJobList(entries, list);
    }

    VELKORA_API int SCAN_getJobListInEngineBox(VelkoraScanTarget target, const char* user,
                                               const char* userPassword, const char* filter,
                                               const char* mailbox, const char* mailboxPassword,
                                               VelkoraJobList** list, int)
    {
        wire::Writer w;
        w.Str(Text(user));
        w.Str(Text(userPassword));
        w.Str(Text(filter));
        w.Str(Text(mailbox));
        w.Str(Text(mailboxPassword));
        return JobListCall(target, wire::Op::EngineBoxJobList, w.Data(), list);
    }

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
        rc = Parse(reply, [&](wire::Reader& r) { return r.U8(present); });
        if (rc == 0)
            *found = present != 0;
        return rc;
    }

    VELKORA_API int SCAN_getNumPagesInJob(VelkoraScanTarget target, int jobId, int* count, int)
    {
        if (!count)
            return VELKORA_E_INVALID_ARG;
        int rc;
        auto c = Library::Get().ResolveTarget(target, rc);
        if (!c)
            return rc;
        wire::Writer w;
        w.I32(jobId);
        std::string reply;
        rc = c->Call(wire::Op::JobPages, w.Data(), &reply);
        if (rc != 0)
            return rc;
        std::int32_t n = 0;
        rc = Parse(reply, [&](wire::Reader& r) { return r.I32(n); });
        if (rc == 0)
            *count = n;
        return rc;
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
        if (!list)
            return VELKORA_E_INVALID_ARG;
        *list = nullptr;
        int rc;
        auto c = Library::Get().ResolveTarget(target, rc);
        if (!c)
            return rc;
        std::string reply;
        rc = c->Call(wire::Op::ScannerAttributes, std::string(), &reply);
        if (rc != 0)
            return rc;
        wire::Pairs pairs;
        rc = Parse(reply, [&](wire::Reader& r) { return r.Attrs(pairs); });
        if (rc != 0)
            return rc;
        *list = velkora::MakeAttributes(pairs);
        return *list ? VELKORA_OK : VELKORA_E_NO_MEMORY;
    }

    VELKORA_API int SCAN_initiateScan(VelkoraScanTarget target, const VelkoraAttributes* attributes,
                                      int* scanId, int)
    {
        int rc;
        auto c = Library::Get().ResolveTarget(target, rc);
        if (!c)
            return rc;
        if (!scanId)
            return VELKORA_E_INVALID_ARG;
        wire::Pairs pairs;
        if (!velkora::ReadCallerAttributes(attributes, pairs))
            return VELKORA_E_INVALID_ARG;
        wire::Writer w;
        w.Attrs(pairs);
        std::string reply;
        rc = c->Call(wire::Op::ScanInitiate, w.Data(), &reply);
        if (rc != 0)
            return rc;
        std::int32_t id = 0;
        rc = Parse(reply, [&](wire::Reader& r) { return r.I32(id); });
        if (rc == 0)
            *scanId = id;
        return rc;
    }

    VELKORA_API int SCAN_finish(VelkoraScanTarget target, int scanId, int)
    {
        int rc;
        auto c = Library::Get().ResolveTarget(target, rc);
        if (!c)
            return rc;
        wire::Writer w;
        w.I32(scanId);
        return c->Call(wire::Op::ScanFinish, w.Data());
    }

    VELKORA_API int SCAN_cancelScan(VelkoraScanTarget target, int scanId, int, int)
    {
        int rc;
        auto c = Library::Get().ResolveTarget(target, rc);
        if (!c)
            return rc;
        wire::Writer w;
        w.I32(scanId);
        return c->Call(wire::Op::ScanCancel, w.Data());
    }

    VELKORA_API int SCAN_getEventsEx(VelkoraConnection connection, VelkoraScanEventCallback callback,
                                     VelkoraTicket* ticket)
    {
        if (!callback)
            return VELKORA_E_INVALID_ARG;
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
        if (!names || !values || !count)
            return VELKORA_E_INVALID_ARG;
        *names = nullptr;
        *values = nullptr;
        *count = 0;
        auto c = Conn(connection);
        if (!c)
            return VELKORA_E_BAD_HANDLE;
        std::string reply;
        int rc = c->Call(wire::Op::Features, std::string(), &reply);
        if (rc != 0)
            return rc;
        wire::Pairs pairs;
        rc = Parse(reply, [&](wire::Reader& r) { return r.Attrs(pairs); });
        if (rc != 0)
            return rc;
        VelkoraAttributes list{};
        if (!velkora::FillAttributes(pairs, list))
            return VELKORA_E_NO_MEMORY;
        *names = list.names;
        *values = list.values;
        *count = list.count;
        return VELKORA_OK;
    }

    VELKORA_API int AUTH_getAuthIDEx(VelkoraConnection connection, const char* user, const char* domain,
                                     int idType, int, char** authId, int* kind, int)
    {
        if (!authId)
            return VELKORA_E_INVALID_ARG;
        *authId = nullptr;
        auto c = Conn(connection);
        if (!c)
            return VELKORA_E_BAD_HANDLE;
        wire::Writer w;
        w.Str(Text(user));
        w.Str(Text(domain));
        w.I32(idType);
        std::string reply;
        int rc = c->Call(wire::Op::AuthId, w.Data(), &reply);
        if (rc != 0)
            return rc;
        std::string id;
        std::int32_t k = 0;
        rc = Parse(reply, [&](wire::Reader& r) { return r.Str(id) && r.I32(k); });
        if (rc != 0)
            return rc;
        *authId = velkora::DupText(id);
        if (!*authId)
            return VELKORA_E_NO_MEMORY;
        if (kind)
            *kind = k;
        return VELKORA_OK;
    }

    VELKORA_API int ZLCM_dictRead(VelkoraConnection connection, const char* dictionary, const char* key,
                                  char** value, int)
    {
        if (!value || !dictionary || !key)
            return VELKORA_E_INVALID_ARG;
        *value = nullptr;
        auto c = Conn(connection);
        if (!c)
            return VELKORA_E_BAD_HANDLE;
        wire::Writer w;
        w.Str(dictionary);
        w.Str(key);
        std::string reply;
        const int rc = c->Call(wire::Op::DictRead, w.Data(), &reply);
        return ReplyText(rc, reply, value);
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
        if (t->Register(function, context))
            FireLater(t);
        return VELKORA_OK;
    }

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
            if (!running)
            {
                // The caller frees its record once the run is over: forget it now.
                velkora::JoinDiscovery(*t->discovery);
                Library::Get().RemoveTicket(t);
            }
            return VELKORA_OK;
        }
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
        std::memset(ticket, 0, sizeof *ticket);
        auto t = Library::Get().AddTicket(TicketKind::Discovery, ticket);
        t->discovery = velkora::StartDiscovery(request, callback, context, t);
        return VELKORA_OK;
    }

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
