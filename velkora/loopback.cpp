#include "loopback.h"

#include "velkora/velkora.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace velkora
{

bool IsLoopback(std::uint32_t address)
{
    return (address >> 24) == 127;
}

bool ParseDotted(const std::string& text, std::uint32_t& address)
{
    in_addr a{};
    if (text.empty() || inet_pton(AF_INET, text.c_str(), &a) != 1)
        return false;
    address = ntohl(a.s_addr);
    return true;
}

std::string FormatDotted(std::uint32_t address)
{
    in_addr a{};
    a.s_addr = htonl(address);
    char buf[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a, buf, sizeof buf);
    return buf;
}

int ResolveLoopback(const std::string& host, std::uint32_t& address)
{
    if (host.empty())
        return VELKORA_E_INVALID_ARG;
    if (ParseDotted(host, address))
        return IsLoopback(address) ? 0 : VELKORA_E_ADDRESS_REFUSED;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* result = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &result) != 0 || !result)
        return VELKORA_E_RESOLVE;
    const auto* sin = reinterpret_cast<const sockaddr_in*>(result->ai_addr);
    address = ntohl(sin->sin_addr.s_addr);
    freeaddrinfo(result);
    return IsLoopback(address) ? 0 : VELKORA_E_ADDRESS_REFUSED;
}

} // namespace velkora
