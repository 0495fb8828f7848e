// What stands behind a caller's 16-byte ticket: the request it identifies,
// the callbacks it delivers to, and the guard that lets NB_cancel_block_destroy
// wait for a running callback without deadlocking on its own thread.
#pragma once

#include "velkora/velkora.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace velkora
{

class Connection;
struct DiscoveryRun;

enum class TicketKind : std::uint32_t
{
    Monitor = 1,
    ScanEvents,
    Alerts,
    ServerEvents,
    Discovery
};

constexpr std::uint32_t kTicketMagic = 0x544B4C56; // "VLKT"

class Ticket
{
public:
    Ticket(std::uint64_t id, TicketKind kind) : m_id(id), m_kind(kind) {}

    std::uint64_t Id() const { return m_id; }
    TicketKind Kind() const { return m_kind; }

    // Runs fn unless the ticket was cancelled; marks the ticket busy meanwhile.
    void Invoke(const std::function<void()>& fn);
    // Stops further callbacks.
    void Cancel();
    bool Cancelled() const;
    // Waits until no callback runs, except one running on this very thread.
    void WaitIdle();

    // NB_registerCallback: the call made once when the request ends (a
    // monitor: the link is lost; a discovery: the run is over). True when the
    // request has already ended: the caller then arranges the call.
    bool Register(VelkoraTicketCallback fn, void* context);
    // Makes the registered call once, if there is one and it was not made.
    void Fire();
    // Marks the request as ended; a callback registered afterwards fires at once.
    void SetEnded();
    bool Ended() const;

    // Subscriptions.
    VelkoraScanEventCallback scanCallback = nullptr;
    VelkoraScanAlertCallback alertCallback = nullptr;
    VelkoraServerEventCallback serverCallback = nullptr;
    void* serverContext = nullptr;
    std::weak_ptr<Connection> connection;
    std::shared_ptr<DiscoveryRun> discovery;

private:
    const std::uint64_t m_id;
    const TicketKind m_kind;
    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_cancelled = false;
    bool m_ended = false;
    bool m_fired = false;
    int m_running = 0;
    std::thread::id m_runningThread;
    VelkoraTicketCallback m_registered = nullptr;
    void* m_registeredContext = nullptr;
};

} // namespace velkora
