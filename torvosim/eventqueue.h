// The simulator's event thread: work queued now or for later (pushed events,
// scripted scan steps) runs there in due order, one item at a time.

#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace torvosim
{

class EventQueue
{
public:
    EventQueue();
    // Stops the thread; work not yet run is dropped.
    ~EventQueue();
    EventQueue(const EventQueue&) = delete;
    EventQueue& operator=(const EventQueue&) = delete;

    // Runs work on the event thread after delayMs; items due at the same time
    // run in the order they were queued.
    void Queue(std::function<void()> work, unsigned delayMs = 0);
    // Waits until every item queued so far and already due has run.
    void Flush();

private:
    struct Timed
    {
        std::chrono::steady_clock::time_point due;
        std::uint64_t order = 0;
        std::function<void()> work;
    };

    void Loop();

    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Timed> queue_;
    std::uint64_t nextOrder_ = 0;
    std::uint64_t running_ = 0; // items taken but not finished
    bool stopping_ = false;
    std::thread thread_;
};

} // namespace torvosim
