#pragma once

// Events that drivers queue (wiasQueueEvent), kept in order until the
// service hands them to its clients.

#include "platform/wia/wiaservice.h"

#include <string>
#include <vector>

struct WiaQueuedEvent
{
    std::string deviceId;
    GUID event;
    std::string fullItemName;
};

// Takes every queued event, oldest first.
WIASERVICE_API std::vector<WiaQueuedEvent> TakeWiaEvents();
// Waits up to timeoutMs for at least one event; false on time-out.
WIASERVICE_API bool WaitForWiaEvent(int timeoutMs);
