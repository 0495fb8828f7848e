#pragma once

// Mailbox credential checks. The server has no login call for mailboxes:
// a listing it grants with the credentials means they are good.

#include "kvndatasource/kvndatasourceapi.h"

#include <memory>

#include <wx/string.h>

class ScannerCapability;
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
    // server is not owned and must outlive the authenticator.
    TorvoServerAuthenticator(TorvoServer* server, std::shared_ptr<ScannerCapability> capability);

    int CheckEngineBoxUser(const wxString& user, const wxString& password) override;
    int CheckEngineBoxMailBox(const wxString& user, const wxString& userPassword,
                              const wxString& mailbox, const wxString& mailboxPassword) override;
    int CheckMailBox(const wxString& mailbox, const wxString& password) override;

    // The name under which the server knows a mailbox: DOMAIN\user is
    // mapped to the server's auth id; other names are returned unchanged.
    wxString GetAuthID(const wxString& mailbox);

private:
    TorvoServer* m_pServer;
    std::shared_ptr<ScannerCapability> m_pCapability;
};
