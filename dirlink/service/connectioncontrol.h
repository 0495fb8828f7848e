#pragma once

#include "dirlink/service/autoresetevent.h"

#include <atomic>

// The connection thread's two flags and its wake event. They belong to the
// engine, not to the thread object, so that callers on other threads (the
// watcher, the API's callbacks) never touch a thread that is being stopped.
class ConnectionControl
{
public:
    // The mapping file changed: reload it, then run a pass.
    void DirlinkModified();
    // A server or a folder was found disconnected: run a pass.
    void ServerOrFolderDisconnected();
    // Both flags cleared: the next run reloads the mapping and runs a pass.
    void Reset();

    std::atomic<bool> m_bDirlinkDBInitilized{false};
    std::atomic<bool> m_bUpdateJobs{false};
    AutoResetEvent wake;
};
