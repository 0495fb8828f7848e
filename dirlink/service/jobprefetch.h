#pragma once

// First blocks of the jobs the queue thread downloads next, asked for on a
// helper thread while the queue thread is still writing out the job before
// them, so that the server's work and the local file work overlap during a
// catch-up. Up to two jobs ahead, asked for one after the other; a job is
// asked for only once every job ahead of it came in one block, so that the
// helper does not talk to the server while the queue thread fetches the rest
// of a job (and the queue thread ends the run before any other event). A
// block is handed over only when it answers exactly the request the
// download would make and arrived without error; otherwise the download
// asks the server itself, as it would have without it.

#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

class VelkoraWrapper;

class JobPrefetch
{
public:
    // A whole-job destination list, as the downloads build it.
    using Destination = std::vector<std::pair<const char*, std::string>>;

    struct Request
    {
        std::shared_ptr<VelkoraWrapper> wrapper;
        std::string mailbox;  // UTF-8
        std::string password; // UTF-8
        int jobId = 0;
        std::vector<std::pair<std::string, std::string>> destination;
    };

    // How many jobs ahead are asked for.
    static constexpr size_t kDepth = 2;

    explicit JobPrefetch(int blockSize) : m_blockSize(blockSize) {}
    ~JobPrefetch() { Stop(); }
    JobPrefetch(const JobPrefetch&) = delete;
    JobPrefetch& operator=(const JobPrefetch&) = delete;

    // The requests of the next jobs in queue order (at most kDepth are
    // used). Requests already made for them are kept; any other is dropped.
    void Want(std::vector<Request> upcoming);

    // Waits for the first job's request. When it is this one (same wrapper,
    // mailbox, password, job and destination, offset 0) and delivered data,
    // swaps its block into buffer, sets length and returns true; when that
    // block is full the job has more, which the caller fetches itself, so
    // the other requests are dropped. Otherwise every request is dropped
    // and false returned.
    bool Take(const VelkoraWrapper* wrapper, const char* mailbox, const char* password, int jobId,
              const Destination& destination, std::vector<unsigned char>& buffer, int& length);

    // Waits for the request in flight, drops every result and ends the
    // helper thread; a later Want starts it again.
    void Stop();

private:
    enum class State
    {
        Queued,
        Running,
        Done,
    };

    struct Slot
    {
        Request request;
        State state = State::Queued;
        std::vector<unsigned char> block;
        int result = 0;
        int length = 0;
    };

    void Run();
    // The next slot the helper may run; null when none.
    Slot* NextToRunLocked();
    // The helper's call; returns the API's result code.
    int Fetch(Slot& slot);
    // Drops the slots from position `from` on, after the one in flight
    // (if among them) has ended; wrappers are handed out to be released
    // outside the lock.
    void DropFromLocked(std::unique_lock<std::mutex>& lock, size_t from,
                        std::vector<std::shared_ptr<VelkoraWrapper>>& dropped);

    const int m_blockSize;
    std::mutex m_mutex;
    std::condition_variable m_cond;
    std::thread m_thread;
    bool m_stop = false;
    std::list<Slot> m_slots;                         // queue order; the helper works on them while Running
    std::vector<std::vector<unsigned char>> m_spare; // buffers to reuse
};
