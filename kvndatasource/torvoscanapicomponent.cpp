#include "kvndatasource/torvoscanapicomponent.h"

#include "kvndatasource/authenticator.h"
#include "kvndatasource/localecomponent.h"
#include "kvndatasource/scanattributeutil.h"
#include "kvndatasource/scansessionregistry.h"
#include "kvndatasource/serverapiutil.h"
#include "kvndatasource/servertaskpool.h"
#include "kvndatasource/torvokmservermailbox.h"
#include "kvndatasource/torvoscannercapability.h"
#include "kvndatasource/torvoserver.h"
#include "kvndatasource/torvoservermailbox.h"
#include "kvnservices/kvnlogger.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>

#include <wx/intl.h>

namespace
{

std::atomic<long long> g_firstEventTimeoutMs{10000};

// How many ids of earlier scans are remembered to tell their late events.
constexpr std::size_t kEarlierScanIds = 16;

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
    // A start is on its way to the server: its scan has no id yet.
    bool starting = false;
    std::int32_t pageCounter = 0;
    bool scanEndedFlag = false;
    // The connection is gone: nothing will end a wait any more.
    bool aborted = false;
    // Ids of scans started here before the current one, newest last: their
    // late events never end, fail or complete the current scan.
    std::deque<std::int32_t> earlierScanIds;
    // The cancel of the current scan: not sent, on its way, or answered.
    enum CancelState
    {
        NoCancel,
        CancelSent,
        CancelAccepted,
        CancelRefused,
    };
    CancelState cancelState = NoCancel;
    std::int32_t cancelScanId = 0;
    // A cancel asked for while the start was on its way: sent as soon as the
    // server gives the scan's id, dropped when the start fails or the id is
    // none (0 or -1).
    bool cancelPending = false;
    // Starts begun and starts the server has answered, counted: a cancel
    // asked for during a start waits for that start's answer.
    std::uint64_t startsBegun = 0;
    std::uint64_t startsAnswered = 0;
    // The scan the cancel asked for during the last answered start went
    // to; 0 when it was dropped.
    std::int32_t deferredCancelScanId = 0;
    // Wakes a cancel waiting for a start's answer, and a start waiting for
    // a cancel's answer.
    std::condition_variable cancelChanged;

    bool IsEarlierScan(std::int32_t scanId) const
    {
        return scanId != currentScanId &&
               std::find(earlierScanIds.begin(), earlierScanIds.end(), scanId) != earlierScanIds.end();
    }
};

ScanAPIComponent::ScanAPIComponent() = default;
ScanAPIComponent::~ScanAPIComponent() = default;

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
    std::int32_t previousScanId;
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        state.scanEndedFlag = false;
        state.scanActive = true;
        state.pageCounter = 0;
        state.lastEventType = -1;
        state.lastEventScanId = 0;
        state.firstEventWait = true;
        state.starting = true;
        ++state.startsBegun;
        previousScanId = state.currentScanId;
        // From here on what the previous scan still sends is late.
        if (previousScanId > 0 && std::find(state.earlierScanIds.begin(), state.earlierScanIds.end(),
                                            previousScanId) == state.earlierScanIds.end())
        {
            state.earlierScanIds.push_back(previousScanId);
            if (state.earlierScanIds.size() > kEarlierScanIds)
                state.earlierScanIds.pop_front();
        }
        state.currentScanId = -1;
    }

    int scanId = -1;
    const int rc = SCAN_initiateScan(m_link->GetScanSession(), attributes, &scanId, 0);
    if (rc != 0)
    {
        KVN_LOG_DEBUG << m_serverIp << " Scan Initiate Failed with error code " << rc;
        bool cancelDropped = false;
        {
            std::lock_guard<std::mutex> lock(state.mutex);
            state.scanActive = false;
            state.firstEventWait = false;
            state.starting = false;
            cancelDropped = state.cancelPending;
            state.cancelPending = false;
            state.startsAnswered = state.startsBegun;
            state.deferredCancelScanId = 0;
            // No scan started: the last one started stays the one a cancel
            // is for.
            state.currentScanId = previousScanId;
        }
        state.cancelChanged.notify_all();
        if (cancelDropped)
            KVN_LOG_DEBUG << m_serverIp << " No scan started: the cancel asked for meanwhile is not sent";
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
    state.starting = false;
    // A server that gives an id again gives it to this scan now.
    state.earlierScanIds.erase(std::remove(state.earlierScanIds.begin(), state.earlierScanIds.end(), scanId),
                               state.earlierScanIds.end());
    // A cancel that came while the start was on its way goes now that the
    // scan has an id; over a connection that is going, the server ends the
    // scan itself. Without a usable id there is nothing to cancel, and
    // nothing to finish either: a finish would file what the user cancelled.
    const bool usableId = scanId != 0 && scanId != -1;
    const bool cancelNow = state.cancelPending && !state.aborted && usableId;
    const bool cancelDropped = state.cancelPending && !cancelNow;
    state.cancelPending = false;
    state.cancelState = cancelNow ? ScanState::CancelSent : ScanState::NoCancel;
    state.cancelScanId = cancelNow ? scanId : 0;
    state.startsAnswered = state.startsBegun;
    state.deferredCancelScanId = cancelNow ? scanId : 0;
    state.cancelChanged.notify_all();
    if (cancelDropped)
        KVN_LOG_DEBUG << m_serverIp << " Scan " << scanId
                      << " started without a usable id: the cancel asked for"
                      << " meanwhile is not sent, nor the scan finished";
    if (cancelNow)
    {
        lock.unlock();
        KVN_LOG_DEBUG << m_serverIp << " Cancel asked for during the start of scan " << scanId
                      << ": sent now";
        QueueCancel(scanId);
        lock.lock();
    }
    // Any event of this server ends the first wait, whatever its scan id.
    state.firstEvent.wait_until(lock, std::chrono::steady_clock::now() + GetFirstEventTimeout(),
                                [&state] {
                                    return state.aborted || !(state.lastEventType == -1 &&
                                                              state.lastEventScanId != state.currentScanId);
                                });

    if (!noWait && !(cancelDropped && !usableId))
    {
        const std::int32_t finishId = state.currentScanId;
        // A scan cancelled already is not finished: the finish could reach
        // the server before the cancel and file what the user cancelled. A
        // cancel on its way is answered first; one the server refused leaves
        // the scan as it was, to be finished.
        state.cancelChanged.wait(lock,
                                 [&state, finishId]
                                 {
                                     return state.aborted || state.scanEndedFlag ||
                                            !(state.cancelState == ScanState::CancelSent &&
                                              state.cancelScanId == finishId);
                                 });
        const bool cancelled =
            state.cancelScanId == finishId &&
            (state.cancelState == ScanState::CancelSent || state.cancelState == ScanState::CancelAccepted);
        int finishRc = 0;
        if (!cancelled)
        {
            lock.unlock();
            finishRc = SCAN_finish(m_link->GetScanSession(), finishId, 0);
            lock.lock();
            if (finishRc != 0)
                KVN_LOG_DEBUG << m_serverIp << " SCAN_finish failed with code " << finishRc;
        }
        // Also after a failed finish the end comes as an event (the scan may
        // have ended before the finish reached the server): a cancel, the
        // server's own time-out or a lost connection ends what never ends.
        state.scanEnded.wait(lock, [&state] { return state.scanEndedFlag || state.aborted; });
        const bool refresh = !cancelled && finishRc == 0 && !state.aborted;
        lock.unlock();
        if (refresh)
            RefreshMailBoxWithJob(finishId);
        lock.lock();
    }

    const std::int32_t resultId = state.currentScanId;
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
    return 0;
}

bool TorvoScanAPIComponent::ClaimCancel(std::int32_t& scanId, bool& answer, std::uint64_t* deferredStart)
{
    bool deferred = false;
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        scanId = m_state->currentScanId;
        if (m_state->starting)
        {
            // The server would refuse a cancel without the scan's id: the
            // start sends it once the id is known.
            m_state->cancelPending = true;
            deferred = true;
            answer = false;
            if (deferredStart)
                *deferredStart = m_state->startsBegun;
        }
        else if (m_state->cancelState != ScanState::NoCancel && m_state->cancelScanId == scanId)
        {
            answer = m_state->cancelState != ScanState::CancelRefused;
        }
        else
        {
            m_state->cancelState = ScanState::CancelSent;
            m_state->cancelScanId = scanId;
            return true;
        }
    }
    if (deferred)
        KVN_LOG_DEBUG << m_serverIp << " Cancel of the scan being started: sent once the server gives its id";
    else
        KVN_LOG_DEBUG << m_serverIp << " Cancel of scan " << scanId << " sent already";
    return false;
}

bool TorvoScanAPIComponent::SendCancel(const std::shared_ptr<ServerLink>& link,
                                       const std::shared_ptr<ScanState>& state, const wxString& serverIp,
                                       std::int32_t scanId)
{
    const int rc = SCAN_cancelScan(link->GetScanSession(), scanId, 0, 0);
    if (rc == 0)
        KVN_LOG_INFO << serverIp << " Cancel of scan " << scanId << " accepted";
    else
        KVN_LOG_WARNING << serverIp << " Cancel of scan " << scanId << " not accepted, code " << rc;
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        if (state->cancelScanId == scanId && state->cancelState == ScanState::CancelSent)
            state->cancelState = rc == 0 ? ScanState::CancelAccepted : ScanState::CancelRefused;
    }
    state->cancelChanged.notify_all();
    return rc == 0;
}

bool TorvoScanAPIComponent::CancelScan()
{
    std::int32_t scanId = 0;
    bool answer = false;
    std::uint64_t deferredStart = 0;
    if (ClaimCancel(scanId, answer, &deferredStart))
        return SendCancel(m_link, m_state, m_serverIp, scanId);
    if (deferredStart == 0)
        return answer;
    // Asked during a start: the answer is that of the cancel the start sends
    // once it has the scan's id, false when it sends none.
    ScanState& state = *m_state;
    std::unique_lock<std::mutex> lock(state.mutex);
    state.cancelChanged.wait(lock, [&state, deferredStart]
                             { return state.aborted || state.startsAnswered >= deferredStart; });
    const std::int32_t sentFor = state.startsAnswered == deferredStart ? state.deferredCancelScanId : 0;
    if (sentFor == 0)
        return false;
    state.cancelChanged.wait(lock,
                             [&state, sentFor] {
                                 return state.aborted || state.cancelScanId != sentFor ||
                                        state.cancelState != ScanState::CancelSent;
                             });
    return state.cancelScanId == sentFor && state.cancelState == ScanState::CancelAccepted;
}

void TorvoScanAPIComponent::CancelScanInBackground()
{
    std::int32_t scanId = 0;
    bool answer = false;
    if (ClaimCancel(scanId, answer, nullptr))
        QueueCancel(scanId);
}

void TorvoScanAPIComponent::QueueCancel(std::int32_t scanId)
{
    // The task holds what the send needs, not the component: the server may
    // let go of it meanwhile.
    std::shared_ptr<ServerTaskPool> worker;
    {
        std::lock_guard<std::mutex> lock(m_queueMutex);
        if (!m_cancelWorker)
            m_cancelWorker = std::make_shared<ServerTaskPool>(1);
        worker = m_cancelWorker;
    }
    std::shared_ptr<ServerLink> link = m_link;
    std::shared_ptr<ScanState> state = m_state;
    const wxString serverIp = m_serverIp;
    worker->schedule([worker, link, state, serverIp, scanId] { SendCancel(link, state, serverIp, scanId); });
}

void TorvoScanAPIComponent::AbortWaits()
{
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->aborted = true;
    m_state->firstEvent.notify_all();
    m_state->scanEnded.notify_all();
    m_state->cancelChanged.notify_all();
}

void TorvoScanAPIComponent::NotifyScanEnded()
{
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->scanEndedFlag = true;
    m_state->scanEnded.notify_all();
    m_state->cancelChanged.notify_all();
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
    // An event of a scan started here before the current one (a cancelled
    // scan's cancelled event that comes after the next start) is late: it is
    // logged, a job it reports is refreshed, but it is not the current scan's.
    bool late = false;
    bool ofAScan = false; // an event of one scan, which may be late
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        switch (event->type)
        {
        case VELKORA_SCAN_EVENT_CREATED:
        case VELKORA_SCAN_EVENT_CANCELLED:
        case VELKORA_SCAN_EVENT_FAILED:
        case VELKORA_SCAN_EVENT_SCANNING:
        case VELKORA_SCAN_EVENT_TIMEOUT:
        case VELKORA_SCAN_EVENT_PAGE:
            ofAScan = true;
            late = state.IsEarlierScan(event->scanId);
            break;
        default:
            break;
        }
        state.lastEventType = event->type;
        state.lastEventScanId = event->scanId;
        state.lastEventConnection = event->connection;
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
        scanEvent.type = PageScanned; // counted below, when it is the current scan's
        break;
    default:
        break;
    }
    scanEvent.scanId = event->scanId;
    scanEvent.serverIp = m_serverIp;

    bool raise = false;
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        // Judged again where it takes effect: a start may have begun since
        // (a cancelled scan's end that comes as the user starts the next),
        // and an earlier scan's end must not end the one being started.
        late = late || (ofAScan && state.IsEarlierScan(event->scanId));
        if (late)
        {
            scanEvent.type = NoScanEvent;
            ends = false;
        }
        else if (scanEvent.type == PageScanned)
        {
            scanEvent.pageNumber = ++state.pageCounter;
        }
        raise = scanEvent.type != NoScanEvent && state.scanActive;
        // The scan is over: later events wait for the next start. Cleared
        // before the waiter wakes, so a start it makes next is not undone.
        if (ends)
            state.scanActive = false;
    }
    if (late)
        KVN_LOG_DEBUG << m_serverIp << " Event " << event->type << " of the earlier scan " << event->scanId
                      << " comes after the next start; not passed on";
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
