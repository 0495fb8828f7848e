/*
 * Decides whether a destination may be used, working on IPv4 addresses as host-order numbers.
 */
#include "loopback.h"

#include "velkora/velkora.h"

#include "platform/hostlookup.h"

#include <arpa/inet.h>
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
    std::string dotted;
    if (!kvnplatform::LookUpHostIPv4(host, dotted) || !ParseDotted(dotted, address))
        return VELKORA_E_RESOLVE;
    return IsLoopback(address) ? 0 : VELKORA_E_ADDRESS_REFUSED;
}

} // namespace velkora
