// Settings of the library, read from the environment at each use so that a
// test can change them between calls (docs/velkora.md lists them).
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace velkora
{

constexpr unsigned short kDefaultPort = 47310;
constexpr unsigned short kDefaultDiscoveryPort = 47311;
constexpr const char* kDefaultBroadcastAddress = "127.255.255.255";

unsigned short ServerPort();    // VELKORA_PORT
unsigned short DiscoveryPort(); // VELKORA_DISCOVERY_PORT
std::string BroadcastAddress(); // VELKORA_BROADCAST_ADDRESS
// Overrides of the times the callers pass (for tests); empty when unset.
std::optional<std::chrono::milliseconds> RequestTimeoutOverride();  // VELKORA_TIMEOUT_MS
std::optional<std::chrono::milliseconds> MonitorIntervalOverride(); // VELKORA_MONITOR_INTERVAL_MS
std::optional<std::chrono::milliseconds> MonitorLimitOverride();    // VELKORA_MONITOR_LIMIT_MS
std::optional<std::chrono::milliseconds> DiscoveryTimeOverride();   // VELKORA_DISCOVERY_MS
std::chrono::milliseconds ConnectTimeout();                         // VELKORA_CONNECT_TIMEOUT_MS

} // namespace velkora
