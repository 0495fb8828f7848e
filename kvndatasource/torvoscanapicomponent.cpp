#include "kvndatasource/torvoscanapicomponent.h"

#include "kvndatasource/authenticator.h"
#include "kvndatasource/localecomponent.h"
#include "kvndatasource/scanattributeutil.h"
#include "kvndatasource/scansessionregistry.h"
#include "kvndatasource/serverapiutil.h"
#include "kvndatasource/torvokmservermailbox.h"
#include "kvndatasource/torvoscannercapability.h"
#include "kvndatasource/torvoserver.h"
#include "kvndatasource/torvoservermailbox.h"
#include "kvnservices/kvnlogger.h"

#include <atomic>
#include <condition_variable>

#include <wx/intl.h>

namespace
{

std::atomic<long long> g_firstEventTimeoutMs{10000};
std::atomic<long long> g_silenceLimitMs{120000};

std::uint64_t HandleKey(VelkoraConnection connection)
{
    return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(connection));
}

// Reads a name/value array pair of count entries into map; a later name
// replaces an earlier one.
void ReadPairs(char** names, char** values, int count, std::map<wxString, wxString>& map)
{
    if (count <= 0 || !names || !values)
        return;
    for (int i = 0; i < count; ++i)
    {
        if (names[i])
            map[VelkoraUtil::FromLocal(names[i])] = VelkoraUtil::FromLocal(values[i]);
    }
}

using EventCopy = std::shared_ptr<VelkoraUtil::KVNVelkoraScanEventEx>;
using AlertCopy = std::shared_ptr<VelkoraScanAlert>;

EventCopy CopyEvent(const VelkoraScanEventEx& event)
{
    EventCopy copy(new VelkoraUtil::KVNVelkoraScanEventEx,
                   [](VelkoraUtil::KVNVelkoraScanEventEx* e)
                   {
                       if (e->attributes)
                           freeVelkoraAttributes(e->attributes);
                       delete e;
                   });
    copy->type = event.type;
    copy->scanId = event.scanId;
    copy->connection = event.connection;
    copy->attributes = nullptr;
    if (event.attributes)
        duplicateVelkoraAttributes(&copy->attributes, &event.attributes);
    return copy;
}

AlertCopy CopyAlert(const VelkoraScanAlert& alert)
{
    AlertCopy copy(new VelkoraScanAlert(alert),
                   [](VelkoraScanAlert* a)
                   {
                       delete[] a->text;
                       delete a;
                   });
    // Exactly the bytes the alert says it has; the text need not end in a zero.
    copy->text = VelkoraUtil::DuplicateString(alert.text, alert.length);
    if (!copy->text)
        copy->length = 0;
    return copy;
}

} // namespace

struct TorvoScanAPIComponent::ScanState
{
    std::mutex mutex;
    std::condition_variable firstEvent;
    std::condition_variable scanEnded;
    std::int32_t currentScanId = 0;
    std::int32_t lastEventType = -1;
    std::int32_t lastEventScanId = 0;
    VelkoraConnection lastEventConnection = nullptr;
    bool firstEventWait = false;
    bool scanActive = false;
    std::int32_t pageCounter = 0;
    bool scanEndedFlag = false;
    // The connection is gone: nothing will end a wait any more.
    bool aborted = false;
    // The watch over the running scan: when the server last said anything,
    // which start is watched, and whether that scan was given up.
    std::condition_variable watch;
    std::chrono::steady_clock::time_point lastActivity{};
    std::uint64_t scanSerial = 0;
    bool watching = false;
    bool silenced = false;
    bool stopWatch = false;
};

ScanAPIComponent::ScanAPIComponent() = default;
ScanAPIComponent::~ScanAPIComponent() = default;

void ScanAPIComponent::SetSilenceLimit(std::chrono::milliseconds limit)
{
    g_silenceLimitMs = limit.count();
}

std::chrono::milliseconds ScanAPIComponent::GetSilenceLimit()
{
    return std::chrono::milliseconds(g_silenceLimitMs.load());
}

void TorvoScanAPIComponent::SetFirstEventTimeout(std::chrono::milliseconds timeout)
{
    g_firstEventTimeoutMs = timeout.count();
}

std::chrono::milliseconds TorvoScanAPIComponent::GetFirstEventTimeout()
{
    return std::chrono::milliseconds(g_firstEventTimeoutMs.load());
}

TorvoScanAPIComponent::TorvoScanAPIComponent(TorvoServer* server)
    : m_state(new ScanState), m_link(server->GetLink()), m_serverIp(server->GetIP()),
      m_connection(server->GetConnectionHandle()), m_pLocale(server->GetLocaleComponent())
{
    ScanSessionRegistry::Add(HandleKey(m_connection), this);
    InitScanSession();
}

TorvoScanAPIComponent::~TorvoScanAPIComponent()
{
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        m_state->stopWatch = true;
        m_state->watch.notify_all();
    }
    if (m_watchdog.joinable())
    {
        if (m_watchdog.get_id() == std::this_thread::get_id())
            m_watchdog.detach();
        else
            m_watchdog.join();
    }
    if (m_bSubscribed)
    {
        NB_cancel_block_destroy(&m_eventTicket);
        NB_cancel_block_destroy(&m_alertTicket);
    }
    ScanSessionRegistry::Remove(HandleKey(m_connection), this);
    AbortWaits();
}

void TorvoScanAPIComponent::InitScanSession()
{
    m_defaultMailbox = std::make_shared<TorvoServerMailBox>(m_link, wxString(), wxString());
    m_attributeUtil = std::make_shared<ScanAttributeUtil>(ScanAttributeUtil::AttributeMap(),
                                                          ScanAttributeUtil::AttributeMap(), m_pLocale);

    VelkoraAttributes* list = nullptr;
    if (SCAN_serverAttributes(m_link->GetScanSession(), &list, 0) != 0)
        return;
    std::map<wxString, wxString> serverAttributes;
    if (list)
    {
        ReadPairs(list->names, list->values, list->count, serverAttributes);
        const int count = list->count > 0 ? list->count : 0;
        freeStringList(list->names, count);
        freeStringList(list->values, count);
        velkora_free(list);
    }

    std::map<wxString, wxString> features;
    char** names = nullptr;
    char** values = nullptr;
    int count = 0;
    if (FEAT_getFeatureList(m_connection, &names, &values, &count, 0) == 0)
    {
        ReadPairs(names, values, count, features);
        freeStringList(names, count > 0 ? count : 0);
        freeStringList(values, count > 0 ? count : 0);
    }

    m_attributeUtil->SetMaps(serverAttributes, features);
    m_capability = std::make_shared<TorvoScannerCapability>(m_link, serverAttributes, features);
    m_authenticator = std::make_shared<TorvoServerAuthenticator>(m_link, m_capability);

    SCAN_getEventsEx(m_connection, &TorvoScanAPIComponent::OnScanEvent, &m_eventTicket);
    SCAN_getAlertEvents(m_connection, &TorvoScanAPIComponent::OnScanAlert, &m_alertTicket);
    m_bSubscribed = true;
}

// ---- Getters and logins ------------------------------------------------------

std::shared_ptr<ScannerCapability> TorvoScanAPIComponent::GetScannerCapability()
{
    return m_capability;
}

std::shared_ptr<ServerAuthenticator> TorvoScanAPIComponent::GetServerAuthenticator()
{
    return m_authenticator;
}

std::shared_ptr<MailBox> TorvoScanAPIComponent::GetDefaultMailBox()
{
    std::lock_guard<std::mutex> lock(m_mailboxMutex);
    return m_defaultMailbox;
}

void TorvoScanAPIComponent::SetCurrentMailBox(std::shared_ptr<MailBox> mailbox)
{
    std::lock_guard<std::mutex> lock(m_mailboxMutex);
    m_currentMailbox = std::move(mailbox);
}

std::shared_ptr<MailBox> TorvoScanAPIComponent::GetCurrentMailBox()
{
    std::lock_guard<std::mutex> lock(m_mailboxMutex);
    return m_currentMailbox;
}

std::shared_ptr<MailBox> TorvoScanAPIComponent::LoginToMailBox(const wxString& mailbox,
                                                               const wxString& password, const wxString& user,
                                                               const wxString& userPassword)
{
    // A set-up that stopped early left nothing to check credentials with.
    if (!m_capability || !m_authenticator)
        return nullptr;
    if (m_capability->IsEngineBoxEnabled())
    {
        if (m_authenticator->CheckEngineBoxMailBox(user, userPassword, mailbox, password) != 0)
            return nullptr;
        return std::make_shared<TorvoKMServerMailbox>(m_link, mailbox, password, user, userPassword);
    }
    return OpenMailBox(mailbox, password);
}

std::shared_ptr<MailBox> TorvoScanAPIComponent::OpenMailBox(const wxString& mailbox, const wxString& password)
{
    if (!m_authenticator)
        return nullptr;
    if (m_authenticator->CheckMailBox(mailbox, password) != 0)
        return nullptr;
    const wxString authId =
        std::static_pointer_cast<TorvoServerAuthenticator>(m_authenticator)->GetAuthID(mailbox);

    std::shared_ptr<MailBox> cached;
    {
        std::lock_guard<std::mutex> lock(m_mailboxMutex);
        auto it = m_mailboxCache.find(authId);
        if (it != m_mailboxCache.end())
            cached = it->second;
    }
    if (cached)
    {
        cached->Refresh();
        return cached;
    }

    auto opened = std::make_shared<TorvoServerMailBox>(m_link, authId, password);
    opened->SetMailBoxName(mailbox);
    std::lock_guard<std::mutex> lock(m_mailboxMutex);
    // Another login may have opened it meanwhile: the first one stays.
    auto inserted = m_mailboxCache.emplace(authId, opened);
    return inserted.first->second;
}

// ---- Remote scan ---------------------------------------------------------------

int TorvoScanAPIComponent::InitiateScan(const ScannerAttribute settings[6], int* jobId, bool noWait)
{
    ScanAttributes* attributes = m_attributeUtil->BuildInitiateScanAttributes(settings);
    ScanState& state = *m_state;
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        state.scanEndedFlag = false;
        state.scanActive = true;
        state.pageCounter = 0;
        state.lastEventType = -1;
        state.lastEventScanId = 0;
        state.firstEventWait = true;
        state.currentScanId = -1;
    }

    int scanId = -1;
    const int rc = SCAN_initiateScan(m_link->GetScanSession(), attributes, &scanId, 0);
    if (rc != 0)
    {
        KVN_LOG_DEBUG << m_serverIp << " Scan Initiate Failed with error code " << rc;
        {
            std::lock_guard<std::mutex> lock(state.mutex);
            state.scanActive = false;
            state.firstEventWait = false;
        }
        VelkoraUtil::FreeScanAttributes(attributes);
        return rc == VELKORA_E_BUSY ? 2 : 1;
    }

    wxString described;
    for (int i = 0; i < ScannerAttribute::SettingCount; ++i)
    {
        if (i > 0)
            described << wxS(", ");
        described << settings[i].key << wxS("::") << settings[i].value;
    }
    KVN_LOG_DEBUG << m_serverIp << " Scan initiated with attributes  [" << described << " ]";

    std::unique_lock<std::mutex> lock(state.mutex);
    state.currentScanId = scanId;
    // From now on the scan is watched: silence past the limit gives it up.
    state.lastActivity = std::chrono::steady_clock::now();
    ++state.scanSerial;
    state.silenced = false;
    state.watching = state.scanActive;
    if (!m_watchdog.joinable())
        m_watchdog = std::thread([this] { WatchScans(); });
    state.watch.notify_all();
    // Any event of this server ends the first wait, whatever its scan id.
    state.firstEvent.wait_until(lock, std::chrono::steady_clock::now() + GetFirstEventTimeout(),
                                [&state]
                                {
                                    return state.aborted || state.silenced ||
                                           !(state.lastEventType == -1 &&
                                             state.lastEventScanId != state.currentScanId);
                                });

    if (!noWait && !state.silenced)
    {
        const std::int32_t finishId = state.currentScanId;
        lock.unlock();
        const int finishRc = SCAN_finish(m_link->GetScanSession(), finishId, 0);
        lock.lock();
        if (finishRc != 0)
            KVN_LOG_DEBUG << m_serverIp << " SCAN_finish failed with code " << finishRc;
        // Also after a failed finish the end comes as an event: the scan may
        // have ended before the finish reached the server, and one that never
        // ends is given up after the silence limit.
        state.scanEnded.wait(lock, [&state] { return state.scanEndedFlag || state.aborted; });
        const bool refresh = finishRc == 0 && !state.aborted && !state.silenced;
        lock.unlock();
        if (refresh)
            RefreshMailBoxWithJob(finishId);
        lock.lock();
    }

    const std::int32_t resultId = state.currentScanId;
    const bool silenced = !noWait && state.silenced;
    state.firstEventWait = false;
    lock.unlock();
    if (jobId)
        *jobId = resultId;
    VelkoraUtil::FreeScanAttributes(attributes);

    if (resultId == 0 || resultId == -1)
    {
        KVN_LOG_DEBUG << m_serverIp << " Scan Initiate failed, returned id is " << resultId;
        return 1;
    }
    if (silenced)
        return 1; // no job came of it
    return 0;
}

bool TorvoScanAPIComponent::CancelScan()
{
    std::int32_t scanId;
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        scanId = m_state->currentScanId;
    }
    return SCAN_cancelScan(m_link->GetScanSession(), scanId, 0, 0) == 0;
}

void TorvoScanAPIComponent::AbortWaits()
{
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->aborted = true;
    m_state->firstEvent.notify_all();
    m_state->scanEnded.notify_all();
    m_state->watch.notify_all();
}

void TorvoScanAPIComponent::WatchScans()
{
    ScanState& state = *m_state;
    std::unique_lock<std::mutex> lock(state.mutex);
    while (!state.stopWatch)
    {
        if (!state.watching || !state.scanActive || state.aborted)
        {
            state.watch.wait(lock);
            continue;
        }
        const auto deadline = state.lastActivity + GetSilenceLimit();
        if (std::chrono::steady_clock::now() < deadline)
        {
            state.watch.wait_until(lock, deadline);
            continue;
        }
        state.watching = false;
        const std::uint64_t serial = state.scanSerial;
        lock.unlock();
        Enqueue([this, serial] { GiveUpSilentScan(serial); });
        lock.lock();
    }
}

void TorvoScanAPIComponent::GiveUpSilentScan(std::uint64_t scanSerial)
{
    ScanState& state = *m_state;
    std::int32_t scanId = 0;
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        if (state.scanSerial != scanSerial || !state.scanActive || state.aborted)
            return;
        if (std::chrono::steady_clock::now() - state.lastActivity < GetSilenceLimit())
        {
            // An event came while this waited in the queue: watch on.
            state.watching = true;
            state.watch.notify_all();
            return;
        }
        state.scanActive = false;
        state.silenced = true;
        scanId = state.currentScanId;
        state.firstEvent.notify_all();
    }
    KVN_LOG_WARNING << m_serverIp << " Scan " << scanId << " sent nothing for "
                    << static_cast<long long>(GetSilenceLimit().count()) << " ms; given up";
    // Where the server still listens, the cancel frees its scanner for the next scan.
    const int rc = SCAN_cancelScan(m_link->GetScanSession(), scanId, 0, 0);
    if (rc != 0)
        KVN_LOG_DEBUG << m_serverIp << " Cancelling the silent scan failed with code " << rc;
    KVNScanEvent timedOut;
    timedOut.serverIp = m_serverIp;
    timedOut.type = ScanTimeout;
    timedOut.scanId = scanId;
    ScanEventSignal(timedOut);
    NotifyScanEnded();
}

void TorvoScanAPIComponent::NotifyScanEnded()
{
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->scanEndedFlag = true;
    m_state->scanEnded.notify_all();
}

// ---- Events from the server ---------------------------------------------------

void TorvoScanAPIComponent::OnScanEvent(VelkoraScanEventEx* event)
{
    if (!event)
        return;
    std::shared_ptr<TorvoScanAPIComponent> component =
        ScanSessionRegistry::Find(HandleKey(event->connection));
    if (!component)
        return;
    EventCopy copy = CopyEvent(*event);
    TorvoScanAPIComponent* target = component.get();
    component->Enqueue([target, copy] { target->ProcessScanEvent_internal(copy.get()); });
}

void TorvoScanAPIComponent::OnScanAlert(VelkoraScanAlert* alert)
{
    if (!alert)
        return;
    std::shared_ptr<TorvoScanAPIComponent> component =
        ScanSessionRegistry::Find(HandleKey(alert->connection));
    if (!component)
        return;
    AlertCopy copy = CopyAlert(*alert);
    TorvoScanAPIComponent* target = component.get();
    component->Enqueue([target, copy] { target->ProcessAlert_internal(copy.get()); });
}

void TorvoScanAPIComponent::Enqueue(std::function<void()> work)
{
    bool startDrain = false;
    {
        std::lock_guard<std::mutex> lock(m_queueMutex);
        m_queue.push_back(std::move(work));
        if (!m_bDraining)
        {
            m_bDraining = true;
            startDrain = true;
        }
    }
    if (!startDrain)
        return;
    // The task holds the component only weakly: once the server has let go
    // of it, what is still queued is dropped with it.
    std::weak_ptr<TorvoScanAPIComponent> weak = weak_from_this();
    const bool queued = m_link->Schedule(
        [weak]
        {
            if (auto self = weak.lock())
                self->DrainQueue();
        });
    if (!queued)
    {
        // The server is gone: nothing will drain, so nothing stays queued.
        std::lock_guard<std::mutex> lock(m_queueMutex);
        m_queue.clear();
        m_bDraining = false;
    }
}

void TorvoScanAPIComponent::DrainQueue()
{
    for (;;)
    {
        std::function<void()> work;
        {
            std::lock_guard<std::mutex> lock(m_queueMutex);
            if (m_queue.empty())
            {
                m_bDraining = false;
                return;
            }
            work = std::move(m_queue.front());
            m_queue.pop_front();
        }
        work();
    }
}

void TorvoScanAPIComponent::ProcessScanEvent_internal(VelkoraUtil::KVNVelkoraScanEventEx* event)
{
    ScanState& state = *m_state;
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        state.lastEventType = event->type;
        state.lastEventScanId = event->scanId;
        state.lastEventConnection = event->connection;
        state.lastActivity = std::chrono::steady_clock::now();
        if (state.firstEventWait)
            state.firstEvent.notify_all();
    }

    KVNScanEvent scanEvent;
    scanEvent.type = NoScanEvent;
    bool ends = false;
    bool configChanged = false;
    switch (event->type)
    {
    case VELKORA_SCAN_EVENT_CREATED:
        KVN_LOG_DEBUG << m_serverIp << " Scan Created with id " << event->scanId;
        scanEvent.type = JobCreated;
        RefreshMailBoxWithJob(event->scanId);
        ends = true;
        break;
    case VELKORA_SCAN_EVENT_DELETED:
    {
        KVN_LOG_DEBUG << m_serverIp << " Scan deleted with id " << event->scanId;
        scanEvent.type = JobDeleted;
        if (std::shared_ptr<MailBox> current = GetCurrentMailBox())
            current->Refresh();
        if (std::shared_ptr<MailBox> fallback = GetDefaultMailBox())
            fallback->Refresh();
        break;
    }
    case VELKORA_SCAN_EVENT_CANCELLED:
        KVN_LOG_DEBUG << m_serverIp << " Scan cancelled with id " << event->scanId;
        scanEvent.type = ScanCancelled;
        ends = true;
        break;
    case VELKORA_SCAN_EVENT_FAILED:
        KVN_LOG_DEBUG << m_serverIp << " Scan failed with id " << event->scanId;
        scanEvent.type = ScanFailed;
        ends = true;
        break;
    case VELKORA_SCAN_EVENT_SCANNING:
        scanEvent.type = Scanning;
        break;
    case VELKORA_SCAN_EVENT_TIMEOUT:
        KVN_LOG_DEBUG << m_serverIp << " Scan timeout with id " << event->scanId;
        scanEvent.type = ScanTimeout;
        ends = true;
        break;
    case VELKORA_SCAN_EVENT_CONFIG_CHANGED:
        KVN_LOG_DEBUG << m_serverIp << " Scan config changed ";
        configChanged = true;
        break;
    case VELKORA_SCAN_EVENT_PAGE:
    {
        scanEvent.type = PageScanned;
        std::lock_guard<std::mutex> lock(state.mutex);
        scanEvent.pageNumber = ++state.pageCounter;
        break;
    }
    default:
        break;
    }
    scanEvent.scanId = event->scanId;
    scanEvent.serverIp = m_serverIp;

    bool raise = false;
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        raise = scanEvent.type != NoScanEvent && state.scanActive;
        // The scan is over: later events wait for the next start. Cleared
        // before the waiter wakes, so a start it makes next is not undone.
        if (ends)
            state.scanActive = false;
    }
    if (raise)
        ScanEventSignal(scanEvent);
    if (ends)
        NotifyScanEnded();

    if (configChanged)
    {
        const bool allowed = m_capability && m_capability->IsRemoteScanInitiationAllowed();
        ScanAlertSignal(allowed ? wxString() : wxGetTranslation("Please enable Remote Scan from copier."));
    }
}

void TorvoScanAPIComponent::ProcessAlert_internal(VelkoraScanAlert* alert)
{
    if (alert->type != 1)
        return;
    wxString text =
        VelkoraUtil::FromLocal(alert->text, alert->text ? static_cast<std::size_t>(alert->length) : 0);
    if (m_pLocale)
        text = m_pLocale->GetLocalizedString(text);
    ScanAlertSignal(text);
}

void TorvoScanAPIComponent::RefreshMailBoxWithJob(std::int32_t jobId)
{
    std::shared_ptr<MailBox> fallback = GetDefaultMailBox();
    if (fallback && fallback->IsJobInMailbox(jobId))
    {
        fallback->Refresh();
        return;
    }
    std::shared_ptr<MailBox> current = GetCurrentMailBox();
    if (current && current->IsJobInMailbox(jobId))
        current->Refresh();
}
