/*
 * Checks a caller's arguments into a request, then serves it on one thread that owns the socket,
 * sends the probes and passes matching answers to the callback. PrepareDiscovery has to succeed
 * first, because the run sends to the addresses in the request as they stand. The thread and its
 * callers share a DiscoveryRun: its mutex guards stop and finished, and joinMutex guards the
 * thread object. Stopping only raises a flag that the run polls, so a caller that needs the thread
 * gone calls StopDiscovery and then JoinDiscovery.
 */
#include "discovery.h"

#include "loopback.h"
#include "settings.h"
#include "velkora/wire/frame.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <set>

namespace velkora
{

namespace
{

constexpr std::chrono::milliseconds kDefaultDuration{10000};
constexpr std::chrono::milliseconds kBroadcastRepeat{1000};

sockaddr_in Endpoint(std::uint32_t address, unsigned short port)
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(address);
    return sa;
}

bool Stopped(DiscoveryRun& run)
{
    std::lock_guard<std::mutex> lock(run.mutex);
    return run.stop;
}

// The socket is non-blocking, so a full send queue is waited out in steps of up to 10 ms, 50 tries
// at most. One address thus holds the run up for about half a second at worst, and then its probe
// is dropped silently.
void SendProbe(int fd, std::uint32_t address, unsigned short port, const std::string& probe)
{
    const sockaddr_in sa = Endpoint(address, port);
    for (int attempt = 0; attempt < 50; ++attempt)
    {
        if (::sendto(fd, probe.data(), probe.size(), 0, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) >=
            0)
            return;
        if (errno != EAGAIN && errno != ENOBUFS && errno != EINTR)
            return; // nobody there: fine
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, 10);
    }
}

void Run(const std::shared_ptr<DiscoveryRun>& run, DiscoveryRequest request,
         VelkoraDiscoveryCallback callback, void* context, std::shared_ptr<Ticket> ticket)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd >= 0)
    {
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
        const sockaddr_in local = Endpoint(INADDR_LOOPBACK, 0);
        ::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local);

        std::random_device rd;
        wire::DiscoveryProbe probe{static_cast<std::uint32_t>(rd())};
        const std::string datagram = wire::EncodeProbe(probe);
        const auto deadline = run->start + request.duration;
        auto nextBroadcast = std::chrono::steady_clock::now();
        std::set<std::uint32_t> seen;

        if (!request.broadcast)
        {
            // The 64-bit counter lets the loop end for any 32-bit upper bound; a 32-bit one would
            // wrap to 0 after 0xffffffff.
            for (std::uint64_t a = request.from; a <= request.to; ++a)
            {
                if ((a & 0xff) == 0 && Stopped(*run))
                    break;
                SendProbe(fd, static_cast<std::uint32_t>(a), request.port, datagram);
            }
        }
        while (!Stopped(*run))
        {
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline)
                break;
            // Datagrams can get lost, so the broadcast is repeated each second; the set of seen
            // addresses keeps repeated answers from being reported again.
            if (request.broadcast && now >= nextBroadcast)
            {
                SendProbe(fd, request.broadcastAddress, request.port, datagram);
                nextBroadcast = now + kBroadcastRepeat;
            }
            pollfd p{fd, POLLIN, 0};
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
            // The wait is capped at 50 ms so that a stop is noticed soon, and is shorter near the
            // deadline: with 20 ms left it waits 20.
            if (::poll(&p, 1, static_cast<int>(left < 50 ? left : 50)) <= 0)
                continue;
            // The spare byte makes an oversized datagram arrive with n above kMaxDatagram instead
            // of being cut to a permitted length.
            unsigned char buf[wire::kMaxDatagram + 1];
            sockaddr_in from{};
            socklen_t fromLen = sizeof from;
            const ssize_t n =
                ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
            if (n <= 0)
                continue;
            // The address goes into the set as the last test, so a stale or malformed answer does
            // not block a later good one from the same server. The port plays no part in it.
            const std::uint32_t source = ntohl(from.sin_addr.s_addr);
            wire::DiscoveryAnswer answer;
            // Only answers to this run's probe, from loopback, once per server.
            if (!IsLoopback(source) || !wire::DecodeAnswer(buf, static_cast<std::size_t>(n), answer) ||
                answer.nonce != probe.nonce || !seen.insert(source).second)
                continue;
            std::string address = FormatDotted(source);
            // The report points into strings local to this pass, so it must not be kept after the
            // callback returns.
            VelkoraDiscoveredDevice device{answer.model.data(), nullptr};
            VelkoraDiscoveredServer report{address.data(), answer.name.data(), &device};
            ticket->Invoke([&] { callback(&report, context); });
        }
        ::close(fd);
    }
    {
        // Also reached when no socket could be opened, so waiters are released in that case too.
        std::lock_guard<std::mutex> lock(run->mutex);
        run->finished = true;
    }
    run->cv.notify_all();
    ticket->SetEnded();
    ticket->Fire();
}

} // namespace

int PrepareDiscovery(int seconds, const char* from, const char* to, DiscoveryRequest& out)
{
    out = DiscoveryRequest{};
    out.port = DiscoveryPort();
    // A duration from the settings wins over the caller's seconds.
    if (auto t = DiscoveryTimeOverride())
        out.duration = *t;
    else
        out.duration =
            seconds > 0 ? std::chrono::milliseconds(std::int64_t(seconds) * 1000) : kDefaultDuration;
    const bool hasFrom = from && *from, hasTo = to && *to;
    if (!hasFrom && !hasTo)
    {
        out.broadcast = true;
        if (!ParseDotted(BroadcastAddress(), out.broadcastAddress))
            return VELKORA_E_INVALID_ARG;
        return IsLoopback(out.broadcastAddress) ? VELKORA_OK : VELKORA_E_ADDRESS_REFUSED;
    }
    if (!hasFrom || !hasTo)
        return VELKORA_E_INVALID_ARG;
    out.broadcast = false;
    if (!ParseDotted(from, out.from) || !ParseDotted(to, out.to))
        return VELKORA_E_INVALID_ARG;
    if (!IsLoopback(out.from) || !IsLoopback(out.to))
        return VELKORA_E_ADDRESS_REFUSED;
    if (out.from > out.to)
        return VELKORA_E_INVALID_ARG;
    return VELKORA_OK;
}

std::shared_ptr<DiscoveryRun> StartDiscovery(const DiscoveryRequest& request,
                                             VelkoraDiscoveryCallback callback, void* context,
                                             const std::shared_ptr<Ticket>& ticket)
{
    auto run = std::make_shared<DiscoveryRun>();
    run->start = std::chrono::steady_clock::now();
    run->duration = request.duration;
    // Held until the thread object is assigned, since the new thread may already be running. The
    // start time is set earlier because the deadline is computed from it.
    std::lock_guard<std::mutex> lock(run->joinMutex);
    run->thread = std::thread(Run, run, request, callback, context, ticket);
    return run;
}

void StopDiscovery(DiscoveryRun& run)
{
    {
        std::lock_guard<std::mutex> lock(run.mutex);
        run.stop = true;
    }
    run.cv.notify_all();
}

// A second call finds the thread no longer joinable and returns. A detached run stays alive
// through the shared pointer its thread holds.
void JoinDiscovery(DiscoveryRun& run)
{
    std::lock_guard<std::mutex> lock(run.joinMutex);
    if (!run.thread.joinable())
        return;
    if (run.thread.get_id() == std::this_thread::get_id())
        run.thread.detach(); // from a report callback: the run ends when it returns
    else
        run.thread.join();
}

void WaitDiscovery(DiscoveryRun& run, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(run.mutex);
    run.cv.wait_for(lock, timeout, [&] { return run.finished; });
}

// Progress is elapsed time over duration, not servers found: 2.5 s into 10 s gives 0.25. It stays
// at 1 if the run outlasts its duration, and jumps to 1 when the run finishes early.
bool DiscoveryRunning(DiscoveryRun& run, float& progress)
{
    std::lock_guard<std::mutex> lock(run.mutex);
    if (run.finished)
    {
        progress = 1.0f;
        return false;
    }
    const auto elapsed = std::chrono::steady_clock::now() - run.start;
    const double f = run.duration.count() > 0 ? std::chrono::duration<double, std::milli>(elapsed).count() /
                                                    double(run.duration.count())
                                              : 1.0;
    progress = static_cast<float>(f > 1.0 ? 1.0 : f);
    return true;
}

} // namespace velkora
