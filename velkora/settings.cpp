/*
 * Reads ports, an address and times from environment variables. Number parses and checks the
 * range, Millis turns the result into a duration, and the public functions either supply a default
 * or pass on an empty optional. A bad number counts as unset and is reported nowhere:
 * VELKORA_PORT=70000 gives port 47310.
 */
#include "settings.h"

#include <cerrno>
#include <cstdlib>

namespace velkora
{

namespace
{

// A whole decimal number in [min, max], or nothing when unset or malformed.
std::optional<long long> Number(const char* name, long long min, long long max)
{
    const char* text = std::getenv(name);
    if (!text || !*text)
        return std::nullopt;
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so an older error would
    // reject a good number.
    errno = 0;
    const long long v = std::strtoll(text, &end, 10);
    // Text left over after the digits, as in "80x", makes the whole value malformed.
    if (errno != 0 || *end != '\0' || v < min || v > max)
        return std::nullopt;
    return v;
}

std::optional<std::chrono::milliseconds> Millis(const char* name)
{
    // From 1 ms to one day (86400000 ms); 0 is out of range and so cannot switch a time off.
    if (auto v = Number(name, 1, 24LL * 3600 * 1000))
        return std::chrono::milliseconds(*v);
    return std::nullopt;
}

} // namespace

unsigned short ServerPort()
{
    return static_cast<unsigned short>(Number("VELKORA_PORT", 1, 65535).value_or(kDefaultPort));
}

unsigned short DiscoveryPort()
{
    return static_cast<unsigned short>(
        Number("VELKORA_DISCOVERY_PORT", 1, 65535).value_or(kDefaultDiscoveryPort));
}

std::string BroadcastAddress()
{
    const char* text = std::getenv("VELKORA_BROADCAST_ADDRESS");
    return text && *text ? std::string(text) : std::string(kDefaultBroadcastAddress);
}

std::optional<std::chrono::milliseconds> RequestTimeoutOverride()
{
    return Millis("VELKORA_TIMEOUT_MS");
}
std::optional<std::chrono::milliseconds> MonitorIntervalOverride()
{
    return Millis("VELKORA_MONITOR_INTERVAL_MS");
}
std::optional<std::chrono::milliseconds> MonitorLimitOverride()
{
    return Millis("VELKORA_MONITOR_LIMIT_MS");
}
std::optional<std::chrono::milliseconds> DiscoveryTimeOverride()
{
    return Millis("VELKORA_DISCOVERY_MS");
}

std::chrono::milliseconds ConnectTimeout()
{
    return Millis("VELKORA_CONNECT_TIMEOUT_MS").value_or(std::chrono::milliseconds(5000));
}

} // namespace velkora
