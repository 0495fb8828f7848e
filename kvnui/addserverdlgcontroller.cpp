#include "kvnui/addserverdlgcontroller.h"

#include "kvndatasource/kvnconfig.h"
#include "kvndatasource/kvndatasource.h"
#include "kvndatasource/server.h"
#include "kvnservices/kvnservicesutil.h"

#include <wx/socket.h>

int AddServerDlgController::ValidateServer(const wxString& address, FavServerData& server)
{
    auto config = KVNDataSource::Get().GetConfig();
    if (config->isServerAvailableInRecent(address))
        return AlreadyAdded;

    wxString target = address;
    if (!KVNServicesUtil::isValidIPv4AddressFormat(target))
    {
        wxIPV4address resolved;
        if (resolved.Hostname(target))
        {
            const wxString ip = resolved.IPAddress();
            if (!ip.empty())
                target = ip;
        }
    }

    std::shared_ptr<Server> probe = KVNDataSource::Get().CreateServer(target);
    if (!probe)
        return InvalidOrUnreachable;
    if (!probe->ProbeServer())
        return InvalidOrUnreachable;

    const ServerDetails details = probe->GetServerDetails();
    server.name = details.name;
    server.ip = details.ip;
    server.model = details.model;
    if (details.platformClass == ServerPlatformClass::OldSystemVersion ||
        details.platformClass == ServerPlatformClass::OtherPlatform)
        return NotSupported;
    if (config->isServerAvailableInRecent(details.ip) || config->isServerAvailableInRecent(details.name))
        return AlreadyAdded;
    return CanAdd;
}
