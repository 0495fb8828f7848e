/*
 * Exercises the pool's scheduling, waiting and destruction with tasks that report through promises
 * and atomics. Those objects are captured by reference, so they have to outlive the tasks that use
 * them. The cases cover queue order on two workers, tasks that throw, and calls made from inside a
 * task, where waiting for or destroying the pool could block on the very task that asked for it.
 */
#include "kvndatasource/servertaskpool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>

namespace
{

TEST(ServerTaskPoolTest, TwoWorkersRunTasksInQueueOrder)
{
    ServerTaskPool pool;
    // Task 0 holds one worker until the end, so the other runs the rest alone
    // and the order in which they start is the order they left the queue.
    std::promise<void> releaseFirst;
    // A shared future lets several tasks wait on the same gate.
    std::shared_future<void> firstGate = releaseFirst.get_future().share();
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    std::atomic<int> running{0};
    std::atomic<int> peak{0};
    std::atomic<int> count{0};
    std::mutex mutex;
    std::vector<int> started;
    for (int i = 0; i < 6; ++i)
    {
        pool.schedule(
            [&, i]
            {
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    started.push_back(i);
                }
                // Counted before the task blocks, so the main thread can tell that all six have
                // started while task 0 is still held.
                ++count;
                const int now = ++running;
                int seen = peak.load();
                // Raises the peak to this task's count unless another task has already stored a
                // higher one; a failed exchange reloads seen for the next comparison.
                while (now > seen && !peak.compare_exchange_weak(seen, now))
                {
                }
                (i == 0 ? firstGate : gate).wait();
                --running;
            });
    }
    // Both workers take a task and block; no third one starts.
    while (peak.load() < 2)
        std::this_thread::yield();
    // Frees task 1, after which tasks 2 to 5 find the gate open and pass one by one through the
    // same worker.
    release.set_value();
    while (count.load() < 6)
        std::this_thread::yield();
    // Has to come before the wait, which would otherwise never see task 0 finish.
    releaseFirst.set_value();
    pool.wait();
    EXPECT_EQ(peak.load(), 2);
    ASSERT_EQ(started.size(), 6u);
    // Tasks 0 and 1 start on different workers and may be recorded in either order, so the
    // comparison begins at the third entry.
    EXPECT_EQ(std::vector<int>(started.begin() + 2, started.end()), (std::vector<int>{2, 3, 4, 5}));
}

TEST(ServerTaskPoolTest, DestructionRunsEveryQueuedTask)
{
    std::atomic<int> done{0};
    {
        // The inner scope destroys the pool before the count is read. The short sleeps make it
        // likely that tasks are still queued at that point.
        ServerTaskPool pool;
        for (int i = 0; i < 20; ++i)
            pool.schedule(
                [&done]
                {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    ++done;
                });
    }
    EXPECT_EQ(done.load(), 20);
}

TEST(ServerTaskPoolTest, ATaskThatThrowsDoesNotStopItsWorker)
{
    ServerTaskPool pool;
    std::atomic<int> done{0};
    // Four failures outnumber the two workers, so if a throw ended its worker, none would be left
    // for the counting tasks.
    for (int i = 0; i < 4; ++i)
        pool.schedule([] { throw std::runtime_error("task failed"); });
    for (int i = 0; i < 4; ++i)
        pool.schedule([&done] { ++done; });
    pool.wait();
    EXPECT_EQ(done.load(), 4);
}

TEST(ServerTaskPoolTest, WaitFromAWorkerDoesNotWaitForItself)
{
    ServerTaskPool pool;
    std::promise<bool> result;
    pool.schedule(
        [&]
        {
            // The calling task is itself unfinished here, so a wait for every task would never
            // return.
            pool.wait();
            result.set_value(pool.IsWorkerThread());
        });
    auto future = result.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_TRUE(future.get());
    EXPECT_FALSE(pool.IsWorkerThread());
}

TEST(ServerTaskPoolTest, APoolDestroyedByItsOwnTaskDoesNotHang)
{
    auto pool = std::make_shared<ServerTaskPool>();
    std::promise<void> done;
    auto* raw = pool.get();
    // Once pool is reset, holder is the last owner, and the task is scheduled through the raw
    // pointer so that no other reference keeps the pool alive.
    std::shared_ptr<ServerTaskPool> holder = pool;
    pool.reset();
    raw->schedule(
        [&holder, &done]
        {
            // Runs the pool's destructor on one of its own workers; the promise is fulfilled only
            // if that returns.
            holder.reset();
            done.set_value();
        });
    EXPECT_EQ(done.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
}

} // namespace
