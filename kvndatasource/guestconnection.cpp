#include "kvndatasource/guestconnection.h"

#include "kvndatasource/kvndatasource.h"
#include "kvndatasource/server.h"
#include "kvndatasource/torvoserver.h"
#include "kvnservices/kvnlogger.h"

#include <dlfcn.h>

#include <mutex>

namespace
{

// A host may unload the library that loaded this one (and with it this one)
// once its last object is gone, while a server let go of still disconnects.
void StayLoaded()
{
    static std::once_flag once;
    std::call_once(once,
                   []
                   {
                       Dl_info self = {};
                       const bool found = dladdr(reinterpret_cast<void*>(&ReleaseWithoutWaiting), &self) != 0;
                       if (!found || !self.dli_fname ||
                           !dlopen(self.dli_fname, RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE))
                           KVN_LOG_ERROR << "The data source cannot keep itself loaded";
                   });
}

} // namespace

void HoldServerFor(std::shared_ptr<Server>& server, const wxString& ip, PreviousServer previous)
{
    if (server && server->GetIP() == ip)
        return;
    if (server && previous == PreviousServer::Disconnect)
    {
        server->Disconnect(false);
        server.reset();
    }
    server = KVNDataSource::Get().CreateServer(ip);
}

bool ConnectAsGuest(std::shared_ptr<Server>& server, const wxString& ip, PreviousServer previous)
{
    HoldServerFor(server, ip, previous);
    if (!server)
        return false;
    if (server->GetServerStatus() == KVNTypes::Disconnected)
        server->Connect(wxS("guest"), wxString(), false);
    return server->GetServerStatus() == KVNTypes::Connected;
}

void ReleaseWithoutWaiting(std::shared_ptr<Server>& server)
{
    std::shared_ptr<Server> held = std::move(server);
    auto* torvo = dynamic_cast<TorvoServer*>(held.get());
    const std::shared_ptr<ServerLink> link = torvo ? torvo->GetLink() : nullptr;
    if (!link)
        return; // a server without a pool of its own goes here
    StayLoaded();
    // The last hold goes in a task of the server's own pool, which a task
    // may destroy. The pool is there for as long as the server is.
    link->Schedule([held = std::move(held)]() mutable { held.reset(); });
}
