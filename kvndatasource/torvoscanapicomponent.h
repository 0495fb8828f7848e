#pragma once

// The scan component of a Torvo server. Made by the server's connect sequence
// once its scan session is open (std::make_shared<TorvoScanAPIComponent>(this));
// the set-up reads the scanner's attributes and features, makes the default
// mailbox, the capability and the authenticator, and subscribes to the
// server's scan events and alerts.

#include "kvndatasource/kvndatasourceapi.h"
#include "kvndatasource/scanapicomponent.h"

#include <velkora/velkora.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include <wx/string.h>

class LocaleComponent;
class ScanAttributeUtil;
class ServerLink;
class ServerTaskPool;
class TorvoServer;
namespace VelkoraUtil
{
struct KVNVelkoraScanEventEx;
}

class KVNDATASOURCE_API TorvoScanAPIComponent : public ScanAPIComponent,
                                                public std::enable_shared_from_this<TorvoScanAPIComponent>
{
public:
    // Works through the server's link: once the server is released, its
    // calls fail and nothing more is queued.
    explicit TorvoScanAPIComponent(TorvoServer* server);
    // Ends the subscriptions, removes this component's registry entry and
    // wakes a caller still waiting in InitiateScan.
    ~TorvoScanAPIComponent() override;

    std::shared_ptr<ScannerCapability> GetScannerCapability() override;
    std::shared_ptr<MailBox> GetDefaultMailBox() override;
    void SetCurrentMailBox(std::shared_ptr<MailBox> mailbox) override;
    std::shared_ptr<MailBox> GetCurrentMailBox() override;
    std::shared_ptr<MailBox> LoginToMailBox(const wxString& mailbox, const wxString& password,
                                            const wxString& user, const wxString& userPassword) override;
    std::shared_ptr<MailBox> OpenMailBox(const wxString& mailbox, const wxString& password) override;
    int InitiateScan(const ScannerAttribute settings[6], int* jobId, bool noWait) override;
    bool CancelScan() override;
    void CancelScanInBackground() override;
    std::shared_ptr<ServerAuthenticator> GetServerAuthenticator() override;

    // Callbacks given to the server-access API. They run on its threads, look
    // the component up by the connection handle, copy and queue; they never
    // wait for the processing.
    static void OnScanEvent(VelkoraScanEventEx* event);
    static void OnScanAlert(VelkoraScanAlert* alert);

    // How long InitiateScan waits for the first event of a new scan
    // (10 seconds unless changed; tests shorten it). Process-wide.
    static void SetFirstEventTimeout(std::chrono::milliseconds timeout);
    static std::chrono::milliseconds GetFirstEventTimeout();

    // Wakes a caller waiting in InitiateScan for good: the server's
    // connection is going or gone, so no event will end the scan. Called by
    // the server's disconnect and lost-link handling.
    void AbortWaits();

private:
    struct ScanState;

    void InitScanSession();
    // Queues work for the server's pool; events and alerts of one component
    // are processed one at a time, in the order they arrived.
    void Enqueue(std::function<void()> work);
    void DrainQueue();
    void ProcessScanEvent_internal(VelkoraUtil::KVNVelkoraScanEventEx* event);
    void ProcessAlert_internal(VelkoraScanAlert* alert);
    void RefreshMailBoxWithJob(std::int32_t jobId);
    void NotifyScanEnded();
    // Claims the cancel of the scan started last: false when a cancel of
    // that scan was sent already (answer then holds what it answered), or
    // when the scan's start is still on its way (the start then sends it;
    // deferredStart, when given, then tells which start).
    bool ClaimCancel(std::int32_t& scanId, bool& answer, std::uint64_t* deferredStart);
    // Sends the cancel claimed for scanId from the cancel worker.
    void QueueCancel(std::int32_t scanId);
    // Sends the cancel claimed for scanId, logs and records the answer. Needs
    // no component: it may run on the cancel worker after the component is gone.
    static bool SendCancel(const std::shared_ptr<ServerLink>& link, const std::shared_ptr<ScanState>& state,
                           const wxString& serverIp, std::int32_t scanId);

    // Subscriptions.
    VelkoraTicket m_eventTicket{};
    VelkoraTicket m_alertTicket{};
    bool m_bSubscribed = false;

    // Scan state and the waits of InitiateScan, under one lock. Shared with
    // a cancel sent in the background.
    std::shared_ptr<ScanState> m_state;

    // The worker that sends a cancel in the background, made with the first
    // one. Not the server's pool: the server waits for its pool before it
    // disconnects, and a cancel may wait on the server until the link closes.
    // A queued cancel holds the worker, so that it outlives this component.
    std::shared_ptr<ServerTaskPool> m_cancelWorker;

    std::mutex m_queueMutex;
    std::deque<std::function<void()>> m_queue;
    bool m_bDraining = false;

    std::shared_ptr<ServerLink> m_link;
    wxString m_serverIp;
    VelkoraConnection m_connection = nullptr;
    std::shared_ptr<LocaleComponent> m_pLocale;

    std::shared_ptr<ScanAttributeUtil> m_attributeUtil;
    std::shared_ptr<ScannerCapability> m_capability;
    // Guards the mailbox cache and the two mailbox pointers, which the user
    // interface changes while the pool reads them.
    std::mutex m_mailboxMutex;
    std::map<wxString, std::shared_ptr<MailBox>> m_mailboxCache;
    std::shared_ptr<MailBox> m_defaultMailbox;
    std::shared_ptr<MailBox> m_currentMailbox;
    std::shared_ptr<ServerAuthenticator> m_authenticator;
};
