#pragma once

#include <boost/asio/io_context.hpp>

#include <memory>
#include <string>

namespace torvosim
{

class World;

// Answers discovery probes for every simulated server: one UDP socket on each
// server's address and one on the loopback broadcast address.
class DiscoveryResponder
{
public:
    DiscoveryResponder(boost::asio::io_context& io, World& world, unsigned short port);
    ~DiscoveryResponder();
    DiscoveryResponder(const DiscoveryResponder&) = delete;
    DiscoveryResponder& operator=(const DiscoveryResponder&) = delete;

    bool Start(std::string& error);
    void Stop();

private:
    struct Impl;
    std::shared_ptr<Impl> m_impl;
};

} // namespace torvosim
