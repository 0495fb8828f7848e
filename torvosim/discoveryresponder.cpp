/*
 * Answers UDP discovery probes on behalf of the simulated servers. Start binds a socket for each
 * server and one for broadcasts, and sets them receiving only when all are bound; each handler
 * then answers its datagram and starts the next receive. Receiving, answering and closing run on
 * one strand, which guards the socket list without a lock. Handlers share ownership of the Impl,
 * so it can outlive the DiscoveryResponder; the io_context and the World are held by reference and
 * must last as long as handlers can run.
 */
#include "torvosim/discoveryresponder.h"

#include "torvosim/world.h"
#include "velkora/wire/frame.h"

#include <boost/asio.hpp>

#include <array>
#include <vector>

namespace torvosim
{

namespace asio = boost::asio;
using asio::ip::udp;
namespace wire = velkora::wire;

namespace
{
constexpr const char* kBroadcastAddress = "127.255.255.255";
}

struct DiscoveryResponder::Impl : std::enable_shared_from_this<DiscoveryResponder::Impl>
{
    struct Socket
    {
        explicit Socket(asio::io_context& io) : socket(io) {}
        udp::socket socket;
        std::optional<std::size_t> server; // empty: the broadcast socket
        // One byte more than the largest datagram: a longer one arrives with n = kMaxDatagram + 1
        // instead of being cut to a length that looks allowed.
        std::array<unsigned char, wire::kMaxDatagram + 1> buffer{};
        udp::endpoint sender;
    };

    Impl(asio::io_context& io, World& world, unsigned short port)
        : io(io), strand(asio::make_strand(io)), world(world), port(port)
    {
    }

    void Receive(const std::shared_ptr<Socket>& s)
    {
        s->socket.async_receive_from(
            asio::buffer(s->buffer), s->sender,
            asio::bind_executor(strand,
                                [self = shared_from_this(), s](boost::system::error_code ec, std::size_t n)
                                {
                                    // Closing a socket aborts its pending receive, but one that
                                    // had already finished still comes here without an error;
                                    // is_open catches it. After other errors reading goes on.
                                    if (ec == asio::error::operation_aborted || !s->socket.is_open())
                                        return;
                                    if (!ec)
                                        self->Answer(*s, n);
                                    self->Receive(s);
                                }));
    }

    void Answer(Socket& s, std::size_t n)
    {
        wire::DiscoveryProbe probe;
        // Probes come from loopback only; anything else or anything malformed is ignored.
        if ((s.sender.address().to_v4().to_uint() >> 24) != 127 ||
            !wire::DecodeProbe(s.buffer.data(), n, probe))
            return;
        for (auto& t : sockets)
        {
            if (!t->server)
                continue;
            // A probe sent to one server's address is answered for that server alone; one from the
            // broadcast socket is answered for each.
            if (s.server && *s.server != *t->server)
                continue;
            const ServerProfile profile = world.Profile(*t->server);
            const std::string datagram =
                wire::EncodeAnswer({probe.nonce, profile.address, profile.name, profile.model});
            boost::system::error_code ec;
            // Each answer leaves from its server's own address.
            t->socket.send_to(asio::buffer(datagram), s.sender, 0, ec);
        }
    }

    asio::io_context& io;
    asio::strand<asio::io_context::executor_type> strand;
    World& world;
    unsigned short port;
    std::vector<std::shared_ptr<Socket>> sockets;
    bool stopped = false;
};

DiscoveryResponder::DiscoveryResponder(asio::io_context& io, World& world, unsigned short port)
    : m_impl(std::make_shared<Impl>(io, world, port))
{
}

DiscoveryResponder::~DiscoveryResponder()
{
    Stop();
}

bool DiscoveryResponder::Start(std::string& error)
{
    auto open = [&](const std::string& address, std::optional<std::size_t> server)
    {
        boost::system::error_code ec;
        const auto ip = asio::ip::make_address_v4(address, ec);
        if (ec || (ip.to_uint() >> 24) != 127)
        {
            error = "not a loopback address: " + address;
            return false;
        }
        auto s = std::make_shared<Impl::Socket>(m_impl->io);
        s->server = server;
        const udp::endpoint endpoint(ip, m_impl->port);
        // The chain stops at the first failure, so ec still holds its reason. Address reuse has to
        // be set before bind to count.
        if (s->socket.open(udp::v4(), ec) || s->socket.set_option(udp::socket::reuse_address(true), ec) ||
            s->socket.bind(endpoint, ec))
        {
            error = "cannot bind discovery on " + address + ":" + std::to_string(m_impl->port) + ": " +
                    ec.message();
            return false;
        }
        m_impl->sockets.push_back(s);
        return true;
    };
    for (std::size_t i = 0; i < m_impl->world.ServerCount(); ++i)
        if (!open(m_impl->world.Address(i), i))
            return false;
    if (!open(kBroadcastAddress, std::nullopt))
        return false;
    for (auto& s : m_impl->sockets)
        asio::dispatch(m_impl->strand, [impl = m_impl, s] { impl->Receive(s); });
    return true;
}

void DiscoveryResponder::Stop()
{
    // Does not wait: from outside the strand the closing may only be queued, and needs a thread
    // running the io_context. A repeated call, as from the destructor after Stop, finds stopped
    // set.
    asio::dispatch(m_impl->strand,
                   [impl = m_impl]
                   {
                       if (impl->stopped)
                           return;
                       impl->stopped = true;
                       for (auto& s : impl->sockets)
                       {
                           boost::system::error_code ec;
                           s->socket.close(ec);
                       }
                   });
}

} // namespace torvosim
