#pragma once

// Watches the links of connected servers: the server-access API reports a
// lost link on its own thread; that is only noted here, and the connection
// thread takes the noted servers and reconnects them.

#include <wx/string.h>

#include <memory>
#include <mutex>
#include <set>
#include <vector>

class ConnectionControl;
class WrapperRegistry;

class ServerMonitor
{
public:
    ServerMonitor(WrapperRegistry& wrappers, ConnectionControl& control);
    ServerMonitor(const ServerMonitor&) = delete;
    ServerMonitor& operator=(const ServerMonitor&) = delete;

    // Starts the API's watch on the server's link and registers for its
    // loss; 0 or the API's code.
    int MonitorServer(const wxString& server);
    // The servers whose links were lost since the last call.
    std::set<wxString> TakeLostServers();

private:
    // What a monitor callback is given: the server's name and who to tell.
    // One per server, kept as long as the monitor: a callback may come as
    // late as the wrapper's release.
    struct Context
    {
        ServerMonitor* monitor;
        wxString server;
    };
    static void OnLinkLost(void* context);
    void NoteServerLost(const wxString& server);

    WrapperRegistry& m_wrappers;
    ConnectionControl& m_control;
    std::mutex m_contextsLock;
    std::vector<std::unique_ptr<Context>> m_contexts; // m_contextsLock
    std::mutex m_lostLock;
    std::set<wxString> m_lostServers; // m_lostLock
};
