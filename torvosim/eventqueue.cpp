/*
 * Runs queued work on one thread of its own, in order of due time. Queue, Loop and Flush share one
 * mutex and one condition variable, so a change wakes all waiters and each checks its own
 * condition again. The mutex is free while work runs, which lets work call Queue itself.
 */
#include "torvosim/eventqueue.h"

#include <algorithm>
#include <exception>

namespace torvosim
{

EventQueue::EventQueue()
{
    thread_ = std::thread([this] { Loop(); });
}

EventQueue::~EventQueue()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

void EventQueue::Queue(std::function<void()> work, unsigned delayMs)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Timed item;
        item.due = std::chrono::steady_clock::now() + std::chrono::milliseconds(delayMs);
        item.order = nextOrder_++;
        item.work = std::move(work);
        queue_.push_back(std::move(item));
    }
    cv_.notify_all();
}

void EventQueue::Loop()
{
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_)
    {
        if (queue_.empty())
        {
            cv_.wait(lock);
            continue;
        }
        // Of items 4 and 5 due at the same moment, 4 runs first.
        auto next = std::min_element(queue_.begin(), queue_.end(),
                                     [](const Timed& a, const Timed& b)
                                     { return a.due != b.due ? a.due < b.due : a.order < b.order; });
        if (next->due > std::chrono::steady_clock::now())
        {
            // A copy: the queue may grow, and move its items, while we wait.
            const auto due = next->due;
            cv_.wait_until(lock, due);
            continue;
        }
        std::function<void()> work = std::move(next->work);
        queue_.erase(next);
        ++running_;
        lock.unlock();
        try
        {
            work();
        }
        catch (const std::exception&)
        {
            // A listener that throws loses its event; the others still get theirs.
        }
        lock.lock();
        --running_;
        cv_.notify_all();
    }
}

void EventQueue::Flush()
{
    const auto now = std::chrono::steady_clock::now();
    std::unique_lock<std::mutex> lock(mutex_);
    // With nextOrder_ at 7, items 0 to 6 were queued before this call; those queued during the
    // wait get 7 or more and are not looked for.
    const std::uint64_t before = nextOrder_;
    cv_.wait(lock,
             [&]
             {
                 if (stopping_)
                     return true;
                 // An item being run has already left queue_, so only running_ shows it. Flush
                 // must not be called from a work item: it would wait for itself.
                 if (running_ > 0)
                     return false;
                 return std::none_of(queue_.begin(), queue_.end(),
                                     [&](const Timed& t) { return t.order < before && t.due <= now; });
             });
}

} // namespace torvosim
