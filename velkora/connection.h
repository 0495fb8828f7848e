// One link to a server: the socket, the thread that reads it, the requests
// waiting for their replies, the thread that runs callbacks, and the
// keep-alive watch that INIT_monitorServer starts.
#pragma once

#include "ticket.h"
#include "velkora/wire/frame.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velkora
{

class Connection : public std::enable_shared_from_this<Connection>
{
public:
    ~Connection();

    // Opens the TCP link to address:port (host byte order) and starts the
    // reader and callback threads. Returns 0 or an API code.
    static int Open(std::uint32_t address, unsigned short port, std::shared_ptr<Connection>& out);

    // Sends a request and waits for its reply. Returns the transport error
    // or the server's status; on 0, *reply holds the body after the status.
    int Call(wire::Op op, const std::string& body, std::string* reply = nullptr);
    // As Call, without a reply body, waiting at most `limit` (and never
    // longer than the request time-out).
    int CallWithin(std::chrono::milliseconds limit, wire::Op op, const std::string& body);
    // A job listing: its pieces (a listing longer than one frame comes in
    // several) are joined into entries. Returns as Call does.
    int CallList(wire::Op op, const std::string& body, std::vector<wire::JobEntryMsg>& entries);
    // A job data request whose bytes go straight into buffer. `next` is the
    // request for the block after this one (empty: none): once a caller reads
    // a job front to back, that block is asked for before this one has
    // arrived, so the server streams instead of waiting for the caller
    // between blocks.
    int CallData(const std::string& body, const std::string& next, unsigned char* buffer,
                 std::uint32_t capacity, std::uint32_t& length);
    // Sends a request whose reply nobody waits for.
    void Send(wire::Op op, const std::string& body);

    void SetTimeout(std::chrono::milliseconds timeout);
    void StartMonitor(std::chrono::milliseconds interval, std::chrono::milliseconds limit);

    // Tickets that receive pushes and the end of the link.
    void AddTicket(const std::shared_ptr<Ticket>& ticket);
    void RemoveTicket(const std::shared_ptr<Ticket>& ticket);

    // Runs work on the callback thread.
    void Post(std::function<void()> work);

    bool Lost() const { return m_lost.load(); }
    // Ends the link and the threads (a thread of this connection that calls
    // it is left to finish by itself).
    void Close();

    VelkoraConnection Handle() const { return m_handle; }
    void SetHandle(VelkoraConnection h) { m_handle = h; }

private:
    struct Pending
    {
        wire::Op op = wire::Op::Ping;
        bool done = false;
        bool writing = false; // the reader is filling sink
        int status = 0;
        std::string body;
        unsigned char* sink = nullptr;
        std::uint32_t sinkCapacity = 0;
        std::uint32_t sinkLength = 0;
        // A block read ahead keeps its bytes here until its caller comes.
        std::unique_ptr<unsigned char[]> own;
        // The buffer of a caller that came while the block read ahead was
        // arriving: the reader moves the bytes so far there and reads the
        // rest straight into it.
        std::atomic<unsigned char*> redirect{nullptr};
        bool abandoned = false; // nobody will take it: the reader forgets it when done
        // A listing: the entries of the pieces so far, their bytes on the
        // wire, and how many arrived (each one gives the caller more time).
        bool listing = false;
        std::vector<wire::JobEntryMsg> entries;
        std::size_t listedBytes = 0;
        std::uint32_t pieces = 0;
    };

    // The block asked for ahead of its caller (under m_mutex).
    struct ReadAhead
    {
        std::string body;
        std::uint32_t id = 0;
        std::shared_ptr<Pending> pending;
    };

    Connection() = default;
    int Exchange(wire::Op op, const std::string& body, const std::shared_ptr<Pending>& pending);
    int Exchange(wire::Op op, const std::string& body, const std::shared_ptr<Pending>& pending,
                 std::chrono::milliseconds limit);
    int Issue(wire::Op op, const std::string& body, const std::shared_ptr<Pending>& pending,
              std::uint32_t& id);
    int Await(std::uint32_t id, const std::shared_ptr<Pending>& pending, std::chrono::milliseconds limit);
    void IssueReadAhead(const std::string& body, std::uint32_t capacity);
    void DropReadAheadLocked();
    void Forget(std::uint32_t id, const std::shared_ptr<Pending>& pending);
    bool WriteFrame(wire::Op op, std::uint32_t id, const std::string& body);
    bool ReadExact(void* data, std::size_t size);
    // Reads a block's bytes into sink, which follows the pending's redirect.
    bool ReadBlock(Pending& pending, unsigned char*& sink, std::uint32_t length);
    bool SkipExact(std::size_t size);
    void ReaderLoop();
    // Takes one reply frame of a listing: joins it, or ends the call.
    void TakeListingPiece(const std::shared_ptr<Pending>& pending, const std::string& body);
    void CallbackLoop();
    void MonitorLoop();
    void HandlePush(const wire::Header& header, const std::string& body);
    void MarkLost();
    std::chrono::milliseconds Timeout() const;

    int m_fd = -1;
    VelkoraConnection m_handle = nullptr;
    std::atomic<bool> m_lost{false};
    std::atomic<bool> m_closing{false};
    std::atomic<std::int64_t> m_lastHeard{0}; // steady clock, ms
    std::atomic<std::int64_t> m_timeoutMs{60000};

    std::mutex m_writeMutex;

    std::mutex m_mutex; // pending, tickets
    std::condition_variable m_replyCv;
    std::map<std::uint32_t, std::shared_ptr<Pending>> m_pending;
    std::uint32_t m_nextId = 1;
    std::vector<std::shared_ptr<Ticket>> m_tickets;
    ReadAhead m_readAhead;
    std::string m_expectedNext;               // the request that continues the last full block
    std::unique_ptr<unsigned char[]> m_spare; // a read-ahead buffer to reuse
    std::uint32_t m_spareCapacity = 0;

    std::mutex m_queueMutex;
    std::condition_variable m_queueCv;
    std::deque<std::function<void()>> m_queue;
    bool m_stopCallbacks = false;

    std::mutex m_monitorMutex;
    std::condition_variable m_monitorCv;
    bool m_stopMonitor = false;
    std::chrono::milliseconds m_monitorInterval{3000};
    std::chrono::milliseconds m_monitorLimit{60000};

    std::thread m_reader;
    std::thread m_callbacks;
    std::thread m_monitor;
};

} // namespace velkora
