#pragma once

// The driver's way to the data-source library: loaded at the first call
// that needs it (not when the driver is loaded), from the driver's own
// folder or else by the loader's usual search. The driver's configuration
// store is read-only: the driver follows the server that the user
// interfaces chose and never writes the configuration file, neither per
// call nor when its process ends.

#include "platform/com/hresult.h"

#include <memory>

class Server;

// S_OK once the library is loaded; HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND)
// (logged) when it cannot be, and again on every later try.
HRESULT LoadDataSource();
// Whether the library is loaded in this process.
bool IsDataSourceLoaded();

// Reads the current server from the configuration file afresh, creates a
// server object for it and connects as guest (blocking). E_FAIL when it did
// not connect; server then holds nothing.
HRESULT ConnectToCurrentServer(std::shared_ptr<Server>& server);
// Drops the reference; the last holder's release disconnects.
void ReleaseServer(std::shared_ptr<Server>& server);
