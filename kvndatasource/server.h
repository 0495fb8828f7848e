#pragma once

// A print server named by address or host name, as every caller sees it.
// Obtained from KVNDataSource::CreateServer and held by shared pointer.

#include "kvndatasource/kvndatasourceapi.h"
#include "kvndatasource/kvntypes.h"
#include "kvndatasource/serverdetails.h"

#include <atomic>
#include <memory>
#include <mutex>

#include <boost/signals2/signal.hpp>
#include <wx/string.h>

class ScanAPIComponent;

class KVNDATASOURCE_API Server
{
public:
    // A host name is resolved to its dotted address here; a name that does
    // not resolve stays as given.
    explicit Server(const wxString& ip);
    virtual ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Raised on a worker thread of the server, once per change of status.
    boost::signals2::signal<void(KVNTypes::ServerStatus)> ServerStatusSignal;

    const wxString& GetIP() const;
    const wxString& GetName() const;
    const wxString& GetConnectedUser() const;

    // Seconds to add to the server's times (its time zone).
    virtual int GetTimeAdjustment();
    virtual KVNTypes::ServerStatus GetServerStatus();
    // Connects briefly as guest on a connection of its own and reads the
    // server's details; the status is left alone.
    virtual bool ProbeServer() = 0;
    // Acts only when disconnected. async: runs on the server's pool and
    // returns true; the outcome comes through ServerStatusSignal.
    virtual bool Connect(const wxString& user, const wxString& password, bool async) = 0;
    // Acts only when connected.
    virtual bool Disconnect(bool async) = 0;
    virtual bool IsRemoteScanSupported() = 0;
    virtual ServerDetails GetServerDetails() = 0;
    // Empty while there is no scan session.
    virtual std::shared_ptr<ScanAPIComponent> GetScanAPIComponent() = 0;

    // Callers that have the address at hand may pass it; it is not used.
    bool ProbeServer(const wxString& /*ip*/) { return ProbeServer(); }

protected:
    // Guards the texts that a connect rewrites while other threads read.
    mutable std::mutex m_textMutex;
    wxString m_strIP;
    wxString m_strName;
    wxString m_strConnectedUser;
    std::atomic<KVNTypes::ServerStatus> m_eStatus;
};
