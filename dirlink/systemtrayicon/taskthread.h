#pragma once

// One worker thread that runs queued tasks in order, so that slow work (the
// service's start and stop) never blocks the user-interface thread. The
// destructor drops what has not started and waits for the running task.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

class TaskThread
{
public:
    TaskThread();
    ~TaskThread();
    TaskThread(const TaskThread&) = delete;
    TaskThread& operator=(const TaskThread&) = delete;

    void Post(std::function<void()> task);
    // True while a task runs or waits.
    bool IsBusy() const;

private:
    void Run();

    mutable std::mutex m_lock;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_tasks;
    bool m_running = false;
    bool m_stopping = false;
    std::thread m_thread;
};
