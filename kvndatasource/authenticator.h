#pragma once

// Mailbox credential checks. The server has no login call for mailboxes:
// a listing it grants with the credentials means they are good.

#include "kvndatasource/kvndatasourceapi.h"

#include <memory>

#include <velkora/velkora.h>

#include <wx/string.h>

class ScannerCapability;
class ServerLink;
class TorvoServer;

// Exported so the scan panel can ask for engine-box users through it.
class KVNDATASOURCE_API ServerAuthenticator
{
public:
    virtual ~ServerAuthenticator() = default;
    // Each returns 0 when the server accepted the credentials, 2 when not.
    virtual int CheckEngineBoxUser(const wxString& user, const wxString& password) = 0;
    virtual int CheckEngineBoxMailBox(const wxString& user, const wxString& userPassword,
                                      const wxString& mailbox, const wxString& mailboxPassword) = 0;
    virtual int CheckMailBox(const wxString& mailbox, const wxString& password) = 0;
};

class KVNDATASOURCE_API TorvoServerAuthenticator : public ServerAuthenticator
{
public:
    // Checks through the server's link: once the server is released, checks fail.
    TorvoServerAuthenticator(TorvoServer* server, std::shared_ptr<ScannerCapability> capability);
    TorvoServerAuthenticator(std::shared_ptr<ServerLink> link, std::shared_ptr<ScannerCapability> capability);

    int CheckEngineBoxUser(const wxString& user, const wxString& password) override;
    int CheckEngineBoxMailBox(const wxString& user, const wxString& userPassword, const wxString& mailbox,
                              const wxString& mailboxPassword) override;
    int CheckMailBox(const wxString& mailbox, const wxString& password) override;

    // The name under which the server knows a mailbox: DOMAIN\user is
    // mapped to the server's auth id; other names are returned unchanged.
    wxString GetAuthID(const wxString& mailbox);

private:
    // Null once the server is gone: the calls then fail as on a lost link.
    VelkoraScanTarget ScanSession() const;
    VelkoraConnection Connection() const;

    std::shared_ptr<ServerLink> m_link;
    std::shared_ptr<ScannerCapability> m_pCapability;
};
