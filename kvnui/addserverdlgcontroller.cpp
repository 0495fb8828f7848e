/*
 * Reaches a verdict through a chain of early returns, going from the lookup in the recent servers
 * to name resolution and then to the blocking probe.
 */
#include "kvnui/addserverdlgcontroller.h"

#include "kvndatasource/kvnconfig.h"
#include "kvndatasource/kvndatasource.h"
#include "kvndatasource/server.h"
#include "kvnservices/kvnservicesutil.h"
#include "platform/hostlookup.h"

int AddServerDlgController::ValidateServer(const wxString& address, FavServerData& server)
{
    auto config = KVNDataSource::Get().GetConfig();
    if (config->isServerAvailableInRecent(address))
        return AlreadyAdded;

    wxString target = address;
    if (!KVNServicesUtil::isValidIPv4AddressFormat(target))
    {
        // A name without an address has no server to ask.
        std::string ip;
        if (!kvnplatform::LookUpHostIPv4(target.utf8_string(), ip))
            return InvalidOrUnreachable;
        target = wxString::FromUTF8(ip);
    }

    std::shared_ptr<Server> probe = KVNDataSource::Get().CreateServer(target);
    if (!probe)
        return InvalidOrUnreachable;
    if (!probe->ProbeServer())
        return InvalidOrUnreachable;

    // The record is filled before the last two refusals, so the caller also has the details with
    // NotSupported or a late AlreadyAdded. The earlier returns leave it untouched.
    const ServerDetails details = probe->GetServerDetails();
    server.name = details.name;
    server.ip = details.ip;
    server.model = details.model;
    if (details.platformClass == ServerPlatformClass::OldSystemVersion ||
        details.platformClass == ServerPlatformClass::OtherPlatform)
        return NotSupported;
    // The user may have typed another name for a known server, so the address and name it reports
    // itself are looked up too.
    if (config->isServerAvailableInRecent(details.ip) || config->isServerAvailableInRecent(details.name))
        return AlreadyAdded;
    return CanAdd;
}
