#pragma once

// New and deleted jobs reach the engine as JobEvent records on one queue,
// drained in order by the job queue thread.

#include "dirlink/service/autoresetevent.h"

#include <velkora/velkora.h>
#include <wx/string.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

enum JobEventKind : int
{
    kJobNew = 0,
    kJobDeleted = 1,
};

struct JobEvent
{
    int jobId = 0; // with kJobDeleted, -1 stands for every job of the server
    int kind = kJobNew;
    wxString serverName; // the server's nameIP; empty until resolved from `connection`
    bool fromServerEvent = false;
    VelkoraConnection connection = nullptr; // the connection a server event arrived on
    int attempt = 0;                        // downloads tried so far
    uint64_t sequence = 0;                  // order of arrival on the queue, from 1
};

class JobEventQueue
{
public:
    JobEventQueue() = default;
    ~JobEventQueue();
    JobEventQueue(const JobEventQueue&) = delete;
    JobEventQueue& operator=(const JobEventQueue&) = delete;

    void Push(const JobEvent& event);
    // The sequence number of the newest event pushed so far (0: none).
    uint64_t LastSequence();
    JobEvent Front();
    // Up to `count` events that follow the front one, in order.
    std::vector<JobEvent> PeekAfterFront(size_t count);
    void Pop();
    bool IsEmpty();
    size_t Size();

    // Waits for a push, or until the earliest delayed event is due.
    void Wait();

    // Puts an event back on the queue after a pause.
    void PushLater(const JobEvent& event, std::chrono::milliseconds delay);
    // Moves the delayed events that are due onto the queue.
    void ReleaseDueEvents();
    size_t DelayedCount();

    // Runs work (the engine's queue loop) on the queue's thread.
    bool StartThread(std::function<void()> work);
    bool StopThread();
    bool TestDestroy() const { return m_stopRequested; }

private:
    using Clock = std::chrono::steady_clock;

    std::deque<JobEvent> m_events;
    std::recursive_mutex m_lock;
    std::thread m_thread;
    AutoResetEvent m_wake;
    std::atomic<bool> m_stopRequested{false};
    std::vector<std::pair<Clock::time_point, JobEvent>> m_delayed; // m_lock
    uint64_t m_lastSequence = 0;                                   // m_lock
};
