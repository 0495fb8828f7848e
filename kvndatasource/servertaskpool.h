#pragma once

// Two worker threads fed first in, first out: the place where everything
// asynchronous about one server runs.

#include "kvndatasource/kvndatasourceapi.h"

#include <functional>
#include <memory>
#include <thread>
#include <vector>

class KVNDATASOURCE_API ServerTaskPool
{
public:
    using Task = std::function<void()>;

    explicit ServerTaskPool(int threadCount = 2);
    // Runs every queued task, then stops and joins the workers.
    ~ServerTaskPool();
    ServerTaskPool(const ServerTaskPool&) = delete;
    ServerTaskPool& operator=(const ServerTaskPool&) = delete;

    // Appends the task and wakes an idle worker. Always true.
    bool schedule(Task task);

    // Blocks until the queue is empty and no worker runs a task. On a worker
    // thread the calling task itself is not waited for.
    void wait();

    // True when called from one of this pool's workers.
    bool IsWorkerThread() const;

private:
    struct State;
    static void WorkerLoop(std::shared_ptr<State> state);
    // Shared with the workers, so that a worker that outlives the pool (the
    // pool destroyed from one of its own tasks) still has its state.
    std::shared_ptr<State> m_state;
    std::vector<std::thread> m_workers;
};
