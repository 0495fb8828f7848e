// The library only talks to loopback: every destination is resolved first
// and refused unless it lies in 127.0.0.0/8.
#pragma once

#include <cstdint>
#include <string>

namespace velkora
{

// Host byte order.
bool IsLoopback(std::uint32_t address);
// Dotted IPv4 text only (no names); false for anything else.
bool ParseDotted(const std::string& text, std::uint32_t& address);
std::string FormatDotted(std::uint32_t address);
// Resolves a dotted address or a host name to IPv4. Returns 0,
// VELKORA_E_RESOLVE, or VELKORA_E_ADDRESS_REFUSED when the first IPv4
// address it resolves to is not loopback.
int ResolveLoopback(const std::string& host, std::uint32_t& address);

} // namespace velkora
