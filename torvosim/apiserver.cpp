/*
 * Listens on one loopback address and serves the framed wire protocol there, turning requests into
 * calls on the shared World and its results into reply frames. Each accepted socket gets a
 * Session, which reads one request at a time, finds its handler in kRoutes and passes the work
 * through Run, where World may delay, refuse or silence it. Replies and the events World reports
 * share one send queue per session. Session state is touched on the session's strand, while the
 * session set and the stop flag are guarded by the mutex in ServerCore. A link has to log in with
 * Connect before requests other than Ping are served.
 */
#include "torvosim/apiserver.h"

#include "torvosim/simlog.h"
#include "torvosim/world.h"
#include "velkora/wire/frame.h"

#include <boost/asio.hpp>

#include <array>
#include <deque>
#include <iostream>
#include <mutex>
#include <set>

namespace torvosim
{

namespace asio = boost::asio;
using asio::ip::tcp;
namespace wire = velkora::wire;

namespace
{

// A client that stops reading must not make the server hold its pushes
// forever: past this much unsent data the link is dropped.
constexpr std::size_t kMaxQueuedBytes = 64u << 20;

// Socket send buffer of a session: more than one full data reply.
constexpr int kSendBuffer = 4 << 20;

// Makes one log argument out of attributes: a=1 and b=2 become "a=1;b=2". Nothing is escaped, so
// the text is for reading and comparing, not for parsing back.
std::string Joined(const wire::Pairs& pairs)
{
    std::string out;
    for (const auto& [n, v] : pairs)
    {
        if (!out.empty())
            out += ';';
        out += n + '=' + v;
    }
    return out;
}

Attributes ToAttributes(const wire::Pairs& pairs)
{
    return Attributes(pairs.begin(), pairs.end());
}
wire::Pairs ToPairs(const Attributes& attributes)
{
    return wire::Pairs(attributes.begin(), attributes.end());
}

// The bytes one job entry takes on the wire.
std::size_t EntrySize(const JobEntry& j)
{
    // Id, size, name length and attribute count take 4 bytes each, and an attribute adds two
    // 4-byte lengths. The name "scan" with the attribute a=bc takes 20 + 11 = 31 bytes.
    std::size_t size = 4 + 4 + 4 + j.name.size() + 4;
    for (const auto& [n, v] : j.attributes)
        size += 8 + n.size() + v.size();
    return size;
}

// Has to write just what EntrySize counts, because listings are split into frames by those counts
// before anything is encoded.
void PutEntry(wire::Writer& w, const JobEntry& j)
{
    w.I32(j.id);
    w.I32(j.size);
    w.Str(j.name);
    w.Attrs(j.attributes);
}

// A job listing on its way out. One that fits a frame goes as one reply; a
// longer one goes in pieces, each made when the link has taken the one
// before, so that neither the send queue nor memory holds it twice.
struct Listing
{
    std::uint32_t id = 0;
    wire::Op op = wire::Op::JobList;
    std::vector<JobEntry> jobs;
    // EntrySize of the job at the same index, kept so that the splitting need not measure again.
    std::vector<std::size_t> sizes;
    // The first job not yet encoded. The entries before it have already been emptied.
    std::size_t next = 0;
};

class Session;

// What the sessions of one server share with it.
struct ServerCore
{
    ServerCore(asio::io_context& io, World& world, std::size_t serverIndex)
        : io(io), world(world), serverIndex(serverIndex)
    {
    }
    // The io_context and the World are only referred to, so both must outlive the sessions and any
    // handler still waiting.
    asio::io_context& io;
    World& world;
    std::size_t serverIndex;
    // Guards stopped and sessions, which the accept handler, closing sessions and Stop reach from
    // different threads.
    std::mutex mutex;
    // Set once by Stop and not cleared again, so a stopped server accepts no more links.
    bool stopped = false;
    // An entry goes when its session closes, or all go at once when Stop takes the set.
    std::set<std::shared_ptr<Session>> sessions;
};

// Every asynchronous step holds a shared_ptr to the session, so it lives as long as a read, a
// write or a timer is outstanding, even after it has left the server's set.
class Session : public ConnectionListener, public std::enable_shared_from_this<Session>
{
public:
    // The order of the members matters here: m_strand is made from the server argument before
    // m_server moves it away, and m_world and m_index read from m_server afterwards.
    Session(tcp::socket socket, std::shared_ptr<ServerCore> server)
        : m_strand(asio::make_strand(server->io)), m_socket(std::move(socket)), m_server(std::move(server)),
          m_world(m_server->world), m_index(m_server->serverIndex)
    {
    }

    // Not part of the constructor, because shared_from_this works only once a shared_ptr owns the
    // session.
    void Start()
    {
        // Replies go out whole and at once: no coalescing delay, and room for
        // a full data block in the send buffer.
        boost::system::error_code ec;
        // Errors of both options are ignored: the link works without them, only slower.
        m_socket.set_option(tcp::no_delay(true), ec);
        m_socket.set_option(asio::socket_base::send_buffer_size(kSendBuffer), ec);
        // The caller runs on the acceptor's strand, so the first read is started from the
        // session's own.
        asio::dispatch(m_strand, [self = shared_from_this()] { self->ReadHeader(); });
    }

    // Safe from any thread.
    void Close()
    {
        // Closing calls back into World, and World itself may be the caller through OnDropLink.
        // Posting keeps the two from nesting.
        asio::post(m_strand, [self = shared_from_this()] { self->CloseNow(); });
    }

    // The event is encoded on the caller's thread, so nothing of it has to outlive the call; only
    // the finished frame crosses to the strand.
    void OnScanEvent(const ScanEvent& event) override
    {
        wire::ScanEventMsg m{event.type, event.scanId, ToPairs(event.attributes)};
        Push(wire::Op::ScanEvent, wire::EncodeScanEvent(m));
    }
    void OnAlert(const Alert& alert) override
    {
        wire::AlertMsg m{alert.field0, alert.type, alert.text, alert.field20};
        Push(wire::Op::Alert, wire::EncodeAlert(m));
    }
    void OnServerEvent(const ServerEvent& event) override
    {
        wire::ServerEventMsg m{event.type, ToPairs(event.attributes)};
        Push(wire::Op::ServerEvent, wire::EncodeServerEvent(m));
    }
    void OnDropLink() override { Close(); }

private:
    using Strand = asio::strand<asio::io_context::executor_type>;

    // Header, status and length of a data reply.
    static constexpr std::size_t kDataPrefix = wire::kHeaderSize + 8;

    // A frame waiting to be written: encoded text, or a data reply whose
    // bytes are written straight from the shared rendering.
    struct Out
    {
        // Decides the kind of frame: when set, only the text is sent; otherwise the prefix and
        // then the part of data from dataStart on.
        std::shared_ptr<const std::string> text;
        std::array<char, kDataPrefix> prefix{};
        // Holding the rendering here keeps its bytes in place until the write is over.
        Bytes data;
        std::size_t dataStart = 0;
        std::size_t dataLength = 0;
        std::function<void()> then; // runs once the frame is written
        // Added to m_queuedBytes on queueing and taken off after the write, so it must not change
        // in between.
        std::size_t Size() const { return text ? text->size() : prefix.size() + dataLength; }
        std::array<asio::const_buffer, 2> Buffers() const
        {
            // The empty second buffer lets both kinds of frame go through the same write call.
            if (text)
                return {asio::buffer(*text), asio::const_buffer()};
            return {asio::const_buffer(prefix.data(), prefix.size()),
                    asio::const_buffer(data ? data->data() + dataStart : nullptr, dataLength)};
        }
    };

    // May be called from any thread. A push answers no request, so it carries the id 0.
    void Push(wire::Op op, std::string body)
    {
        // An oversized push is dropped with a warning and the link stays up, since no client is
        // waiting for it.
        if (body.size() > wire::kMaxBody)
        {
            LogWarning("a push of " + std::to_string(body.size()) +
                       " bytes does not fit one frame; not sent");
            return;
        }
        auto frame = std::make_shared<std::string>(wire::EncodeFrame(op, wire::Kind::Push, 0, body));
        asio::post(m_strand, [self = shared_from_this(), frame] { self->Queue(frame); });
    }

    // ReadHeader, ReadBody and Handle call one another in a circle, so only one read is under way
    // at a time. That is why one set of header and body members is enough.
    void ReadHeader()
    {
        // Handling the last request may have closed the link, for instance by overfilling the
        // queue; the circle ends here then.
        if (m_closed)
            return;
        asio::async_read(
            m_socket, asio::buffer(m_head),
            asio::bind_executor(m_strand,
                                [self = shared_from_this()](boost::system::error_code ec, std::size_t)
                                {
                                    // A client that hangs up shows as an error as well, so this is
                                    // also the normal end of a link.
                                    if (ec)
                                        return self->CloseNow();
                                    if (wire::DecodeHeader(self->m_head.data(), self->m_header) !=
                                            wire::HeaderError::None ||
                                        self->m_header.kind != wire::Kind::Request)
                                        return self->CloseNow(); // not our protocol: nothing more to say
                                    // async_read fills exactly the buffer it is given, so the body
                                    // gets its length first. An empty body completes at once.
                                    self->m_body.assign(self->m_header.bodyLength, '\0');
                                    self->ReadBody();
                                }));
    }

    void ReadBody()
    {
        asio::async_read(
            m_socket, asio::buffer(m_body),
            asio::bind_executor(m_strand,
                                [self = shared_from_this()](boost::system::error_code ec, std::size_t)
                                {
                                    if (ec)
                                        return self->CloseNow();
                                    self->Handle(self->m_header, self->m_body);
                                    // The next request is read even if the answer to this one is
                                    // still delayed. Answers may therefore overtake each other,
                                    // and the client matches them by id.
                                    self->ReadHeader();
                                }));
    }

    void Queue(const std::shared_ptr<std::string>& frame)
    {
        Out o;
        o.text = frame;
        Queue(std::move(o));
    }

    // Runs on the strand only. A frame for a closed link is dropped silently, which lets late
    // timers and pushes arrive without harm.
    void Queue(Out frame)
    {
        if (m_closed)
            return;
        // The sum includes the frame being written. 64 frames of 1 MiB reach the limit exactly and
        // are kept; one byte more closes the link.
        m_queuedBytes += frame.Size();
        if (m_queuedBytes > kMaxQueuedBytes)
            return CloseNow();
        m_out.push_back(std::move(frame));
        // The frame being written stays at the front until it is done, so a size of one means that
        // no write is running and this one must be started.
        if (m_out.size() == 1)
            WriteNext();
    }

    void WriteNext()
    {
        // As much per system call as the socket takes: the stock condition
        // stops every write at 64 KiB, which costs a data reply of 1 MiB
        // sixteen calls and as many trips through the reactor.
        const std::size_t size = m_out.front().Size();
        // Returns how much the next call may send, and zero ends the write. With 300000 of 1048576
        // bytes sent it allows the remaining 748576.
        auto whole = [size](const boost::system::error_code& ec, std::size_t sent) -> std::size_t
        { return ec ? 0 : size - sent; };
        // The buffers point into the front element, the prefix even into the Out itself. Adding to
        // the end of a deque leaves its elements in place, so frames may be queued during the
        // write.
        asio::async_write(
            m_socket, m_out.front().Buffers(), whole,
            asio::bind_executor(m_strand,
                                [self = shared_from_this()](boost::system::error_code ec, std::size_t)
                                {
                                    if (ec)
                                        return self->CloseNow();
                                    self->m_queuedBytes -= self->m_out.front().Size();
                                    // Taken out first, because pop_front destroys the frame
                                    // together with its callback.
                                    auto then = std::move(self->m_out.front().then);
                                    self->m_out.pop_front();
                                    // The next write starts before the callback runs. The callback
                                    // may queue a frame, and on an empty queue that starts a write
                                    // itself; checking afterwards would start a second one for the
                                    // same frame.
                                    if (!self->m_out.empty())
                                        self->WriteNext();
                                    if (then)
                                        then();
                                }));
    }

    // A reply is the status followed by the fields, and the fields go out only with status 0.
    // Handlers can therefore encode their results without looking at the return code first.
    void Reply(std::uint32_t id, wire::Op op, int status, const std::string& fields = std::string())
    {
        // The status takes 4 bytes of the body, so the fields may fill the rest and no more.
        if (status == 0 && fields.size() > wire::kMaxBody - 4)
        {
            // The peer would drop the link on a longer frame: refuse the call instead.
            LogWarning(std::string("the answer to ") + wire::OpName(op) + " takes " +
                       std::to_string(fields.size()) + " bytes, more than one frame holds; answered " +
                       std::to_string(code::TooLarge));
            // With the status no longer 0, the fields are left out below.
            status = code::TooLarge;
        }
        wire::Writer w;
        w.I32(status);
        std::string body = w.Take();
        if (status == 0)
            body += fields;
        Queue(std::make_shared<std::string>(wire::EncodeFrame(op, wire::Kind::Reply, id, body)));
    }

    // Ends in one of three ways: the status alone on an error, one ordinary reply if all entries
    // fit, or a chain of pieces begun by QueuePiece.
    void ReplyListing(std::uint32_t id, wire::Op op, int status, std::vector<JobEntry> jobs)
    {
        if (status != 0)
            return Reply(id, op, status);
        auto listing = std::make_shared<Listing>();
        listing->sizes.reserve(jobs.size());
        // Starts at 4 for the entry count in front of the jobs.
        std::size_t total = 4;
        for (const auto& j : jobs)
        {
            const std::size_t size = EntrySize(j);
            // An entry larger than a piece would keep QueuePiece from ever moving on. It is
            // refused here, before the first piece is out, while the whole call can still be
            // answered with an error.
            if (size > wire::kMaxPieceEntries)
            {
                LogWarning("job " + std::to_string(j.id) + " takes " + std::to_string(size) +
                           " bytes, more than one frame holds; its listing answered " +
                           std::to_string(code::TooLarge));
                return Reply(id, op, code::TooLarge);
            }
            listing->sizes.push_back(size);
            total += size;
        }
        // The same limit Reply applies, so this reply is not turned into TooLarge there.
        if (total <= wire::kMaxBody - 4)
        {
            wire::Writer w;
            w.U32(static_cast<std::uint32_t>(jobs.size()));
            for (const auto& j : jobs)
                PutEntry(w, j);
            return Reply(id, op, code::Ok, w.Data());
        }
        listing->id = id;
        listing->op = op;
        listing->jobs = std::move(jobs);
        // Only the first piece is made here; each later one is made when the piece before it has
        // been written.
        QueuePiece(listing);
    }

    void QueuePiece(const std::shared_ptr<Listing>& listing)
    {
        // A piece holds the status, its own entry count, the entries and a last byte that says
        // whether more follow.
        const std::size_t first = listing->next;
        std::size_t end = first;
        // Takes entries in order while they fit. With room for 100 and sizes 40, 50 and 30 it
        // takes two, leaving 10, and the third opens the next piece. One always fits, as
        // ReplyListing has refused larger ones.
        for (std::size_t room = wire::kMaxPieceEntries;
             end < listing->jobs.size() && listing->sizes[end] <= room; ++end)
            room -= listing->sizes[end];
        wire::Writer w;
        w.I32(code::Ok);
        w.U32(static_cast<std::uint32_t>(end - first));
        for (std::size_t i = first; i < end; ++i)
        {
            PutEntry(w, listing->jobs[i]);
            // Freed as they go, while the client still reads: a million
            // entries freed at once would hold up the link's next answer.
            listing->jobs[i] = JobEntry();
        }
        const bool more = end < listing->jobs.size();
        w.U8(more ? 1 : 0);
        // Moved on before queueing, because the next call starts from here.
        listing->next = end;
        Out o;
        o.text = std::make_shared<std::string>(
            wire::EncodeFrame(listing->op, wire::Kind::Reply, listing->id, w.Data()));
        // The callback keeps the listing alive between pieces, and after the last one nothing
        // holds it any more. Frames queued in the meantime go out between two pieces.
        if (more)
            o.then = [self = shared_from_this(), listing] { self->QueuePiece(listing); };
        Queue(std::move(o));
    }

    // Answers after delayMs without holding up other requests of the link.
    void Later(unsigned delayMs, std::function<void()> work)
    {
        // Without a delay the work runs inside this call, so undelayed requests are carried out in
        // the order they came.
        if (delayMs == 0)
            return work();
        // The handler holds its own timer, since a timer that is destroyed is cancelled and would
        // fire early.
        auto timer = std::make_shared<asio::steady_timer>(m_strand, std::chrono::milliseconds(delayMs));
        timer->async_wait(
            [self = shared_from_this(), timer, work = std::move(work)](boost::system::error_code)
            {
                // The link may have closed during the wait; the work is then dropped and World
                // does not see it.
                if (!self->m_closed)
                    work();
            });
    }

    // Runs on the strand. Failed reads and writes, a full queue and Stop can all lead here for the
    // same link, so a second call does nothing.
    void CloseNow()
    {
        if (m_closed)
            return;
        m_closed = true;
        boost::system::error_code ec;
        // Errors do not matter, as the peer may be gone already. Closing ends a pending read or
        // write with an error, and its handler then comes here again and returns at once.
        m_socket.shutdown(tcp::socket::shutdown_both, ec);
        m_socket.close(ec);
        // Zero means the client never logged in, so World has no listener to forget.
        if (m_connection)
            m_world.RemoveConnection(m_connection);
        m_connection = 0;
        std::lock_guard<std::mutex> lock(m_server->mutex);
        // After Stop has taken the set there is nothing left to erase. The handler that called
        // holds a reference, so the session survives losing its entry.
        m_server->sessions.erase(shared_from_this());
    }

    void Handle(const wire::Header& h, const std::string& body);
    // Finds the request's handler in kRoutes; an op without one is refused.
    void Perform(const wire::Header& h, wire::Reader& r);
    void Run(std::uint32_t id, wire::Op op, const std::string& name, std::vector<std::string> args,
             std::function<void()> work);
    void Bad(std::uint32_t id, wire::Op op);

    // One per request op: reads the request's fields and answers it.
    using Handler = void (Session::*)(std::uint32_t id, wire::Op op, wire::Reader& r);
    // Ties an op to the member function that reads its fields; Perform searches the table of
    // these.
    struct Route
    {
        wire::Op op;
        Handler handle;
    };
    static const Route kRoutes[];
    void OnConnect(std::uint32_t id, wire::Op op, wire::Reader& r);
    void OnDisconnect(std::uint32_t id, wire::Op op, wire::Reader& r);
    void OnServerInfo(std::uint32_t id, wire::Op op, wire::Reader& r);
    void OnDeviceInfo(std::uint32_t id, wire::Op op, wire::Reader& r);
    void OnDeviceCount(std::uint32_t id, wire::Op op, wire::Reader& r);
    void OnLocaleOpen(std::uint32_t id, wire::Op op, wire::Reader& r);
    void OnLocaleClose(std::uint32_t id, wire::Op op, wire::Reader& r);
    void OnLocaleString(std::uint32_t id, wire::Op op, wire::Reader& r);
    void OnLocaleDecode(std::uint32_t id, wire::Op op, wire::Reader& r);
    void OnDefaultEncoding(std::uint32_t id, wire::Op op, wire::Reader& r);
    void OnScanOpen(std::uint32_t id, wire::Op op, wire::Reader& r);
    void OnScanClose(std::uint32_t id, wire::Op op, wire::Reader& r);
    void OnJobList(std::uint32_t id, wire::Op op, wire::Reader& r);
    void OnEngineBoxList(std::uint32_t id, wire::Op op, wire::Reader& r);
    void OnEngineBoxJobList(std::uint32_t id, wire::Op op, wire::Reader& r);
    void OnJobData(std::uint32_t id, wire::Op op, wire::Reader& r);
    void OnJobDeleteOrExists(std::uint32_t id, wire::Op op, wire::Reader& r);
    void OnJobPages(std::uint32_t id, wire::Op op, wire::Reader& r);
    void OnScannerAttributes(std::uint32_t id, wire::Op op, wire::Reader& r);
    void OnScanInitiate(std::uint32_t id, wire::Op op, wire::Reader& r);
    void OnScanFinishOrCancel(std::uint32_t id, wire::Op op, wire::Reader& r);
    void OnSubscribe(std::uint32_t id, wire::Op op, wire::Reader& r);
    void OnFeatures(std::uint32_t id, wire::Op op, wire::Reader& r);
    void OnAuthId(std::uint32_t id, wire::Op op, wire::Reader& r);
    void OnDictRead(std::uint32_t id, wire::Op op, wire::Reader& r);

    // Handlers of this session run one after another on it, so the members below need no lock.
    Strand m_strand;
    tcp::socket m_socket;
    std::shared_ptr<ServerCore> m_server;
    World& m_world;
    const std::size_t m_index;
    // Zero until a login succeeds and again after closing.
    ConnectionId m_connection = 0;
    bool m_closed = false;
    // Target of the header read; it has to stay in place until that read completes.
    std::array<unsigned char, wire::kHeaderSize> m_head{};
    wire::Header m_header;
    std::string m_body;
    // The front is the frame being written, the others wait in order.
    std::deque<Out> m_out;
    // The sum of Size() over all frames in m_out.
    std::size_t m_queuedBytes = 0;
};

void Session::Handle(const wire::Header& h, const std::string& body)
{
    // Answered before the login check and without BeginCall, so a link check needs no login and is
    // neither logged nor delayed.
    if (h.op == wire::Op::Ping)
    {
        // A silent server lets the client's link check run out.
        if (m_world.AnswerLinkCheck(m_index))
            Reply(h.id, h.op, code::Ok);
        return;
    }
    // Being a known op is not enough: its number must also lie below 64 to be taken as a request.
    if (!wire::IsKnownOp(static_cast<std::uint16_t>(h.op)) || static_cast<std::uint16_t>(h.op) >= 64)
        return Reply(h.id, h.op, code::BadArgument);
    // Handlers other than OnConnect can rely on m_connection being set.
    if (!m_connection && h.op != wire::Op::Connect)
        return Reply(h.id, h.op, code::BadLogin);
    auto shared = std::make_shared<std::string>(body);
    wire::Reader r(*shared);
    // The reader ends with this function. Handlers therefore read all fields before they return,
    // and the work they leave for later holds copies.
    Perform(h, r);
}

// Every request: read its fields, log the call, apply the faults, then do it.
void Session::Run(std::uint32_t id, wire::Op op, const std::string& name, std::vector<std::string> args,
                  std::function<void()> work)
{
    // World hears of the call before it is carried out, so refused and silenced calls are recorded
    // like others.
    const CallDirective d = m_world.BeginCall(m_index, m_connection, name, std::move(args));
    // No reply at all: the client waits until its own time limit runs out.
    if (d.silent)
        return;
    // A refused call still waits its delay, but its work is not run and World stays unchanged.
    if (d.refuseCode != 0)
    {
        Later(d.delayMs,
              [self = shared_from_this(), id, op, code = d.refuseCode] { self->Reply(id, op, code); });
        return;
    }
    Later(d.delayMs, std::move(work));
}

// For requests whose fields cannot be read. It comes before Run, so such a request does not show
// up as a call.
void Session::Bad(std::uint32_t id, wire::Op op)
{
    Reply(id, op, code::BadArgument);
}

// The handler of each request the protocol knows.
const Session::Route Session::kRoutes[] = {
    {wire::Op::Connect, &Session::OnConnect},
    {wire::Op::Disconnect, &Session::OnDisconnect},
    {wire::Op::ServerInfo, &Session::OnServerInfo},
    {wire::Op::DeviceInfo, &Session::OnDeviceInfo},
    {wire::Op::DeviceCount, &Session::OnDeviceCount},
    {wire::Op::LocaleOpen, &Session::OnLocaleOpen},
    {wire::Op::LocaleClose, &Session::OnLocaleClose},
    {wire::Op::LocaleString, &Session::OnLocaleString},
    {wire::Op::LocaleDecode, &Session::OnLocaleDecode},
    {wire::Op::DefaultEncoding, &Session::OnDefaultEncoding},
    {wire::Op::ScanOpen, &Session::OnScanOpen},
    {wire::Op::ScanClose, &Session::OnScanClose},
    {wire::Op::JobList, &Session::OnJobList},
    {wire::Op::EngineBoxList, &Session::OnEngineBoxList},
    {wire::Op::EngineBoxJobList, &Session::OnEngineBoxJobList},
    {wire::Op::JobData, &Session::OnJobData},
    {wire::Op::JobDelete, &Session::OnJobDeleteOrExists},
    {wire::Op::JobExists, &Session::OnJobDeleteOrExists},
    {wire::Op::JobPages, &Session::OnJobPages},
    {wire::Op::ScannerAttributes, &Session::OnScannerAttributes},
    {wire::Op::ScanInitiate, &Session::OnScanInitiate},
    {wire::Op::ScanFinish, &Session::OnScanFinishOrCancel},
    {wire::Op::ScanCancel, &Session::OnScanFinishOrCancel},
    {wire::Op::Subscribe, &Session::OnSubscribe},
    {wire::Op::Features, &Session::OnFeatures},
    {wire::Op::AuthId, &Session::OnAuthId},
    {wire::Op::DictRead, &Session::OnDictRead},
};

void Session::Perform(const wire::Header& h, wire::Reader& r)
{
    for (const Route& route : kRoutes)
    {
        if (route.op == h.op)
            return (this->*route.handle)(h.id, h.op, r);
    }
    // Reached by an op that passed the checks in Handle but has no entry in the table.
    Bad(h.id, h.op);
}

void Session::OnConnect(std::uint32_t id, wire::Op op, wire::Reader& r)
{
    // Captured by the work below in place of a bare this, so the session lives on while a delay
    // runs. The other handlers do the same.
    auto self = shared_from_this();
    std::string user, password, app, key, protocol;
    std::uint32_t version = 0;
    // Fields have to be read in the order the client wrote them. The chain stops at the first that
    // fails, and Done refuses a request with bytes left over.
    if (!(r.Str(user) && r.Str(password) && r.Str(app) && r.Str(key) && r.Str(protocol) && r.U32(version) &&
          r.Done()))
        return Bad(id, op);
    // A second login would overwrite m_connection, and the first connection could then not be
    // removed on closing.
    if (m_connection)
        return Reply(id, op, code::BadArgument); // one login per link
    // Password and key are masked before they get into the call's arguments.
    Run(id, op, "INIT_connectUTF8",
        {user, World::MaskSecret(password), app, World::MaskSecret(key), protocol},
        [=]
        {
            // Checked inside the work, so that a login with a wrong version is recorded as a call
            // too.
            if (version != wire::kProtocolVersion)
                return self->Reply(id, op, code::BadArgument);
            const int rc = self->m_world.Connect(self->m_index, user, password, app, key, protocol);
            // From here on World may send events to this session. Push posts them to the strand,
            // where this handler still runs, so the reply below is queued ahead of them.
            if (rc == 0)
                self->m_connection = self->m_world.AddConnection(self->m_index, self);
            self->Reply(id, op, rc);
        });
}

void Session::OnDisconnect(std::uint32_t id, wire::Op op, wire::Reader& r)
{
    auto self = shared_from_this();
    if (!r.Done())
        return Bad(id, op);
    // Only acknowledges. The socket stays open and World keeps the connection until the link
    // closes.
    Run(id, op, "INIT_disconnect", {}, [=] { self->Reply(id, op, code::Ok); });
}

void Session::OnServerInfo(std::uint32_t id, wire::Op op, wire::Reader& r)
{
    auto self = shared_from_this();
    if (!r.Done())
        return Bad(id, op);
    Run(id, op, "SERVER_getInfo", {},
        [=]
        {
            const ServerProfile profile = self->m_world.Profile(self->m_index);
            std::string version;
            // The result code is not looked at: a missing entry does not make the request fail.
            self->m_world.DictRead(self->m_index, "QM5_SYSTEM", "ZLCSYSVER", version);
            wire::Writer w;
            wire::PutServerInfo(w, {profile.name, profile.address, version, std::string(), profile.timeZone});
            self->Reply(id, op, code::Ok, w.Data());
        });
}

void Session::OnDeviceInfo(std::uint32_t id, wire::Op op, wire::Reader& r)
{
    auto self = shared_from_this();
    std::int32_t index = 0;
    if (!(r.I32(index) && r.Done()))
        return Bad(id, op);
    Run(id, op, "DEV_getInfo", {std::to_string(index)},
        [=]
        {
            // There is one device per server, with index 0, matching the count that OnDeviceCount
            // reports.
            if (index != 0)
                return self->Reply(id, op, code::NotFound);
            const ServerProfile profile = self->m_world.Profile(self->m_index);
            wire::Writer w;
            wire::PutDeviceInfo(w,
                                {profile.name, std::string(), std::string(), std::string(), profile.model});
            self->Reply(id, op, code::Ok, w.Data());
        });
}

void Session::OnDeviceCount(std::uint32_t id, wire::Op op, wire::Reader& r)
{
    auto self = shared_from_this();
    if (!r.Done())
        return Bad(id, op);
    Run(id, op, "DEV_getNumDevices", {},
        [=]
        {
            wire::Writer w;
            w.I32(1);
            self->Reply(id, op, code::Ok, w.Data());
        });
}

void Session::OnLocaleOpen(std::uint32_t id, wire::Op op, wire::Reader& r)
{
    auto self = shared_from_this();
    std::string language, encoding;
    if (!(r.Str(language) && r.Str(encoding) && r.Done()))
        return Bad(id, op);
    // The call name is what a test asks the log for; the plugin test counts its connections by
    // this one.
    Run(id, op, "LOCL_openSession", {language, encoding},
        [=] { self->Reply(id, op, self->m_world.OpenLocale(self->m_index, language, encoding)); });
}

void Session::OnLocaleClose(std::uint32_t id, wire::Op op, wire::Reader& r)
{
    auto self = shared_from_this();
    if (!r.Done())
        return Bad(id, op);
    // The session keeps no locale state, so there is nothing to undo.
    Run(id, op, "LOCL_closeSession", {}, [=] { self->Reply(id, op, code::Ok); });
}

void Session::OnLocaleString(std::uint32_t id, wire::Op op, wire::Reader& r)
{
    auto self = shared_from_this();
    std::string language, context, key;
    if (!(r.Str(language) && r.Str(context) && r.Str(key) && r.Done()))
        return Bad(id, op);
    // The log shows two or three arguments: a context is listed only when there is one, and the
    // call then goes by another name as well.
    std::vector<std::string> args{language};
    if (!context.empty())
        args.push_back(context);
    args.push_back(key);
    Run(id, op, context.empty() ? "LOCL_getString" : "LOCL_getStringWithContext", args,
        [=]
        {
            std::string text;
            // The text is looked up by language and key; the context appears in the log only.
            const int rc = self->m_world.Localize(self->m_index, language, key, text);
            wire::Writer w;
            w.Str(text);
            self->Reply(id, op, rc, w.Data());
        });
}

void Session::OnLocaleDecode(std::uint32_t id, wire::Op op, wire::Reader& r)
{
    auto self = shared_from_this();
    std::string from, text, to;
    if (!(r.Str(from) && r.Str(text) && r.Str(to) && r.Done()))
        return Bad(id, op);
    Run(id, op, "LOCL_decodeString", {from, text, to},
        [=]
        {
            std::string out;
            const int rc = self->m_world.DecodeString(self->m_index, from, text, to, out);
            wire::Writer w;
            w.Str(out);
            // On an error the text is encoded but not sent, as Reply leaves the fields out.
            self->Reply(id, op, rc, w.Data());
        });
}

void Session::OnDefaultEncoding(std::uint32_t id, wire::Op op, wire::Reader& r)
{
    auto self = shared_from_this();
    if (!r.Done())
        return Bad(id, op);
    Run(id, op, "LOCL_getDefaultEncoding", {},
        [=]
        {
            const ServerProfile profile = self->m_world.Profile(self->m_index);
            wire::Writer w;
            // The first encoding in the profile is the default; a profile without any answers
            // UTF8.
            w.Str(profile.encodings.empty() ? std::string("UTF8") : profile.encodings.front());
            self->Reply(id, op, code::Ok, w.Data());
        });
}

void Session::OnScanOpen(std::uint32_t id, wire::Op op, wire::Reader& r)
{
    auto self = shared_from_this();
    if (!r.Done())
        return Bad(id, op);
    Run(id, op, "SCAN_openSession", {}, [=] { self->Reply(id, op, code::Ok); });
}

void Session::OnScanClose(std::uint32_t id, wire::Op op, wire::Reader& r)
{
    auto self = shared_from_this();
    std::int32_t session = 0;
    if (!(r.I32(session) && r.Done()))
        return Bad(id, op);
    // The session number is recorded but not compared with anything.
    Run(id, op, "SCAN_closeSession", {std::to_string(session)}, [=] { self->Reply(id, op, code::Ok); });
}

void Session::OnJobList(std::uint32_t id, wire::Op op, wire::Reader& r)
{
    auto self = shared_from_this();
    std::string mailbox, password;
    if (!(r.Str(mailbox) && r.Str(password) && r.Done()))
        return Bad(id, op);
    Run(id, op, "SCAN_getJobListInMailbox", {mailbox, World::MaskSecret(password)},
        [=]
        {
            std::vector<JobEntry> jobs;
            const int rc = self->m_world.ListJobs(self->m_index, mailbox, password, jobs);
            // Also called on an error; ReplyListing then sends the code and ignores the jobs.
            self->ReplyListing(id, op, rc, std::move(jobs));
        });
}

void Session::OnEngineBoxList(std::uint32_t id, wire::Op op, wire::Reader& r)
{
    auto self = shared_from_this();
    std::string user, password, filter;
    if (!(r.Str(user) && r.Str(password) && r.Str(filter) && r.Done()))
        return Bad(id, op);
    // The filter is recorded, but World is not given it, so it does not narrow the answer.
    Run(id, op, "SCAN_getBoxListInEngineBox", {user, World::MaskSecret(password), filter},
        [=]
        {
            std::vector<std::string> boxes;
            const int rc = self->m_world.ListEngineBoxes(self->m_index, user, password, boxes);
            wire::Writer w;
            w.StrList(boxes);
            self->Reply(id, op, rc, w.Data());
        });
}

void Session::OnEngineBoxJobList(std::uint32_t id, wire::Op op, wire::Reader& r)
{
    auto self = shared_from_this();
    std::string user, userPassword, filter, mailbox, mailboxPassword;
    if (!(r.Str(user) && r.Str(userPassword) && r.Str(filter) && r.Str(mailbox) && r.Str(mailboxPassword) &&
          r.Done()))
        return Bad(id, op);
    Run(id, op, "SCAN_getJobListInEngineBox",
        {user, World::MaskSecret(userPassword), filter, mailbox, World::MaskSecret(mailboxPassword)},
        [=]
        {
            std::vector<JobEntry> jobs;
            // Both logins go to World, the user's and the mailbox's; the filter again goes to the
            // log only.
            const int rc = self->m_world.ListEngineBoxJobs(self->m_index, user, userPassword, mailbox,
                                                           mailboxPassword, jobs);
            self->ReplyListing(id, op, rc, std::move(jobs));
        });
}

void Session::OnJobData(std::uint32_t id, wire::Op op, wire::Reader& r)
{
    auto self = shared_from_this();
    std::string mailbox, password;
    std::int32_t job = 0;
    wire::Pairs dest;
    std::uint64_t offset = 0;
    std::uint32_t capacity = 0;
    // A capacity above kMaxBlock is refused like an unreadable field, so a data reply stays within
    // one block.
    if (!(r.Str(mailbox) && r.Str(password) && r.I32(job) && r.Attrs(dest) && r.U64(offset) &&
          r.U32(capacity) && r.Done()) ||
        capacity > wire::kMaxBlock)
        return Bad(id, op);
    Run(id, op, "SCAN_getDataInMailbox",
        {mailbox, World::MaskSecret(password), std::to_string(job), Joined(dest), std::to_string(offset),
         std::to_string(capacity)},
        [=]
        {
            // Status and length, then the bytes straight from the rendering.
            Out frame;
            // World fills in which rendering to send and where the block starts in it; the bytes
            // themselves are not copied.
            const ReadResult rr =
                self->m_world.ReadJobData(self->m_index, mailbox, password, job, ToAttributes(dest), offset,
                                          capacity, frame.data, frame.dataStart);
            // This delay belongs to the read and comes on top of the one Run has already waited.
            if (rr.code != 0)
                return self->Later(rr.delayMs, [self, id, op, rc = rr.code] { self->Reply(id, op, rc); });
            // Cut to what the client asked for and then to what is there: with 300 offered, a
            // capacity of 200 and a start at 900 of 1000 bytes, 100 are sent.
            std::size_t length = std::min<std::size_t>(rr.length, capacity);
            // A start behind the end must be caught first, because the subtraction below is
            // unsigned and would wrap to a huge length.
            if (!frame.data || frame.dataStart > frame.data->size())
                length = 0;
            else
                length = std::min(length, frame.data->size() - frame.dataStart);
            frame.dataLength = length;
            char* base = frame.prefix.data();
            wire::Writer w;
            w.I32(code::Ok);
            w.U32(static_cast<std::uint32_t>(length));
            wire::Header hh;
            // The body is the status, the length and the bytes: 100 bytes of data make a body of
            // 108.
            hh.bodyLength = static_cast<std::uint32_t>(8 + length);
            hh.op = op;
            hh.kind = wire::Kind::Reply;
            hh.id = id;
            wire::EncodeHeader(hh, reinterpret_cast<unsigned char*>(base));
            // Status and length fill the 8 bytes that kDataPrefix adds to the header.
            std::copy(w.Data().begin(), w.Data().end(), base + wire::kHeaderSize);
            // The lambda is mutable so that the frame can be moved on into the queue and not
            // copied.
            self->Later(rr.delayMs,
                        [self, frame = std::move(frame)]() mutable { self->Queue(std::move(frame)); });
        });
}

void Session::OnJobDeleteOrExists(std::uint32_t id, wire::Op op, wire::Reader& r)
{
    auto self = shared_from_this();
    std::string mailbox, password;
    std::int32_t job = 0;
    if (!(r.Str(mailbox) && r.Str(password) && r.I32(job) && r.Done()))
        return Bad(id, op);
    // Both requests have the same fields; the op decides the call name, the World function and
    // whether the reply carries a byte.
    const bool exists = op == wire::Op::JobExists;
    Run(id, op, exists ? "SCAN_isJobInMailbox" : "SCAN_deleteJobInMailbox",
        {mailbox, World::MaskSecret(password), std::to_string(job)},
        [=]
        {
            // A deletion answers with its status alone.
            if (!exists)
                return self->Reply(id, op, self->m_world.DeleteJob(self->m_index, mailbox, password, job));
            bool present = false;
            const int rc = self->m_world.IsJobInMailbox(self->m_index, mailbox, password, job, present);
            wire::Writer w;
            w.U8(present ? 1 : 0);
            self->Reply(id, op, rc, w.Data());
        });
}

void Session::OnJobPages(std::uint32_t id, wire::Op op, wire::Reader& r)
{
    auto self = shared_from_this();
    std::int32_t job = 0;
    // The request names the job by its number alone, without mailbox or password.
    if (!(r.I32(job) && r.Done()))
        return Bad(id, op);
    Run(id, op, "SCAN_getNumPagesInJob", {std::to_string(job)},
        [=]
        {
            int pages = 0;
            const int rc = self->m_world.NumPages(self->m_index, job, pages);
            wire::Writer w;
            w.I32(pages);
            self->Reply(id, op, rc, w.Data());
        });
}

void Session::OnScannerAttributes(std::uint32_t id, wire::Op op, wire::Reader& r)
{
    auto self = shared_from_this();
    if (!r.Done())
        return Bad(id, op);
    Run(id, op, "SCAN_serverAttributes", {},
        [=]
        {
            wire::Writer w;
            // Takes no return code from World, so unless a fault refuses the call the status is
            // Ok.
            w.Attrs(ToPairs(self->m_world.ScannerAttributes(self->m_index)));
            self->Reply(id, op, code::Ok, w.Data());
        });
}

void Session::OnScanInitiate(std::uint32_t id, wire::Op op, wire::Reader& r)
{
    auto self = shared_from_this();
    wire::Pairs attrs;
    if (!(r.Attrs(attrs) && r.Done()))
        return Bad(id, op);
    Run(id, op, "SCAN_initiateScan", {Joined(attrs)},
        [=]
        {
            int scanId = 0;
            // The connection goes along, so World knows which link started the scan and not only
            // which server.
            const int rc =
                self->m_world.InitiateScan(self->m_index, self->m_connection, ToAttributes(attrs), scanId);
            wire::Writer w;
            w.I32(scanId);
            self->Reply(id, op, rc, w.Data());
        });
}

void Session::OnScanFinishOrCancel(std::uint32_t id, wire::Op op, wire::Reader& r)
{
    auto self = shared_from_this();
    std::int32_t scan = 0;
    if (!(r.I32(scan) && r.Done()))
        return Bad(id, op);
    // Finishing and cancelling read the same field, so one handler serves both and the op tells
    // them apart.
    const bool finish = op == wire::Op::ScanFinish;
    Run(id, op, finish ? "SCAN_finish" : "SCAN_cancelScan", {std::to_string(scan)},
        [=]
        {
            self->Reply(id, op,
                        finish ? self->m_world.FinishScan(self->m_index, scan)
                               : self->m_world.CancelScan(self->m_index, scan));
        });
}

void Session::OnSubscribe(std::uint32_t id, wire::Op op, wire::Reader& r)
{
    auto self = shared_from_this();
    std::uint32_t kind = 0;
    std::uint8_t on = 0;
    // The upper bound also protects the index into the names below.
    if (!(r.U32(kind) && r.U8(on) && r.Done()) || kind > 2)
        return Bad(id, op);
    // In the order of kind: 0 is scan events, 1 alerts and 2 server events. The choice of the
    // Subscription below has to follow the same order.
    static const char* const names[] = {"SCAN_getEventsEx", "SCAN_getAlertEvents", "SERVER_getEventsEx"};
    const Subscription s = kind == 0   ? Subscription::ScanEvents
                           : kind == 1 ? Subscription::Alerts
                                       : Subscription::ServerEvents;
    if (!on)
    {
        // Ending a subscription is bookkeeping, not a call to refuse.
        m_world.Subscribe(m_connection, s, false);
        // Still answered, because the client waits for a reply to each request, but without delays
        // or faults.
        return Reply(id, op, code::Ok);
    }
    Run(id, op, names[kind], {},
        [=]
        {
            // Events may come from here on, yet they are posted to the strand and so queue up
            // behind this reply.
            self->m_world.Subscribe(self->m_connection, s, true);
            self->Reply(id, op, code::Ok);
        });
}

void Session::OnFeatures(std::uint32_t id, wire::Op op, wire::Reader& r)
{
    auto self = shared_from_this();
    if (!r.Done())
        return Bad(id, op);
    Run(id, op, "FEAT_getFeatureList", {},
        [=]
        {
            wire::Writer w;
            // Like the scanner attributes, the list is converted to wire pairs for each request,
            // so a change in World shows at the next call.
            w.Attrs(ToPairs(self->m_world.Features(self->m_index)));
            self->Reply(id, op, code::Ok, w.Data());
        });
}

void Session::OnAuthId(std::uint32_t id, wire::Op op, wire::Reader& r)
{
    auto self = shared_from_this();
    std::string user, domain;
    std::int32_t type = 0;
    if (!(r.Str(user) && r.Str(domain) && r.I32(type) && r.Done()))
        return Bad(id, op);
    Run(id, op, "AUTH_getAuthIDEx", {user, domain, std::to_string(type)},
        [=]
        {
            std::string authId;
            const int rc = self->m_world.AuthId(self->m_index, user, domain, authId);
            wire::Writer w;
            w.Str(authId);
            // The type is sent back as it came; World looks the id up by user and domain.
            w.I32(type);
            self->Reply(id, op, rc, w.Data());
        });
}

void Session::OnDictRead(std::uint32_t id, wire::Op op, wire::Reader& r)
{
    auto self = shared_from_this();
    std::string dictionary, key;
    if (!(r.Str(dictionary) && r.Str(key) && r.Done()))
        return Bad(id, op);
    Run(id, op, "ZLCM_dictRead", {dictionary, key},
        [=]
        {
            std::string value;
            // OnServerInfo reads its version through the same function, so both requests draw on
            // the same entries.
            const int rc = self->m_world.DictRead(self->m_index, dictionary, key, value);
            wire::Writer w;
            w.Str(value);
            self->Reply(id, op, rc, w.Data());
        });
}

} // namespace

// Held by shared_ptr, so a pending accept or a posted close can finish after the ApiServer is
// gone.
struct ApiServer::Impl : std::enable_shared_from_this<ApiServer::Impl>
{
    // The acceptor is built on the strand, which is declared before it. Its handlers therefore run
    // there, one after another.
    Impl(asio::io_context& io, World& world, std::size_t serverIndex, std::string address,
         unsigned short port)
        : core(std::make_shared<ServerCore>(io, world, serverIndex)), address(std::move(address)), port(port),
          strand(asio::make_strand(io)), acceptor(strand)
    {
    }

    void Accept();

    std::shared_ptr<ServerCore> core;
    std::string address;
    unsigned short port;
    asio::strand<asio::io_context::executor_type> strand;
    tcp::acceptor acceptor;
};

// Waits for one link at a time and calls itself again from the handler, which keeps the listener
// going.
void ApiServer::Impl::Accept()
{
    // The new socket gets a strand of its own, so sessions do not hold each other up.
    acceptor.async_accept(asio::make_strand(core->io),
                          [self = shared_from_this()](boost::system::error_code ec, tcp::socket socket)
                          {
                              {
                                  std::lock_guard<std::mutex> lock(self->core->mutex);
                                  // Returning without another Accept ends the chain. This is how
                                  // it stops after the acceptor has been closed.
                                  if (self->core->stopped || !self->acceptor.is_open())
                                      return;
                              }
                              // A failed accept costs that one link only; the server goes on
                              // listening.
                              if (!ec)
                              {
                                  boost::system::error_code ignored;
                                  socket.set_option(tcp::no_delay(true), ignored);
                                  auto session = std::make_shared<Session>(std::move(socket), self->core);
                                  {
                                      std::lock_guard<std::mutex> lock(self->core->mutex);
                                      // Entered before Start, since a session that closed at once
                                      // would otherwise be erased first and inserted afterwards.
                                      self->core->sessions.insert(session);
                                  }
                                  session->Start();
                              }
                              self->Accept();
                          });
}

ApiServer::ApiServer(asio::io_context& io, World& world, std::size_t serverIndex, const std::string& address,
                     unsigned short port)
    : m_impl(std::make_shared<Impl>(io, world, serverIndex, address, port))
{
}

ApiServer::~ApiServer()
{
    // Does nothing if Stop has been called before.
    Stop();
}

bool ApiServer::Start(std::string& error)
{
    boost::system::error_code ec;
    const auto ip = asio::ip::make_address_v4(m_impl->address, ec);
    if (ec || (ip.to_uint() >> 24) != 127)
    {
        error = "not a loopback address: " + m_impl->address;
        return false;
    }
    const tcp::endpoint endpoint(ip, m_impl->port);
    auto& acceptor = m_impl->acceptor;
    // Each step returns its error code, which counts as true on failure, so the chain stops at the
    // first step that fails and ec tells why.
    if (acceptor.open(endpoint.protocol(), ec) ||
        acceptor.set_option(tcp::acceptor::reuse_address(true), ec) || acceptor.bind(endpoint, ec) ||
        acceptor.listen(asio::socket_base::max_listen_connections, ec))
    {
        // Put together before close, which overwrites ec.
        error =
            "cannot listen on " + m_impl->address + ":" + std::to_string(m_impl->port) + ": " + ec.message();
        acceptor.close(ec);
        return false;
    }
    // The socket is listening already, so clients may connect as soon as Start returns; they wait
    // in the backlog until the accept runs.
    asio::dispatch(m_impl->strand, [impl = m_impl] { impl->Accept(); });
    return true;
}

void ApiServer::Stop()
{
    std::set<std::shared_ptr<Session>> sessions;
    {
        std::lock_guard<std::mutex> lock(m_impl->core->mutex);
        if (m_impl->core->stopped)
            return;
        m_impl->core->stopped = true;
        // Taken out under the lock and closed outside it, because a closing session takes the same
        // mutex to remove itself.
        sessions.swap(m_impl->core->sessions);
    }
    // The acceptor is used on its strand once accepting has begun, so it is closed there too. That
    // ends the pending accept, whose handler finds stopped set.
    asio::dispatch(m_impl->strand,
                   [impl = m_impl]
                   {
                       boost::system::error_code ec;
                       impl->acceptor.close(ec);
                   });
    // Close only posts. Stop returns before the links are down, and they go down as the io_context
    // runs on.
    for (auto& s : sessions)
        s->Close();
}

} // namespace torvosim
