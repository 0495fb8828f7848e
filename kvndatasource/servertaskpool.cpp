#include "kvndatasource/servertaskpool.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>

struct ServerTaskPool::State
{
    std::mutex mutex;
    std::condition_variable wake; // a task arrived or the pool stops
    std::condition_variable idle; // a task finished
    std::deque<Task> queue;
    int running = 0;
    bool stopping = false;
    std::vector<std::thread::id> workerIds;
};

ServerTaskPool::ServerTaskPool(int threadCount) : m_state(std::make_shared<State>())
{
    std::lock_guard<std::mutex> lock(m_state->mutex);
    for (int i = 0; i < threadCount; ++i)
    {
        m_workers.emplace_back(WorkerLoop, m_state);
        m_state->workerIds.push_back(m_workers.back().get_id());
    }
}

void ServerTaskPool::WorkerLoop(std::shared_ptr<State> state)
{
    std::unique_lock<std::mutex> lock(state->mutex);
    for (;;)
    {
        state->wake.wait(lock, [&] { return state->stopping || !state->queue.empty(); });
        // Queued tasks still run when the pool stops.
        if (state->queue.empty())
            return;
        Task task = std::move(state->queue.front());
        state->queue.pop_front();
        ++state->running;
        lock.unlock();
        try
        {
            task();
        }
        catch (...)
        {
            // A task's failure must not take the worker, and so the server's
            // whole pool, down with it.
        }
        task = nullptr;
        lock.lock();
        --state->running;
        state->idle.notify_all();
    }
}

ServerTaskPool::~ServerTaskPool()
{
    {
        std::unique_lock<std::mutex> lock(m_state->mutex);
        m_state->stopping = true;
    }
    m_state->wake.notify_all();
    for (auto& worker : m_workers)
    {
        if (worker.get_id() == std::this_thread::get_id())
            worker.detach(); // destroyed from its own task: it ends after that task
        else if (worker.joinable())
            worker.join();
    }
}

bool ServerTaskPool::schedule(Task task)
{
    // The task may destroy this pool as soon as the lock is let go: wake a
    // worker while still holding it, and touch nothing of ours after.
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->queue.push_back(std::move(task));
    m_state->wake.notify_one();
    return true;
}

bool ServerTaskPool::IsWorkerThread() const
{
    std::lock_guard<std::mutex> lock(m_state->mutex);
    const auto& ids = m_state->workerIds;
    return std::find(ids.begin(), ids.end(), std::this_thread::get_id()) != ids.end();
}

void ServerTaskPool::wait()
{
    const int self = IsWorkerThread() ? 1 : 0;
    // Our own copy: a task may destroy the pool while we wait.
    const std::shared_ptr<State> state = m_state;
    std::unique_lock<std::mutex> lock(state->mutex);
    state->idle.wait(lock, [&] { return state->queue.empty() && state->running <= self; });
}
