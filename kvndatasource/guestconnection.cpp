#include "kvndatasource/guestconnection.h"

#include "kvndatasource/kvndatasource.h"
#include "kvndatasource/server.h"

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
