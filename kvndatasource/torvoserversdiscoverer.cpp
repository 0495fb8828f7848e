/*
 * Runs one server discovery at a time through the server-access API and passes what it finds to a
 * callback. A start hands the API a fresh ticket, OnServerFound and the proxy itself as context.
 * Each report then goes from OnServerFound through NotifyServerFound and the signal to
 * NewServerDiscovered. Starting and stopping change the running flag and the ticket without a
 * lock, so callers must not overlap them.
 */
#include "kvndatasource/torvoserversdiscoverer.h"

#include <velkora/velkora.h>

#include <chrono>
#include <cstring>
#include <thread>

namespace
{

// How long a stop waits for the API to let go of a run, polling every
// kStopPoll; far longer than a cancelled run takes.
constexpr std::chrono::milliseconds kStopPoll{100};
// 300 polls of 100 ms bound the wait at about 30 seconds.
constexpr int kStopPollLimit = 300;

// Compared with the whole model text, case included, so a longer or differently written name is
// still reported.
const char* const kHiddenModel = "Torvo Zeph";

void OnServerFound(VelkoraDiscoveredServer* report, void* context)
{
    if (!report || !context)
        return;
    TorvoServerInfo info;
    info.ip = report->address ? report->address : "";
    info.name = report->name ? report->name : "";
    info.model = report->device && report->device->model ? report->device->model : "";
    if (std::strcmp(info.model, kHiddenModel) == 0)
        return;
    // The context must be cast to the very type that Start passed as this, not to the base class.
    static_cast<TorvoServerDiscovererProxy*>(context)->NotifyServerFound(info);
}

} // namespace

ServersDiscovererProxy::ServersDiscovererProxy() = default;
ServersDiscovererProxy::ServersDiscovererProxy(const ServersDiscovererProxy&) = default;
ServersDiscovererProxy& ServersDiscovererProxy::operator=(const ServersDiscovererProxy&) = default;
ServersDiscovererProxy::~ServersDiscovererProxy() = default;

TorvoServerDiscovererProxy::TorvoServerDiscovererProxy(int discoveryParameter)
    : discoveryParameter(discoveryParameter)
{
}

TorvoServerDiscovererProxy::~TorvoServerDiscovererProxy()
{
    if (m_bRunning)
        StopDiscovery();
}

// Null for both ends means a broadcast. The running flag stays set even when the run ends by
// itself, so a new start needs StopDiscovery first.
void TorvoServerDiscovererProxy::Start(const char* from, const char* to)
{
    m_bRunning = true;
    m_pTicket = new VelkoraTicket;
    std::memset(m_pTicket, 0, sizeof *m_pTicket);
    DISCOV_getTorvoList(discoveryParameter, 0, from, to, 0, &OnServerFound, this, 0, 0, m_pTicket);
}

void TorvoServerDiscovererProxy::StartBroadcast()
{
    if (m_bRunning)
        return;
    Start(nullptr, nullptr);
}

void TorvoServerDiscovererProxy::StartRange(const std::string& from, const std::string& to)
{
    if (m_bRunning)
        return;
    // The pointers given to the API come from these members, not from the caller's strings, and a
    // further start cannot change them until the run is stopped.
    m_rangeStart = from;
    m_rangeEnd = to;
    Start(m_rangeStart.c_str(), m_rangeEnd.c_str());
}

void TorvoServerDiscovererProxy::StopDiscovery()
{
    if (!m_bRunning)
        return;
    m_bRunning = false;
    VelkoraTicket* ticket = m_pTicket;
    m_pTicket = nullptr;
    if (!ticket)
        return;

    NB_cancel(ticket);
    bool finished = false;
    for (int poll = 0; poll < kStopPollLimit; ++poll)
    {
        float progress = 1.0f;
        int state = 0;
        // A check that fails has nothing left to wait for.
        if (NB_checkTicket(ticket, &progress, 0, &state) != 0 || state != VELKORA_PENDING)
        {
            finished = true;
            break;
        }
        std::this_thread::sleep_for(kStopPoll);
    }
    // A run the API still holds keeps its ticket: freeing it under the API
    // would be worse than the 16 bytes left behind.
    if (finished)
        delete ticket;
}

void TorvoServerDiscovererProxy::NotifyServerFound(const TorvoServerInfo& info)
{
    ServerFoundSignal(info);
}

TorvoServersDiscoverer::TorvoServersDiscoverer(const Callback& callback, int discoveryParameter)
    : m_pProxy(new TorvoServerDiscovererProxy(discoveryParameter)), m_callback(callback)
{
    // The slot captures this object's address, which is why the destructor cuts the connection
    // before anything is torn down.
    m_pProxy->ServerFoundSignal.connect([this](const TorvoServerInfo& info) { NewServerDiscovered(info); });
}

TorvoServersDiscoverer::~TorvoServersDiscoverer()
{
    // Reports that still arrive while the run ends reach no callback.
    m_pProxy->ServerFoundSignal.disconnect_all_slots();
    // Deleting the proxy stops the run, while m_callback still exists.
    delete m_pProxy;
}

void TorvoServersDiscoverer::Start()
{
    m_pProxy->StartBroadcast();
}

void TorvoServersDiscoverer::Start(const std::string& from, const std::string& to)
{
    m_pProxy->StartRange(from, to);
}

void TorvoServersDiscoverer::Stop()
{
    m_pProxy->StopDiscovery();
}

void TorvoServersDiscoverer::NewServerDiscovered(const TorvoServerInfo& info)
{
    if (m_callback)
        m_callback(info);
}
