// DISCOV_getTorvoList: probes over UDP (to the loopback broadcast address, or
// to every address of a range) and reports each server that answers, once,
// on the run's own thread.
#pragma once

#include "ticket.h"
#include "velkora/velkora.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

namespace velkora
{

struct DiscoveryRequest
{
    bool broadcast = true;
    std::uint32_t from = 0, to = 0; // range, host byte order
    std::uint32_t broadcastAddress = 0;
    unsigned short port = 0;
    std::chrono::milliseconds duration{0};
};

// Checks the arguments and the settings; every address must be loopback.
int PrepareDiscovery(int seconds, const char* from, const char* to, DiscoveryRequest& out);

struct DiscoveryRun
{
    std::mutex mutex;
    std::condition_variable cv;
    bool stop = false;
    bool finished = false;
    std::chrono::steady_clock::time_point start;
    std::chrono::milliseconds duration{0};
    std::mutex joinMutex;
    std::thread thread;
};

std::shared_ptr<DiscoveryRun> StartDiscovery(const DiscoveryRequest& request,
                                             VelkoraDiscoveryCallback callback, void* context,
                                             const std::shared_ptr<Ticket>& ticket);
void StopDiscovery(DiscoveryRun& run);
// Waits for the run's thread (not when called on that thread).
void JoinDiscovery(DiscoveryRun& run);
void WaitDiscovery(DiscoveryRun& run, std::chrono::milliseconds timeout);
bool DiscoveryRunning(DiscoveryRun& run, float& progress);

} // namespace velkora
