#include "kvndatasource/server.h"

#include "kvnservices/kvnservicesutil.h"
#include "platform/hostlookup.h"

Server::Server(const wxString& ip) : m_strIP(ip), m_eStatus(KVNTypes::Disconnected)
{
    if (!KVNServicesUtil::isValidIPv4AddressFormat(ip))
    {
        // A host name: keep its dotted address. A name that does not
        // resolve stays as given rather than becoming 0.0.0.0.
        std::string resolved;
        if (kvnplatform::LookUpHostIPv4(ip.utf8_string(), resolved))
            m_strIP = wxString::FromUTF8(resolved);
    }
}

Server::~Server() = default;

const wxString& Server::GetIP() const
{
    return m_strIP;
}

const wxString& Server::GetName() const
{
    std::lock_guard<std::mutex> lock(m_textMutex);
    return m_strName;
}

const wxString& Server::GetConnectedUser() const
{
    return m_strConnectedUser;
}

int Server::GetTimeAdjustment()
{
    return 0;
}

KVNTypes::ServerStatus Server::GetServerStatus()
{
    return m_eStatus.load();
}
