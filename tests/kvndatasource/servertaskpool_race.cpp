// Built with ThreadSanitizer on its own (not with the rest of the sanitized
// tree): a task that destroys its pool may run before schedule() returns, so
// schedule() must touch nothing of the pool once the task can run. Exits
// non-zero on the first report.
#include "kvndatasource/servertaskpool.h"

#include <cstdio>
#include <future>
#include <memory>

int main()
{
    for (int round = 0; round < 200; ++round)
    {
        auto holder = std::make_shared<std::shared_ptr<ServerTaskPool>>(std::make_shared<ServerTaskPool>());
        std::promise<void> done;
        ServerTaskPool* raw = holder->get();
        raw->schedule(
            [holder, &done]
            {
                holder->reset();
                done.set_value();
            });
        if (done.get_future().wait_for(std::chrono::seconds(20)) != std::future_status::ready)
        {
            std::fprintf(stderr, "round %d: the task did not run\n", round);
            return 1;
        }
    }
    return 0;
}
