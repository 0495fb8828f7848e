/*
 * Holds job events in arrival order for one worker thread, plus a second list of events that wait
 * for a due time. Push appends an event and wakes the worker. Delayed events join the queue only
 * when ReleaseDueEvents is called, so a worker has to call it after Wait returns. Both lists share
 * one lock, which is never held while Wait blocks or StopThread joins.
 */
#include "dirlink/service/jobeventqueue.h"

#include <algorithm>

JobEventQueue::~JobEventQueue()
{
    StopThread();
}

void JobEventQueue::Push(const JobEvent& event)
{
    {
        std::lock_guard<std::recursive_mutex> lock(m_lock);
        m_events.push_back(event);
        m_events.back().sequence = ++m_lastSequence;
    }
    m_wake.Set();
}

uint64_t JobEventQueue::LastSequence()
{
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    return m_lastSequence;
}

// Returns a copy and leaves the event queued until Pop. An empty queue gives a default JobEvent,
// so check IsEmpty to tell the two apart.
JobEvent JobEventQueue::Front()
{
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    return m_events.empty() ? JobEvent{} : m_events.front();
}

std::vector<JobEvent> JobEventQueue::PeekAfterFront(size_t count)
{
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    std::vector<JobEvent> events;
    for (size_t i = 1; i < m_events.size() && events.size() < count; ++i)
        events.push_back(m_events[i]);
    return events;
}

void JobEventQueue::Pop()
{
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    if (!m_events.empty())
        m_events.pop_front();
}

bool JobEventQueue::IsEmpty()
{
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    return m_events.empty();
}

size_t JobEventQueue::Size()
{
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    return m_events.size();
}

void JobEventQueue::Wait()
{
    Clock::time_point due = Clock::time_point::max();
    {
        std::lock_guard<std::recursive_mutex> lock(m_lock);
        for (const auto& delayed : m_delayed)
            due = std::min(due, delayed.first);
    }
    if (due == Clock::time_point::max())
    {
        m_wake.Wait();
        return;
    }
    const auto now = Clock::now();
    // The cast cuts off fractions: 0.4 ms left would become 0 and wake too early, so 1 ms is
    // added. An event already due skips the wait.
    if (due > now)
        m_wake.WaitFor(std::chrono::duration_cast<std::chrono::milliseconds>(due - now) +
                       std::chrono::milliseconds(1));
}

void JobEventQueue::PushLater(const JobEvent& event, std::chrono::milliseconds delay)
{
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    m_delayed.emplace_back(Clock::now() + delay, event);
}

void JobEventQueue::ReleaseDueEvents()
{
    const auto now = Clock::now();
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    for (auto it = m_delayed.begin(); it != m_delayed.end();)
    {
        if (it->first <= now)
        {
            // The event keeps the sequence it was stored with, so LastSequence does not move.
            // Events due together go in by the order they were delayed, not by due time.
            m_events.push_back(it->second);
            it = m_delayed.erase(it);
        }
        else
        {
            ++it;
        }
    }
}

size_t JobEventQueue::DelayedCount()
{
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    return m_delayed.size();
}

bool JobEventQueue::StartThread(std::function<void()> work)
{
    // A thread whose work has returned stays joinable, so new work is ignored until StopThread has
    // run.
    if (m_thread.joinable())
        return true;
    m_stopRequested = false;
    m_wake.Reset();
    {
        std::lock_guard<std::recursive_mutex> lock(m_lock);
        m_delayed.clear();
        // Events that came before the thread: the reset must not hide them.
        if (!m_events.empty())
            m_wake.Set();
    }
    try
    {
        m_thread = std::thread(std::move(work));
    }
    catch (const std::exception&)
    {
        return false;
    }
    return true;
}

bool JobEventQueue::StopThread()
{
    // The request is visible before the wake-up, so a woken thread never
    // waits again.
    m_stopRequested = true;
    m_wake.Set();
    // Joined before the lock is taken, as the thread may need that lock to finish. Queued events
    // survive the stop; delayed ones are dropped.
    if (m_thread.joinable())
        m_thread.join();
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    m_delayed.clear();
    return true;
}
