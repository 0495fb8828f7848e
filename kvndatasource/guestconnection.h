#pragma once

// The one server a host keeps for its scan panel, connected as guest: kept
// from one connect to the next while the address stays the same, replaced
// when another address is asked for.

#include "kvndatasource/kvndatasourceapi.h"

#include <memory>

#include <wx/string.h>

class Server;

// What becomes of the server held before when another address is asked for.
enum class PreviousServer
{
    // Disconnected (blocking) before the new one is made.
    Disconnect,
    // Only let go: it disconnects when its last holder lets it go.
    Release,
};

// Points `server` at a server object for `ip`, not connecting it: the one it
// holds when that one's address equals `ip` exactly (letter case counts),
// else a new one from the data source. Empty only when none could be made.
KVNDATASOURCE_API void HoldServerFor(std::shared_ptr<Server>& server, const wxString& ip,
                                     PreviousServer previous);

// HoldServerFor, then connects the server as guest with an empty password
// (blocking) when it is disconnected, so a kept server that dropped is
// connected again. A server that is connecting or disconnecting is left
// alone. True only when the server is connected afterwards.
KVNDATASOURCE_API bool ConnectAsGuest(std::shared_ptr<Server>& server, const wxString& ip,
                                      PreviousServer previous);

// Lets go of `server` (empty afterwards) and returns at once. When that was
// the last hold on it, the server disconnects and goes on a worker of its
// own, never on the caller's thread: a window that lets go of its server as
// it closes does not wait on a server that is slow or silent. From then on
// the data source stays loaded for the rest of the process, so that the
// worker never outlives its code.
KVNDATASOURCE_API void ReleaseWithoutWaiting(std::shared_ptr<Server>& server);
