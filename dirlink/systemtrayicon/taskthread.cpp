/*
 * Post and the destructor change the queue and flags under m_lock, then wake Run, which takes
 * tasks from the front.
 */
#include "dirlink/systemtrayicon/taskthread.h"

// m_thread is declared last, so the lock, queue and flags exist before Run starts using them.
TaskThread::TaskThread() : m_thread([this] { Run(); })
{
}

TaskThread::~TaskThread()
{
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_stopping = true;
        m_tasks.clear();
    }
    m_wake.notify_all();
    m_thread.join();
}

void TaskThread::Post(std::function<void()> task)
{
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_stopping)
            return;
        m_tasks.push_back(std::move(task));
    }
    m_wake.notify_all();
}

bool TaskThread::IsBusy() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_running || !m_tasks.empty();
}

void TaskThread::Run()
{
    std::unique_lock<std::mutex> lock(m_lock);
    for (;;)
    {
        m_wake.wait(lock, [this] { return m_stopping || !m_tasks.empty(); });
        if (m_stopping)
            return;
        std::function<void()> task = std::move(m_tasks.front());
        m_tasks.pop_front();
        m_running = true;
        lock.unlock();
        // The lock is released here, so a task may itself call Post or IsBusy.
        task();
        lock.lock();
        m_running = false;
    }
}
