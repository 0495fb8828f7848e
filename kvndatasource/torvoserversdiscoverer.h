#pragma once

// Finds Torvo servers by broadcast or over an address range and reports each
// one to a callback on the server-access API's thread, as it is found.

#include "kvndatasource/kvndatasourceapi.h"

#include <boost/signals2/signal.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <string>

struct VelkoraTicket;

// One server found. The texts are valid only during the callback.
struct TorvoServerInfo
{
    const char* ip = "";
    const char* name = "";
    const char* model = ""; // empty when the server reports none
};

// The back end that drives one discovery run at a time.
class KVNDATASOURCE_API ServersDiscovererProxy
{
public:
    ServersDiscovererProxy();
    ServersDiscovererProxy(const ServersDiscovererProxy& other);
    ServersDiscovererProxy& operator=(const ServersDiscovererProxy& other);
    virtual ~ServersDiscovererProxy();

    virtual void StartRange(const std::string& from, const std::string& to) = 0;
    virtual void StartBroadcast() = 0;
    virtual void StopDiscovery() = 0;
    virtual void NotifyServerFound(const TorvoServerInfo& info) = 0;
};

class KVNDATASOURCE_API TorvoServerDiscovererProxy : public ServersDiscovererProxy
{
public:
    boost::signals2::signal<void(const TorvoServerInfo&)> ServerFoundSignal;

    explicit TorvoServerDiscovererProxy(int discoveryParameter);
    // Stops a running discovery first.
    ~TorvoServerDiscovererProxy() override;
    TorvoServerDiscovererProxy(const TorvoServerDiscovererProxy&) = delete;
    TorvoServerDiscovererProxy& operator=(const TorvoServerDiscovererProxy&) = delete;

    // Both are ignored while a run is under way (until StopDiscovery).
    void StartRange(const std::string& from, const std::string& to) override;
    void StartBroadcast() override;
    // Cancels the run and returns once the API no longer reports it pending
    // (or after a bounded wait).
    void StopDiscovery() override;
    void NotifyServerFound(const TorvoServerInfo& info) override;

    bool IsRunning() const { return m_bRunning; }
    const std::string& GetRangeStart() const { return m_rangeStart; }
    const std::string& GetRangeEnd() const { return m_rangeEnd; }

private:
    void Start(const char* from, const char* to);

    std::string m_rangeStart;
    std::string m_rangeEnd;
    bool m_bRunning = false;
    int discoveryParameter;
    // The run's ticket (16 bytes); held while running.
    VelkoraTicket* m_pTicket = nullptr;
};

class KVNDATASOURCE_API TorvoServersDiscoverer
{
public:
    using Callback = std::function<void(const TorvoServerInfo&)>;

    // Nothing starts here. callback must not be empty.
    TorvoServersDiscoverer(const Callback& callback, int discoveryParameter);
    // Disconnects the callback, then stops a running discovery and waits for it.
    ~TorvoServersDiscoverer();
    TorvoServersDiscoverer(const TorvoServersDiscoverer&) = delete;
    TorvoServersDiscoverer& operator=(const TorvoServersDiscoverer&) = delete;

    // By broadcast.
    void Start();
    // Every address from..to, both dotted IPv4 addresses.
    void Start(const std::string& from, const std::string& to);
    void Stop();

private:
    void NewServerDiscovered(const TorvoServerInfo& info);

    TorvoServerDiscovererProxy* m_pProxy;
    Callback m_callback;
};
