// The simulated servers' protocol side running inside the test process, on
// ports of the test's own, with the client's settings pointed at them.
#pragma once

#include "torvosim/world.h"

#include <memory>
#include <string>

namespace velkoratest
{

class SimServer
{
public:
    // scenarioJson: a scenario as the simulator's files hold it.
    explicit SimServer(const std::string& scenarioJson);
    ~SimServer();

    torvosim::World& World() { return *m_world; }
    unsigned short Port() const { return m_port; }
    unsigned short DiscoveryPort() const { return m_discoveryPort; }
    // Closes the listeners and every link, as a server that goes away.
    void Stop();

private:
    struct Impl;
    std::unique_ptr<torvosim::World> m_world;
    std::unique_ptr<Impl> m_impl;
    unsigned short m_port = 0;
    unsigned short m_discoveryPort = 0;
};

// A TCP and UDP port free on loopback right now.
unsigned short FreePort();

// The application key the suite sends (the build setting).
const char* AppKey();

} // namespace velkoratest
