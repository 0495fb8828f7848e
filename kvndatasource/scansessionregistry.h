#pragma once

// Process-wide map from a server's connection handle to the scan component
// that subscribed on that connection. The server-access API's callback
// threads look components up here while connects and disconnects on other
// threads add and remove entries; every access takes the registry's lock.

#include <cstdint>
#include <memory>

class TorvoScanAPIComponent;

namespace ScanSessionRegistry
{

void Add(std::uint64_t connection, TorvoScanAPIComponent* component);
// Removes the entry only when it still belongs to component (a reconnect may
// have registered another component under the same handle since).
void Remove(std::uint64_t connection, const TorvoScanAPIComponent* component);
// The component registered under the handle, kept alive by the returned
// pointer; empty when none is registered or it is being destroyed.
std::shared_ptr<TorvoScanAPIComponent> Find(std::uint64_t connection);

} // namespace ScanSessionRegistry
