#include "dirlink/service/servermonitor.h"

#include "dirlink/commonsources/velkorawrapper.h"
#include "dirlink/service/connectioncontrol.h"
#include "dirlink/service/logthrottle.h"
#include "dirlink/service/wrapperregistry.h"
#include "kvnservices/kvnlogger.h"

ServerMonitor::ServerMonitor(WrapperRegistry& wrappers, ConnectionControl& control)
    : m_wrappers(wrappers), m_control(control)
{
}

void ServerMonitor::OnLinkLost(void* context)
{
    // Only noted here: the connection thread applies it. Taking an engine
    // lock on this thread could wait on a thread that is releasing this
    // very ticket.
    if (context)
    {
        const Context* lost = static_cast<const Context*>(context);
        lost->monitor->NoteServerLost(lost->server);
    }
}

void ServerMonitor::NoteServerLost(const wxString& server)
{
    {
        std::lock_guard<std::mutex> lock(m_lostLock);
        m_lostServers.insert(server);
    }
    m_control.ServerOrFolderDisconnected();
}

std::set<wxString> ServerMonitor::TakeLostServers()
{
    std::set<wxString> lost;
    std::lock_guard<std::mutex> lock(m_lostLock);
    lost.swap(m_lostServers);
    return lost;
}

int ServerMonitor::MonitorServer(const wxString& server)
{
    // The wrapper and the context it reports with are taken under the
    // locks; the server is asked without them.
    WrapperPtr wrapper = m_wrappers.Get(server);
    if (!wrapper)
        return 0;
    Context* context = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_contextsLock);
        for (const auto& existing : m_contexts)
        {
            if (existing->server == server)
                context = existing.get();
        }
        if (!context)
        {
            m_contexts.push_back(std::make_unique<Context>(Context{this, server}));
            context = m_contexts.back().get();
        }
    }
    int rc = wrapper->StartMonitor(3, 15);
    if (rc != 0)
    {
        KVN_LOG_REPEATED(SeverityLevel::Error, "monitor " + server,
                         "MonitorServer() failed with Velkora error code - " << rc);
        return rc;
    }
    rc = wrapper->RegisterMonitorCallback(&ServerMonitor::OnLinkLost, context);
    if (rc == 0)
        return 0;
    KVN_LOG_REPEATED(SeverityLevel::Error, "monitor callback " + server,
                     "NB_registerCallback() failed with Velkora error code - " << rc);
    return rc;
}
