// The state file: the servers as they are now (jobs added, changed and
// deleted, ids given out), written as a scenario so that a restarted
// simulator loads it back with --state.

#pragma once

#include "torvosim/world.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace torvosim
{

// Writes the world's snapshot to path through a temporary file and a rename,
// so a crash leaves the old state or the new one, never half of one.
bool SaveState(const World& world, const std::string& path, std::string& error);

// Saves whenever the world's revision changed, checking every intervalMs,
// and once more when stopped.
class StateSaver
{
public:
    StateSaver(const World& world, std::string path, unsigned intervalMs = 200);
    ~StateSaver();
    void Stop();

private:
    void Run();
    const World& world_;
    std::string path_;
    unsigned intervalMs_;
    std::uint64_t saved_ = ~0ull;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool stopping_ = false;
    std::thread thread_;
};

} // namespace torvosim
