/*
 * Runs simulated servers in the test's own process: a scenario text becomes a World, with one
 * listener per server address and a discovery responder, all on one io_context driven by a single
 * background thread. The constructor starts the listeners, then the thread, and last puts the
 * chosen ports in the environment, so a client has to connect after it. Stop closes the listeners
 * but leaves the thread to the destructor.
 */
#include "simserver.h"

#include "torvosim/apiserver.h"
#include "torvosim/discoveryresponder.h"
#include "torvosim/scenario.h"

#include <kvnbuildsettings.h>

#include <boost/asio.hpp>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

namespace velkoratest
{

namespace
{

bool Bindable(int type, unsigned short port, const char* address)
{
    const int fd = ::socket(AF_INET, type, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    inet_pton(AF_INET, address, &sa.sin_addr);
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    ::close(fd);
    return ok;
}

} // namespace

unsigned short FreePort()
{
    for (int attempt = 0; attempt < 100; ++attempt)
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        socklen_t len = sizeof sa;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
        ::close(fd);
        const unsigned short port = ntohs(sa.sin_port);
        if (Bindable(SOCK_DGRAM, port, "127.0.0.1") && Bindable(SOCK_STREAM, port, "127.0.0.2"))
            return port;
    }
    return 0;
}

const char* AppKey()
{
    return KVN_APPLICATION_KEY;
}

struct SimServer::Impl
{
    boost::asio::io_context io;
    std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
    std::vector<std::unique_ptr<torvosim::ApiServer>> servers;
    std::unique_ptr<torvosim::DiscoveryResponder> discovery;
    std::thread thread;
    bool stopped = false;
};

SimServer::SimServer(const std::string& scenarioJson) : m_impl(std::make_unique<Impl>())
{
    torvosim::Scenario scenario;
    std::string error;
    // A bad scenario fails the test but still leaves an object: the world is null and no thread
    // runs, so World() must not be used, while the destructor copes.
    if (!torvosim::ScenarioFromText(scenarioJson, scenario, error))
    {
        ADD_FAILURE() << "bad scenario: " << error;
        return;
    }
    m_world = std::make_unique<torvosim::World>(scenario);
    m_port = FreePort();
    m_discoveryPort = FreePort();
    for (std::size_t i = 0; i < m_world->ServerCount(); ++i)
    {
        auto s = std::make_unique<torvosim::ApiServer>(m_impl->io, *m_world, i, m_world->Address(i), m_port);
        if (!s->Start(error))
            ADD_FAILURE() << error;
        m_impl->servers.push_back(std::move(s));
    }
    m_impl->discovery = std::make_unique<torvosim::DiscoveryResponder>(m_impl->io, *m_world, m_discoveryPort);
    if (!m_impl->discovery->Start(error))
        ADD_FAILURE() << error;
    // The guard keeps run() from returning while no handler is pending, which would end the thread
    // early.
    m_impl->work = std::make_unique<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>(
        m_impl->io.get_executor());
    m_impl->thread = std::thread([this] { m_impl->io.run(); });
    setenv("VELKORA_PORT", std::to_string(m_port).c_str(), 1);
    setenv("VELKORA_DISCOVERY_PORT", std::to_string(m_discoveryPort).c_str(), 1);
}

void SimServer::Stop()
{
    if (m_impl->stopped)
        return;
    m_impl->stopped = true;
    for (auto& s : m_impl->servers)
        s->Stop();
    if (m_impl->discovery)
        m_impl->discovery->Stop();
}

// m_world is declared before m_impl, so default destruction would free m_impl first; hence the
// explicit resets. Joining before the servers are cleared means no handler runs on a freed one.
SimServer::~SimServer()
{
    Stop();
    m_impl->work.reset();
    // Let the closes run, then end the loop.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    m_impl->io.stop();
    if (m_impl->thread.joinable())
        m_impl->thread.join();
    m_impl->servers.clear();
    m_impl->discovery.reset();
    // The World holds the sessions as listeners: let them go while their
    // io_context still exists.
    m_world.reset();
}

} // namespace velkoratest
