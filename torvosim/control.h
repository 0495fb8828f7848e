// The control channel: one JSON object per line over TCP on loopback, one
// JSON answer per line. Tests, the demonstration and torvoctl use it to
// change jobs, push events, inject faults and read the call log
// (commands in docs/torvosim.md).

#pragma once

#include "torvosim/world.h"

#include <boost/asio/io_context.hpp>
#include <json/value.h>

#include <functional>
#include <memory>
#include <string>

namespace torvosim
{

struct ControlHooks
{
    std::function<bool(std::string& error)> saveState; // "saveState"; empty: no state file
    std::function<void()> shutdown;                    // "shutdown"
    Json::Value info;                                  // merged into the "ping" answer
};

// Runs one command; the answer always has "ok" and, when false, "error".
Json::Value HandleControlCommand(World& world, const Json::Value& request, const ControlHooks& hooks);

// Longest request line accepted; longer ones are answered with an error and
// the connection is closed.
constexpr std::size_t kMaxControlLine = 8u << 20;

class ControlServer
{
public:
    ControlServer(boost::asio::io_context& io, World& world, ControlHooks hooks);
    ~ControlServer();
    ControlServer(const ControlServer&) = delete;
    ControlServer& operator=(const ControlServer&) = delete;

    // Listens on 127.0.0.1:port (0 picks a free port).
    bool Start(unsigned short port, std::string& error);
    unsigned short Port() const;
    void Stop();

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

} // namespace torvosim
