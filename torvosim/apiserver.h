#pragma once

#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <memory>
#include <string>

namespace torvosim
{

class World;

// Serves the server-access protocol (docs/velkora-protocol.md) for one
// simulated server: one listener on its address, one session per connection.
class ApiServer
{
public:
    ApiServer(boost::asio::io_context& io, World& world, std::size_t serverIndex, const std::string& address,
              unsigned short port);
    ~ApiServer();
    ApiServer(const ApiServer&) = delete;
    ApiServer& operator=(const ApiServer&) = delete;

    bool Start(std::string& error); // bind + listen; false with a reason
    void Stop();                    // close the listener and every connection

private:
    struct Impl;
    std::shared_ptr<Impl> m_impl;
};

} // namespace torvosim
