/*
 * Multiplexes requests, replies and server pushes over one TCP socket. Callers write their own
 * request frames and sleep in Await, while a reader thread takes in replies, matches them by id in
 * m_pending and wakes the waiter. Pushes become work items that a second thread runs, so user
 * callbacks do not hold up the reader; an optional monitor thread pings and declares a silent link
 * lost. m_mutex guards the pending table, tickets and read-ahead state, with separate mutexes for
 * writing, the work queue and the monitor. The threads own the object through shared pointers, so
 * Close has to end them before it can be destroyed.
 */
#include "connection.h"

#include "memory.h"
#include "settings.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstring>

namespace velkora
{

namespace
{

// Uses the steady clock, so a change of the system time cannot make a link look silent or freshly
// heard.
std::int64_t NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Connects with a time limit, so that a dead address cannot hang the caller.
int ConnectWithTimeout(int fd, const sockaddr_in& sa, std::chrono::milliseconds timeout)
{
    const int flags = fcntl(fd, F_GETFL, 0);
    // Non-blocking mode makes connect return at once with EINPROGRESS, which leaves the waiting to
    // poll and its limit.
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    if (rc != 0 && errno == EINPROGRESS)
    {
        pollfd p{fd, POLLOUT, 0};
        rc = poll(&p, 1, static_cast<int>(timeout.count()));
        if (rc == 1)
        {
            // A refused connection also makes the socket ready, so poll returning 1 does not yet
            // mean success; SO_ERROR holds the real outcome. A poll result of 0, the time-out,
            // takes the other branch and fails.
            int err = 0;
            socklen_t len = sizeof err;
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
            rc = err == 0 ? 0 : -1;
        }
        else
        {
            rc = -1;
        }
    }
    // The old mode has to come back on success: ReadExact and WriteFrame count EAGAIN as a broken
    // link, so they need a blocking socket.
    fcntl(fd, F_SETFL, flags);
    return rc;
}

} // namespace

// Takes the address and port in host byte order. On failure out is left as it was and the socket
// is closed; on success both service threads are already running when out is set.
int Connection::Open(std::uint32_t address, unsigned short port, std::shared_ptr<Connection>& out)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return VELKORA_E_CONNECT;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(address);
    if (ConnectWithTimeout(fd, sa, ConnectTimeout()) != 0)
    {
        ::close(fd);
        return VELKORA_E_CONNECT;
    }
    // Sends small requests at once instead of holding them back to be merged. The result is not
    // checked because a refusal costs only latency.
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

    std::shared_ptr<Connection> c(new Connection());
    // The socket and the time of last contact must be in place before the threads start, since the
    // reader uses them straight away.
    c->m_fd = fd;
    c->m_lastHeard = NowMs();
    if (auto t = RequestTimeoutOverride())
        c->m_timeoutMs = t->count();
    // Each thread keeps a reference to the connection, so the object outlives its loops even if
    // the caller lets go of its own pointer.
    auto self = c;
    c->m_reader = std::thread([self] { self->ReaderLoop(); });
    c->m_callbacks = std::thread([self] { self->CallbackLoop(); });
    out = std::move(c);
    return VELKORA_OK;
}

Connection::~Connection()
{
    // The descriptor is closed only here, after the threads have given up their references.
    // Elsewhere the socket is just shut down, so its number cannot be reused by another file while
    // a thread is still reading.
    if (m_fd >= 0)
        ::close(m_fd);
}

std::chrono::milliseconds Connection::Timeout() const
{
    // The override is looked up on every call and wins over a value given to SetTimeout, which
    // counts only while no override is set.
    if (auto t = RequestTimeoutOverride())
        return *t;
    return std::chrono::milliseconds(m_timeoutMs.load());
}

void Connection::SetTimeout(std::chrono::milliseconds timeout)
{
    m_timeoutMs = timeout.count();
}

// Sends header and body as one unbroken frame and returns false once the socket fails. Callers
// must not hold m_mutex, because a full socket buffer can block here and the reader needs that
// mutex to deliver replies.
bool Connection::WriteFrame(wire::Op op, std::uint32_t id, const std::string& body)
{
    wire::Header h;
    h.bodyLength = static_cast<std::uint32_t>(body.size());
    h.op = op;
    h.kind = wire::Kind::Request;
    h.id = id;
    unsigned char head[wire::kHeaderSize];
    wire::EncodeHeader(h, head);

    // Held until the whole frame is out; otherwise a partial send could let another thread's bytes
    // land in the middle of this frame.
    std::lock_guard<std::mutex> lock(m_writeMutex);
    iovec iov[2] = {{head, sizeof head}, {const_cast<char*>(body.data()), body.size()}};
    std::size_t total = sizeof head + body.size();
    std::size_t sent = 0;
    while (sent < total)
    {
        // Skip what was already written in either part.
        iovec part[2];
        int n = 0;
        // Rebuilds the parts after a short send. Were the header 16 bytes and the body 100, a
        // first send of 40 would use up the header, leave skip at 24 and continue at body byte 24
        // with 76 bytes to go. An empty body is passed over in the same way.
        std::size_t skip = sent;
        for (auto& v : iov)
        {
            if (skip >= v.iov_len)
            {
                skip -= v.iov_len;
                continue;
            }
            part[n].iov_base = static_cast<char*>(v.iov_base) + skip;
            part[n].iov_len = v.iov_len - skip;
            skip = 0;
            ++n;
        }
        msghdr msg{};
        msg.msg_iov = part;
        msg.msg_iovlen = static_cast<std::size_t>(n);
        // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE, which would
        // by default end the process.
        const ssize_t r = ::sendmsg(m_fd, &msg, MSG_NOSIGNAL);
        if (r < 0)
        {
            if (errno == EINTR)
                continue;
            return false;
        }
        sent += static_cast<std::size_t>(r);
    }
    return true;
}

bool Connection::ReadExact(void* data, std::size_t size)
{
    auto* p = static_cast<char*>(data);
    while (size > 0)
    {
        const ssize_t r = ::recv(m_fd, p, size, 0);
        if (r < 0 && errno == EINTR)
            continue;
        // Zero means that the peer closed the stream, so a frame cut off halfway counts as failure
        // just like a socket error.
        if (r <= 0)
            return false;
        p += r;
        size -= static_cast<std::size_t>(r);
        // Updated for every chunk, not once per frame, so a slow but moving transfer does not look
        // silent to the monitor.
        m_lastHeard = NowMs();
    }
    return true;
}

// Receives length bytes into sink and may change buffers on the way when CallData claims a
// read-ahead that is already arriving. With 300 of 1000 bytes in, it copies those 300 to the
// caller's buffer and receives the other 700 from offset 300 there. On return sink names the
// buffer that holds the data.
bool Connection::ReadBlock(Pending& pending, unsigned char*& sink, std::uint32_t length)
{
    std::uint32_t got = 0;
    for (;;)
    {
        // True only while the bytes go to the connection's own buffer. After the switch, or when
        // the caller's buffer was the target from the start, redirect is not looked at again.
        if (sink == pending.own.get() && sink)
        {
            // Set once, by the caller that took the block: its buffer holds
            // at least the block's capacity.
            if (unsigned char* caller = pending.redirect.load(std::memory_order_acquire))
            {
                if (got > 0)
                    std::memcpy(caller, sink, got);
                sink = caller;
            }
        }
        // Tested before recv, because a block of length 0 would otherwise ask for 0 bytes and take
        // the result 0 for a closed stream.
        if (got == length)
            return true;
        const ssize_t r = ::recv(m_fd, sink + got, length - got, 0);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        got += static_cast<std::uint32_t>(r);
        m_lastHeard = NowMs();
    }
}

// Reads and discards an unwanted payload so that the next header is found where it starts. For
// 10000 bytes it reads 4096, 4096 and 1808.
bool Connection::SkipExact(std::size_t size)
{
    char buf[4096];
    while (size > 0)
    {
        const std::size_t n = size < sizeof buf ? size : sizeof buf;
        if (!ReadExact(buf, n))
            return false;
        size -= n;
    }
    return true;
}

// Registers the request and sends it without waiting. On success the entry stays in m_pending
// until Await, the reader or DropReadAheadLocked removes it; on failure it is gone again.
int Connection::Issue(wire::Op op, const std::string& body, const std::shared_ptr<Pending>& pending,
                      std::uint32_t& id)
{
    if (m_lost)
        return VELKORA_E_LINK_LOST;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        id = m_nextId++;
        // An id of 0 is passed over when the counter wraps round.
        if (id == 0)
            id = m_nextId++;
        pending->op = op;
        // Registered before the frame is written, since the reply can arrive before WriteFrame
        // returns and the reader discards replies whose id it does not find.
        m_pending[id] = pending;
    }
    if (!WriteFrame(op, id, body))
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_pending.erase(id);
        return VELKORA_E_LINK_LOST;
    }
    return VELKORA_OK;
}

// Waits for the reply and removes the entry from m_pending on every way out. A reply that is
// already complete wins over a lost link, so its status is still returned.
int Connection::Await(std::uint32_t id, const std::shared_ptr<Pending>& pending,
                      std::chrono::milliseconds limit)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    auto deadline = std::chrono::steady_clock::now() + limit;
    bool answered = false;
    for (;;)
    {
        // Every piece of a long listing that arrives restarts the time-out.
        const std::uint32_t seen = pending->pieces;
        answered = m_replyCv.wait_until(lock, deadline,
                                        [&] { return pending->done || m_lost || pending->pieces != seen; });
        if (!answered || pending->done || m_lost)
            break;
        // With a limit of 5 s and pieces arriving at 4 s and 8 s, the deadline moves from 5 to 9
        // and then to 13 s. The limit thus bounds the gap between pieces, not the whole listing.
        deadline = std::chrono::steady_clock::now() + limit;
    }
    if (!answered || !pending->done)
    {
        if (pending->writing)
        {
            // Half a reply is in the stream: the link is of no further use, and
            // the reader must let go of the caller's buffer before we return.
            ::shutdown(m_fd, SHUT_RDWR);
            // Needs no limit: the shutdown makes the reader's recv fail, and the reader then
            // clears writing under this mutex. Returning earlier would let it write into a buffer
            // the caller may have freed.
            m_replyCv.wait(lock, [&] { return !pending->writing; });
        }
        m_pending.erase(id);
        // The reader may have finished the block in the meantime, in which case its own result
        // counts instead of the time-out.
        if (pending->done)
            return pending->status;
        return m_lost ? VELKORA_E_LINK_LOST : VELKORA_E_TIMEOUT;
    }
    m_pending.erase(id);
    return pending->status;
}

int Connection::Exchange(wire::Op op, const std::string& body, const std::shared_ptr<Pending>& pending,
                         std::chrono::milliseconds limit)
{
    std::uint32_t id = 0;
    const int rc = Issue(op, body, pending, id);
    if (rc != 0)
        return rc;
    return Await(id, pending, limit);
}

int Connection::Exchange(wire::Op op, const std::string& body, const std::shared_ptr<Pending>& pending)
{
    return Exchange(op, body, pending, Timeout());
}

int Connection::Call(wire::Op op, const std::string& body, std::string* reply)
{
    auto pending = std::make_shared<Pending>();
    const int rc = Exchange(op, body, pending);
    if (rc != 0)
        return rc;
    if (reply)
        *reply = std::move(pending->body);
    return VELKORA_OK;
}

int Connection::CallWithin(std::chrono::milliseconds limit, wire::Op op, const std::string& body)
{
    // The shorter of the caller's limit and the request time-out.
    if (limit > Timeout())
        limit = Timeout();
    // A zero or negative limit becomes 1 ms, so the request is still sent and briefly waited for.
    if (limit < std::chrono::milliseconds(1))
        limit = std::chrono::milliseconds(1);
    return Exchange(op, body, std::make_shared<Pending>(), limit);
}

int Connection::CallList(wire::Op op, const std::string& body, std::vector<wire::JobEntryMsg>& entries)
{
    auto pending = std::make_shared<Pending>();
    pending->listing = true;
    const int rc = Exchange(op, body, pending);
    if (rc != 0)
        return rc;
    entries = std::move(pending->entries);
    return VELKORA_OK;
}

// Fetches one block into buffer and keeps a read-ahead going for callers that read in order. After
// a full block A with next B, B is expected; the call for B is then seen as sequential and
// requests C ahead, and the call for C picks that request up. body and next are compared as whole
// request bodies, so any difference ends the run.
int Connection::CallData(const std::string& body, const std::string& next, unsigned char* buffer,
                         std::uint32_t capacity, std::uint32_t& length)
{
    length = 0;
    std::shared_ptr<Pending> pending;
    std::uint32_t id = 0;
    bool sequential = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_readAhead.pending && m_readAhead.body == body)
        {
            pending = std::move(m_readAhead.pending);
            id = m_readAhead.id;
            m_readAhead = ReadAhead();
            // Not begun yet: its bytes can still go straight to the caller;
            // arriving: the rest goes there, and what came so far is moved.
            if (!pending->writing && !pending->done)
                pending->sink = buffer;
            else if (pending->writing)
                pending->redirect.store(buffer, std::memory_order_release);
            sequential = true;
        }
        else
        {
            // The caller has gone elsewhere, so the block read ahead is given up before the new
            // request is sent.
            DropReadAheadLocked();
            sequential = !m_expectedNext.empty() && m_expectedNext == body;
        }
        m_expectedNext.clear();
    }
    if (!pending)
    {
        pending = std::make_shared<Pending>();
        pending->sink = buffer;
        pending->sinkCapacity = capacity;
        const int rc = Issue(wire::Op::JobData, body, pending, id);
        if (rc != 0)
            return rc;
    }
    // Issued before waiting for the current block, so the next request is already on its way while
    // this block is still arriving.
    if (sequential && !next.empty())
        IssueReadAhead(next, capacity);

    const int rc = Await(id, pending, Timeout());
    if (rc != 0)
        return rc;
    length = pending->sinkLength;
    // Covers a block that was complete before it was claimed, and one whose redirect came too late
    // for ReadBlock to see.
    if (pending->sink != buffer && length > 0)
        std::memcpy(buffer, pending->sink, length);
    std::lock_guard<std::mutex> lock(m_mutex);
    // Keeps the read-ahead buffer for the next IssueReadAhead, which saves an allocation per
    // block. It is there even when the bytes went straight to the caller.
    if (pending->own)
    {
        m_spare = std::move(pending->own);
        m_spareCapacity = pending->sinkCapacity;
    }
    // Only a full block suggests that more follows. With a capacity of 4096, a block of 1000 bytes
    // leaves m_expectedNext empty and the next call starts without read-ahead.
    if (length == capacity && !next.empty())
        m_expectedNext = next;
    return VELKORA_OK;
}

void Connection::IssueReadAhead(const std::string& body, std::uint32_t capacity)
{
    auto pending = std::make_shared<Pending>();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // A spare buffer that is too small stays where it is, and a new one is allocated for this
        // request.
        if (m_spare && m_spareCapacity >= capacity)
            pending->own = std::move(m_spare);
    }
    if (!pending->own)
        pending->own.reset(new unsigned char[capacity]);
    pending->sink = pending->own.get();
    pending->sinkCapacity = capacity;
    std::uint32_t id = 0;
    // A failed read-ahead is not reported, as nobody has asked for that block yet; a later call
    // for it sends its own request.
    if (Issue(wire::Op::JobData, body, pending, id) != 0)
        return;
    std::lock_guard<std::mutex> lock(m_mutex);
    // Another thread may have stored a read-ahead since the mutex was released, and overwriting it
    // would leave its entry in m_pending.
    DropReadAheadLocked();
    m_readAhead.body = body;
    m_readAhead.id = id;
    m_readAhead.pending = std::move(pending);
}

// Gives up the stored read-ahead; m_mutex must be held. A finished one is erased here. An
// unfinished one is marked so that the reader still takes its bytes into the request's own buffer
// and then erases it through Forget.
void Connection::DropReadAheadLocked()
{
    if (!m_readAhead.pending)
        return;
    if (m_readAhead.pending->done)
        m_pending.erase(m_readAhead.id);
    else
        m_readAhead.pending->abandoned = true;
    m_readAhead = ReadAhead();
}

// Called with m_mutex held once a reply is complete. An abandoned request has no Await to remove
// it, while the others are left for their waiter.
void Connection::Forget(std::uint32_t id, const std::shared_ptr<Pending>& pending)
{
    if (pending->abandoned)
        m_pending.erase(id);
}

// Sends without registering the request, so a reply to it is read and dropped. The id still comes
// from the common counter, which keeps such a reply from matching a waiting request.
void Connection::Send(wire::Op op, const std::string& body)
{
    if (m_lost)
        return;
    std::uint32_t id;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        id = m_nextId++;
        if (id == 0)
            id = m_nextId++;
    }
    WriteFrame(op, id, body);
}

// The one place that reads the socket. Each frame must be consumed to its last byte even when its
// content is useless, or the next header would be read from the middle of a body. Leaving the loop
// for any reason ends in MarkLost.
void Connection::ReaderLoop()
{
    for (;;)
    {
        unsigned char head[wire::kHeaderSize];
        if (!ReadExact(head, sizeof head))
            break;
        wire::Header h;
        if (wire::DecodeHeader(head, h) != wire::HeaderError::None)
            break; // stream is garbage

        if (h.kind == wire::Kind::Reply)
        {
            std::shared_ptr<Pending> pending;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                auto it = m_pending.find(h.id);
                // A finished read-ahead stays in the table until it is claimed, so a second reply
                // with its id must not touch it.
                if (it != m_pending.end() && !it->second->done)
                    pending = it->second;
                // From here on Await will not return before the block is finished, and CallData
                // uses redirect instead of changing sink.
                if (pending && pending->sink && h.op == pending->op)
                    pending->writing = true;
            }
            if (pending && pending->writing)
            {
                // Job data: status, length, bytes straight into the caller's buffer.
                unsigned char* sink = pending->sink;
                bool ok = true;
                // Stands as the result for each malformed case below that skips its bytes: the
                // request fails but the link stays usable.
                int status = VELKORA_E_PROTOCOL;
                std::uint32_t length = 0;
                unsigned char prefix[8];
                if (h.bodyLength < 4)
                {
                    ok = SkipExact(h.bodyLength);
                }
                else if (!ReadExact(prefix, 4))
                {
                    ok = false;
                }
                else
                {
                    wire::Reader r(prefix, 4);
                    std::int32_t s = 0;
                    r.I32(s);
                    if (s != 0)
                    {
                        status = s;
                        ok = SkipExact(h.bodyLength - 4);
                    }
                    else if (h.bodyLength < 8)
                    {
                        ok = SkipExact(h.bodyLength - 4);
                    }
                    else if (!ReadExact(prefix + 4, 4))
                    {
                        ok = false;
                    }
                    else
                    {
                        wire::Reader lr(prefix + 4, 4);
                        lr.U32(length);
                        // The stated length must fill the rest of the body exactly and fit the
                        // buffer. A body of 1032 bytes has to announce 1024, after 4 bytes of
                        // status and 4 of length.
                        if (length != h.bodyLength - 8 || length > pending->sinkCapacity)
                        {
                            ok = SkipExact(h.bodyLength - 8);
                            length = 0;
                        }
                        else
                        {
                            ok = ReadBlock(*pending, sink, length);
                            status = VELKORA_OK;
                        }
                    }
                }
                {
                    // Published together under the mutex, so a waiter that sees done also sees the
                    // final sink, status and length.
                    std::lock_guard<std::mutex> lock(m_mutex);
                    pending->sink = sink;
                    pending->writing = false;
                    pending->done = true;
                    pending->status = ok ? status : VELKORA_E_LINK_LOST;
                    pending->sinkLength = ok && status == 0 ? length : 0;
                    Forget(h.id, pending);
                }
                m_replyCv.notify_all();
                if (!ok)
                    break;
                continue;
            }
            std::string body(h.bodyLength, '\0');
            // Read before looking at pending, so that replies nobody waits for also leave the
            // stream in step.
            if (!ReadExact(body.data(), body.size()))
                break;
            if (!pending)
                continue; // nobody waits any more (timed out or sent blind)
            if (pending->listing && h.op == pending->op)
            {
                TakeListingPiece(pending, body);
                continue;
            }
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                wire::Reader r(body);
                std::int32_t status;
                if (!r.I32(status) || h.op != pending->op || (pending->sink && status == 0))
                {
                    // No status, an answer to another operation, or data
                    // that did not come as data: not a reply we can use.
                    pending->status = VELKORA_E_PROTOCOL;
                }
                else
                {
                    pending->status = status;
                    pending->body = body.substr(4);
                }
                pending->done = true;
                Forget(h.id, pending);
            }
            m_replyCv.notify_all();
        }
        else if (h.kind == wire::Kind::Push)
        {
            std::string body(h.bodyLength, '\0');
            if (!ReadExact(body.data(), body.size()))
                break;
            HandlePush(h, body);
        }
        else
        {
            break; // a server never sends requests
        }
    }
    MarkLost();
}

// Handles one piece of a listing, each of which starts with its own status. While more follow,
// only pieces is raised, which makes Await extend its deadline; the last piece or any error
// completes the request.
void Connection::TakeListingPiece(const std::shared_ptr<Pending>& pending, const std::string& body)
{
    // Only this thread fills the entries until the listing is done, so the
    // pieces are read outside the lock.
    wire::Reader r(body);
    std::int32_t status = 0;
    bool more = false;
    int result = VELKORA_OK;
    // Counts the total over the pieces, so kMaxListing bounds the listing as a whole and not just
    // a single frame.
    pending->listedBytes += body.size();
    if (!r.I32(status))
        result = VELKORA_E_PROTOCOL;
    else if (status != 0)
        result = status;
    else if (pending->listedBytes > wire::kMaxListing || !wire::GetJobListPiece(r, pending->entries, more))
        result = VELKORA_E_PROTOCOL;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (result == VELKORA_OK && more)
        {
            ++pending->pieces;
        }
        else
        {
            // Swapping with an empty vector also frees the memory, so a failed listing leaves no
            // partial entries behind.
            if (result != VELKORA_OK)
                std::vector<wire::JobEntryMsg>().swap(pending->entries);
            pending->status = result;
            pending->done = true;
        }
    }
    m_replyCv.notify_all();
}

// Turns a push into one work item for each ticket of the matching kind that has a callback. It
// runs on the reader thread and only decodes and queues, so a slow callback does not delay
// replies.
void Connection::HandlePush(const wire::Header& header, const std::string& body)
{
    std::vector<std::shared_ptr<Ticket>> tickets;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        tickets = m_tickets;
    }
    const VelkoraConnection handle = m_handle;
    switch (header.op)
    {
    case wire::Op::ScanEvent:
    {
        // Decoded once and shared by the work items, which also keep their ticket alive if it is
        // removed before they run.
        auto msg = std::make_shared<wire::ScanEventMsg>();
        if (!wire::DecodeScanEvent(body, *msg))
            return; // a bad push is dropped
        for (auto& t : tickets)
        {
            if (t->Kind() != TicketKind::ScanEvents || !t->scanCallback)
                continue;
            Post(
                [t, msg, handle]
                {
                    VelkoraScanEventEx ev{};
                    ev.type = msg->type;
                    ev.scanId = msg->scanId;
                    ev.connection = handle;
                    VelkoraAttributes attrs{};
                    // If the attributes cannot be filled in, the event is still delivered with a
                    // null attributes pointer. The storage is released right after the callback,
                    // so the callee must copy what it wants to keep.
                    if (!msg->attributes.empty() && FillAttributes(msg->attributes, attrs))
                        ev.attributes = &attrs;
                    t->Invoke([&] { t->scanCallback(&ev); });
                    ClearAttributes(attrs);
                });
        }
        break;
    }
    case wire::Op::Alert:
    {
        auto msg = std::make_shared<wire::AlertMsg>();
        if (!wire::DecodeAlert(body, *msg))
            return;
        for (auto& t : tickets)
        {
            if (t->Kind() != TicketKind::Alerts || !t->alertCallback)
                continue;
            Post(
                [t, msg, handle]
                {
                    VelkoraScanAlert alert{};
                    alert.severity = msg->severity;
                    alert.type = msg->type;
                    // Made afresh for each ticket, so a callee that changes the text does not
                    // affect the others. It lasts only for the call, and length leaves out the
                    // final zero.
                    std::string text = msg->text; // zero-terminated copy for the callee
                    alert.text = text.data();
                    alert.length = static_cast<std::int32_t>(text.size());
                    alert.code = msg->code;
                    alert.connection = handle;
                    t->Invoke([&] { t->alertCallback(&alert); });
                });
        }
        break;
    }
    case wire::Op::ServerEvent:
    {
        auto msg = std::make_shared<wire::ServerEventMsg>();
        if (!wire::DecodeServerEvent(body, *msg))
            return;
        for (auto& t : tickets)
        {
            if (t->Kind() != TicketKind::ServerEvents || !t->serverCallback)
                continue;
            Post(
                [t, msg, handle]
                {
                    VelkoraServerEvent ev{};
                    ev.type = msg->type;
                    ev.connection = handle;
                    VelkoraAttributes attrs{};
                    if (!msg->attributes.empty() && FillAttributes(msg->attributes, attrs))
                        ev.attributes = &attrs;
                    t->Invoke([&] { t->serverCallback(&ev, t->serverContext); });
                    ClearAttributes(attrs);
                });
        }
        break;
    }
    default:
        break; // unknown pushes are ignored
    }
}

// Ends the link and can be called from any thread; only the first call has an effect. The shutdown
// wakes a reader blocked in recv, and m_stopMonitor ends the monitor or keeps it from starting.
void Connection::MarkLost()
{
    if (m_lost.exchange(true))
        return;
    ::shutdown(m_fd, SHUT_RDWR);
    m_replyCv.notify_all();
    {
        std::lock_guard<std::mutex> lock(m_monitorMutex);
        m_stopMonitor = true;
    }
    m_monitorCv.notify_all();
    if (m_closing)
        return; // an orderly disconnect is not a lost link
    std::vector<std::shared_ptr<Ticket>> tickets;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        tickets = m_tickets;
    }
    for (auto& t : tickets)
    {
        // The ticket is marked ended at once, on the thread that noticed the loss, while Fire goes
        // through the queue and so runs after the events posted before it.
        t->SetEnded();
        Post([t] { t->Fire(); });
    }
}

void Connection::AddTicket(const std::shared_ptr<Ticket>& ticket)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_tickets.push_back(ticket);
    }
    // Checked after the ticket is in the list. MarkLost sets m_lost before it copies the list, so
    // a ticket that misses the copy finds the flag set here.
    if (m_lost && !m_closing)
        ticket->SetEnded();
}

void Connection::RemoveTicket(const std::shared_ptr<Ticket>& ticket)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto it = m_tickets.begin(); it != m_tickets.end(); ++it)
    {
        if (*it == ticket)
        {
            m_tickets.erase(it);
            break;
        }
    }
}

void Connection::Post(std::function<void()> work)
{
    {
        std::lock_guard<std::mutex> lock(m_queueMutex);
        // Work posted after the stop is dropped, since no thread would run it.
        if (m_stopCallbacks)
            return;
        m_queue.push_back(std::move(work));
    }
    m_queueCv.notify_one();
}

void Connection::CallbackLoop()
{
    for (;;)
    {
        std::function<void()> work;
        {
            std::unique_lock<std::mutex> lock(m_queueMutex);
            m_queueCv.wait(lock, [this] { return m_stopCallbacks || !m_queue.empty(); });
            // Stop comes before the queue, so items still waiting are discarded rather than run
            // during a disconnect.
            if (m_stopCallbacks)
                return;
            work = std::move(m_queue.front());
            m_queue.pop_front();
        }
        // Run without the queue mutex, so a callback can itself cause a Post or a Close without
        // deadlock.
        work();
    }
}

// Starts the monitor, or gives a running one new settings, which take effect after its current
// wait. Silence from before the call is not counted. Once the link is lost or closed, no thread is
// started.
void Connection::StartMonitor(std::chrono::milliseconds interval, std::chrono::milliseconds limit)
{
    std::lock_guard<std::mutex> lock(m_monitorMutex);
    m_monitorInterval = interval;
    m_monitorLimit = limit;
    m_lastHeard = NowMs();
    if (m_monitor.joinable() || m_stopMonitor)
        return;
    auto self = shared_from_this();
    m_monitor = std::thread([self] { self->MonitorLoop(); });
}

// Checks for silence once per interval, so a loss is noticed at the first check beyond the limit.
// With an interval of 10 s and a limit of 25 s, a link last heard at 0 passes at 10 and 20 s and
// is given up at about 30 s.
void Connection::MonitorLoop()
{
    std::unique_lock<std::mutex> lock(m_monitorMutex);
    for (;;)
    {
        const auto interval = m_monitorInterval;
        m_monitorCv.wait_for(lock, interval, [this] { return m_stopMonitor; });
        if (m_stopMonitor)
            return;
        const std::int64_t silentFor = NowMs() - m_lastHeard.load();
        if (silentFor > m_monitorLimit.count())
        {
            // MarkLost takes this mutex itself and would deadlock if it were still held.
            lock.unlock();
            MarkLost();
            return;
        }
        // Released while sending, because a blocked write would otherwise hold up StartMonitor and
        // MarkLost.
        lock.unlock();
        Send(wire::Op::Ping, std::string());
        lock.lock();
    }
}

// Ends the link, stops the threads and waits for them, so on return no callback is running unless
// Close was called from one. The callback thread leaves its loop only through m_stopCallbacks, so
// a lost link alone does not release the connection.
void Connection::Close()
{
    // Must be set before MarkLost, which would otherwise end and fire the tickets as if the link
    // had failed.
    m_closing = true;
    MarkLost();
    {
        std::lock_guard<std::mutex> lock(m_queueMutex);
        m_stopCallbacks = true;
    }
    m_queueCv.notify_all();
    const auto me = std::this_thread::get_id();
    for (std::thread* t : {&m_reader, &m_callbacks, &m_monitor})
    {
        if (!t->joinable())
            continue;
        // A thread cannot join itself. Its own reference keeps the connection alive until its loop
        // returns, so detaching it is enough.
        if (t->get_id() == me)
            t->detach(); // called from our own callback: it ends when the callback returns
        else
            t->join();
    }
}

} // namespace velkora
