/*
 * Runs the life of one server connection: claiming a status, connecting, reading what the server
 * is, making the locale and scan components, and tearing all of it down again. Status changes go
 * through one queue and are signalled on the pool's threads in the order they were made.
 * Connecting, disconnecting and releasing exclude each other through m_connectionMutex, while the
 * status, the texts and the component pointers have their own short locks so that callers need not
 * wait for a connect. A lost link is reported at once from the API's thread, and its cleanup
 * follows on the pool. Each connection gets a generation number, which keeps a late cleanup from
 * hitting its successor.
 */
#include "kvndatasource/torvoserver.h"

#include "kvndatasource/kvnconfig.h"
#include "kvndatasource/kvndatasource.h"
#include "kvndatasource/localecomponent.h"
#include "kvndatasource/scannercapability.h"
#include "kvndatasource/torvoscanapicomponent.h"
#include "platform/textconv.h"

#include <kvnbuildsettings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

#include <wx/intl.h>

namespace
{

const char* const kApplicationName = "Kavenna";
const char* const kProtocol = "trpc";
const char* const kSystemDictionary = "QM5_SYSTEM";
const char* const kSystemVersionNumber = "ZLCSYSVERNUM";
const char* const kSystemVersionText = "ZLCSYSVER";
// A server with a value of 1 or more for one of these features is classed as OtherPlatform,
// provided its system version is at least 10.
const char* const kOtherPlatformFeatures[] = {"TorvoQuennet", "TorvoDrovel"};

// No server lists this many features; a larger count is garbage.
const int kMaxFeatureCount = 100000;

// The API may hand back a null text; it reads as empty.
wxString FromApi(const char* text)
{
    return text ? wxString::FromUTF8(text) : wxString();
}

// The language of the process's locale, "en_US" when it has none.
wxString CurrentLanguage()
{
    // There is no locale object until the application makes one, and a language unknown to
    // wxWidgets has no canonical name; both cases end in the default below.
    const wxLocale* locale = wxGetLocale();
    if (locale)
    {
        const wxString name = wxLocale::GetLanguageCanonicalName(locale->GetLanguage());
        if (!name.empty())
            return name;
    }
    return wxS("en_US");
}

int ConnectWithGuestFlags(const wxString& ip, const wxString& user, const wxString& password,
                          VelkoraConnection* handle)
{
    // The converted texts are kept in named strings because the call takes plain pointers, which
    // must stay valid until it returns.
    const std::string address = kvnplatform::ToUtf8(ip);
    const std::string userText = kvnplatform::ToUtf8(user);
    const std::string passwordText = kvnplatform::ToUtf8(password);
    return INIT_connectUTF8(address.c_str(), userText.c_str(), passwordText.c_str(), kApplicationName,
                            KVN_APPLICATION_KEY, kProtocol, -1, -1, 1, 1, false, handle, 0);
}

} // namespace

TorvoServer::TorvoServer(const wxString& ip) : Server(ip), m_pool(std::make_unique<ServerTaskPool>(2))
{
    // The link is given a plain pointer to the pool, so it has to be made after the pool and
    // invalidated before the pool is destroyed.
    m_link = std::make_shared<ServerLink>(GetIP(), m_pool.get());
}

TorvoServer::~TorvoServer()
{
    // Queued tasks hold a plain pointer to this object. An asynchronous connect may also still be
    // running, so the status is worth looking at only after this wait.
    m_pool->wait();
    if (GetServerStatus() == KVNTypes::Connected &&
        TransitionStatus(KVNTypes::Connected, KVNTypes::Disconnecting))
    {
        DisconnectFromServer();
    }
    // A lost link or a refused disconnect left tickets, sessions or the
    // handle behind: release them, so no callback can reach this object.
    ReleaseConnection(nullptr);
    // Mailboxes, readers and components kept past this point fail their
    // calls from here on; what they queued before still runs below.
    m_link->Invalidate();
    // The notifications scheduled above reach their slots while the object
    // is still whole.
    m_pool->wait();
    m_pool.reset();
}

int TorvoServer::GetTimeAdjustment()
{
    return m_link->GetTimeAdjustment();
}

bool TorvoServer::IsRemoteScanSupported()
{
    return m_bRemoteScan.load();
}

ServerDetails TorvoServer::GetServerDetails()
{
    // The details are returned as a copy made under the lock, since a connect on the pool may be
    // rewriting them.
    std::lock_guard<std::mutex> lock(m_textMutex);
    return m_details;
}

std::shared_ptr<ScanAPIComponent> TorvoServer::GetScanAPIComponent()
{
    // The caller gets a share of the component, which therefore survives a disconnect that happens
    // while it is in use.
    std::lock_guard<std::mutex> lock(m_componentMutex);
    return m_pScanComponent;
}

std::shared_ptr<LocaleComponent> TorvoServer::GetLocaleComponent()
{
    std::lock_guard<std::mutex> lock(m_componentMutex);
    return m_pLocaleComponent;
}

void TorvoServer::SetComponents(std::shared_ptr<ScanAPIComponent> scan,
                                std::shared_ptr<LocaleComponent> locale)
{
    // The old components go after the lock is let go: their destructors
    // may call back into this server.
    std::shared_ptr<ScanAPIComponent> oldScan;
    std::shared_ptr<LocaleComponent> oldLocale;
    {
        // Both pointers and the link's locale change under one lock. The callers in this class
        // hold m_connectionMutex, so they can read the pointer they want to keep and pass it back
        // in without another connect or disconnect changing it in between.
        std::lock_guard<std::mutex> lock(m_componentMutex);
        oldScan = std::exchange(m_pScanComponent, std::move(scan));
        oldLocale = std::exchange(m_pLocaleComponent, std::move(locale));
        m_link->SetLocaleComponent(m_pLocaleComponent);
    }
}

// ---- Status -----------------------------------------------------------------

void TorvoServer::QueueStatusLocked(KVNTypes::ServerStatus newStatus)
{
    // The caller holds m_statusMutex. Storing, queueing and scheduling under that one lock keeps
    // the queue in the order of the changes, with one task for each entry. The new status can be
    // read at once; the signal comes later, on a pool thread.
    m_eStatus.store(newStatus);
    m_pendingStatus.push_back(newStatus);
    m_pool->schedule([this] { RaiseNextStatus(); });
}

void TorvoServer::SetServerStatus(KVNTypes::ServerStatus newStatus)
{
    std::lock_guard<std::mutex> lock(m_statusMutex);
    // Setting the current status again is ignored, so listeners get no repeated signal.
    if (m_eStatus.load() == newStatus)
        return;
    QueueStatusLocked(newStatus);
}

bool TorvoServer::TransitionStatus(KVNTypes::ServerStatus expected, KVNTypes::ServerStatus newStatus)
{
    // Test and change happen under one lock: of two threads that both expect the same status, one
    // gets true and the other false.
    std::lock_guard<std::mutex> lock(m_statusMutex);
    if (m_eStatus.load() != expected)
        return false;
    QueueStatusLocked(newStatus);
    return true;
}

void TorvoServer::RaiseNextStatus()
{
    // Each task raises the oldest pending change; the lock keeps the two
    // workers from passing each other.
    std::lock_guard<std::mutex> raiseLock(m_raiseMutex);
    KVNTypes::ServerStatus status;
    {
        std::lock_guard<std::mutex> lock(m_statusMutex);
        if (m_pendingStatus.empty())
            return;
        status = m_pendingStatus.front();
        m_pendingStatus.pop_front();
    }
    // Raised without m_statusMutex, so a slot may ask for another status change, which is queued
    // behind the pending ones. m_raiseMutex is still held: with Connecting and Connected pending,
    // the second worker waits until the first signal has been delivered.
    ServerStatusSignal(status);
}

// ---- Connect and disconnect ---------------------------------------------------

bool TorvoServer::Connect(const wxString& user, const wxString& password, bool async)
{
    // Claiming the status in one step keeps a second connect out.
    if (!TransitionStatus(KVNTypes::Disconnected, KVNTypes::Connecting))
        return false;
    // The synchronous call returns the real outcome. The asynchronous one returns true once the
    // work is queued, and its outcome shows in the status.
    if (!async)
        return ConnectToServer(user, password);
    // The task may run after the caller's strings are gone, so it takes its own copies.
    const wxString userCopy(user.wc_str());
    const wxString passwordCopy(password.wc_str());
    m_pool->schedule([this, userCopy, passwordCopy] { ConnectToServer(userCopy, passwordCopy); });
    return true;
}

bool TorvoServer::Disconnect(bool async)
{
    // Refused unless the status is Connected, which also covers a connect still in progress and a
    // second disconnect.
    if (!TransitionStatus(KVNTypes::Connected, KVNTypes::Disconnecting))
        return false;
    if (!async)
        return DisconnectFromServer();
    m_pool->schedule([this] { DisconnectFromServer(); });
    return true;
}

bool TorvoServer::ConnectToServer(const wxString& user, const wxString& password)
{
    // Held for the whole sequence. It is recursive because ReleaseConnection locks it again on the
    // same thread.
    std::lock_guard<std::recursive_mutex> lock(m_connectionMutex);
    // What a lost link left behind goes before the new connection.
    ReleaseConnection(nullptr);
    // Connect has claimed this status already; the call does nothing unless the status has moved
    // since.
    SetServerStatus(KVNTypes::Connecting);

    VelkoraConnection handle = nullptr;
    if (ConnectWithGuestFlags(GetIP(), user, password, &handle) != VELKORA_OK)
    {
        // Going back to Disconnected is what lets a later Connect claim the status again.
        SetServerStatus(KVNTypes::Disconnected);
        return false;
    }
    // The handle goes into the link before the components are made, because they reach the server
    // through the link.
    m_link->SetConnection(handle);
    // If link 1 is lost, its cleanup is queued with number 1. Should a new connect run first, the
    // number is 2 by then and the late cleanup leaves the new connection alone.
    const std::uint64_t generation = ++m_connectionGeneration;

    ReadServerInfo(handle);

    std::memset(&m_serverEventTicket, 0, sizeof m_serverEventTicket);
    // A failure here does not fail the connect. The flag is set on success only, so that
    // CancelTickets leaves an unregistered ticket untouched.
    if (SERVER_getEventsEx(handle, &TorvoServer::OnServerEvent, this, &m_serverEventTicket) == VELKORA_OK)
        m_bServerEventTicketRegistered = true;

    auto locale = std::make_shared<LocaleComponent>(this);
    locale->Open(CurrentLanguage());
    // The locale must be in the link before the scan component is made, since the scanner
    // capability translates its choices while it is being constructed.
    SetComponents(m_pScanComponent, locale);

    // Without a scan session the connect still succeeds; the server then has a locale but no scan
    // component and reports no remote scan.
    if (SCAN_openSession(handle, m_link->ScanSessionStorage(), 0) == VELKORA_OK)
    {
        m_bScanSessionOpen = true;
        auto component = std::make_shared<TorvoScanAPIComponent>(this);
        SetComponents(component, m_pLocaleComponent);
        const auto capability = component->GetScannerCapability();
        // A component whose set-up stopped early has no capability: no
        // remote scan then.
        m_bRemoteScan = capability && capability->IsRemoteScanInitiationAllowed();
    }
    else
    {
        m_bScanSessionOpen = false;
        m_bRemoteScan = false;
    }

    std::memset(&m_monitorTicket, 0, sizeof m_monitorTicket);
    if (INIT_monitorServer(handle, 3, 60, &m_monitorTicket) == VELKORA_OK)
    {
        // Stored before the callback is registered, because the callback may run straight away and
        // reads this number.
        m_monitorGeneration.store(generation);
        NB_registerCallback(&m_monitorTicket, this, &TorvoServer::OnLinkLost);
        m_bMonitorTicketRegistered = true;
    }

    // Announced once the name, details and components are in place, so listeners can use them.
    SetServerStatus(KVNTypes::Connected);
    KVNDataSource::Get().GetConfig()->UpdateServerAutoLogin(GetIP(), GetName());
    return true;
}

bool TorvoServer::DisconnectFromServer()
{
    std::lock_guard<std::recursive_mutex> lock(m_connectionMutex);
    SetServerStatus(KVNTypes::Disconnecting);
    if (m_bScanSessionOpen)
    {
        if (m_pScanComponent)
        {
            // The waits end first: a cancel asked for while a start is on
            // its way then does not wait for the start's answer.
            AbortScanWaits();
            // Has to come before the session is closed, as the cancel needs it open.
            m_pScanComponent->CancelScan();
        }
        SCAN_closeSession(m_link->ScanSessionStorage(), 0);
        m_bScanSessionOpen = false;
        SetComponents(nullptr, m_pLocaleComponent);
    }
    CancelTickets();
    SetComponents(nullptr, nullptr);

    // By now the tickets, the session and the components are gone, whatever the answer. On a
    // refusal the link keeps the handle, so that ReleaseConnection can still give it back.
    if (INIT_disconnect(m_link->GetConnection(), 0) != VELKORA_OK)
        return false; // the server keeps the connection: status stays 2
    m_link->SetConnection(nullptr);
    SetServerStatus(KVNTypes::Disconnected);
    return true;
}

void TorvoServer::CancelTickets()
{
    // The flags make a repeated call do nothing, which matters because a release may follow a
    // normal disconnect. The callers hold m_connectionMutex, which guards the flags.
    if (m_bServerEventTicketRegistered)
    {
        NB_cancel_block_destroy(&m_serverEventTicket);
        m_bServerEventTicketRegistered = false;
    }
    if (m_bMonitorTicketRegistered)
    {
        NB_cancel_block_destroy(&m_monitorTicket);
        m_bMonitorTicketRegistered = false;
    }
}

void TorvoServer::AbortScanWaits()
{
    // The static cast holds because ConnectToServer stores no other kind of scan component. A null
    // pointer stays null and is skipped.
    if (auto component = std::static_pointer_cast<TorvoScanAPIComponent>(m_pScanComponent))
        component->AbortWaits();
}

void TorvoServer::ReleaseConnection(const std::uint64_t* generation)
{
    // Gives back whatever is left, in any state: each part has its own flag or pointer, so after a
    // complete disconnect there is nothing to do. A null generation means release without asking
    // which connection it is. The status is left to the callers.
    std::lock_guard<std::recursive_mutex> lock(m_connectionMutex);
    // A late release for a link that has since been replaced.
    if (generation && *generation != m_connectionGeneration)
        return;
    CancelTickets();
    if (m_pScanComponent)
    {
        AbortScanWaits();
        SetComponents(nullptr, m_pLocaleComponent);
    }
    if (m_bScanSessionOpen)
    {
        SCAN_closeSession(m_link->ScanSessionStorage(), 0);
        m_bScanSessionOpen = false;
    }
    SetComponents(nullptr, nullptr);
    // Taking the handle out of the link in one exchange means it is disconnected once, and later
    // users of the link find null.
    if (VelkoraConnection handle = m_link->ExchangeConnection(nullptr))
        INIT_disconnect(handle, 0);
}

void TorvoServer::OnLinkLost(void* context)
{
    // Runs on the API's thread; it must not wait for the connection lock,
    // which a disconnect holds while it cancels this very ticket.
    auto* server = static_cast<TorvoServer*>(context);
    // Takes just the short status lock. The generation is read now, not in the task, so that the
    // task still names the lost link if a new connection is made before it runs.
    server->SetServerStatus(KVNTypes::Disconnected);
    const std::uint64_t generation = server->m_monitorGeneration.load();
    server->m_pool->schedule([server, generation] { server->ReleaseConnection(&generation); });
}

void TorvoServer::OnServerEvent(VelkoraServerEvent* /*event*/, void* /*context*/)
{
    // The subscription is only kept to be cancelled at disconnect.
}

// ---- Probe and server information ----------------------------------------------

bool TorvoServer::ProbeServer()
{
    // The probe uses a handle of its own that is not put into the link, and it leaves the status
    // alone. ReadServerInfo does update the name, details and time adjustment, as a real connect
    // would.
    VelkoraConnection handle = nullptr;
    if (ConnectWithGuestFlags(GetIP(), wxS("guest"), wxString(), &handle) != VELKORA_OK)
        return false;
    ReadServerInfo(handle);
    INIT_disconnect(handle, 0);
    return true;
}

void TorvoServer::ReadServerInfo(VelkoraConnection connection)
{
    VelkoraServerInfo* info = nullptr;
    if (SERVER_getInfo(connection, &info, 0) == VELKORA_OK && info)
    {
        // The text is copied before the API's structure is freed below.
        const wxString name = FromApi(info->name);
        {
            std::lock_guard<std::mutex> lock(m_textMutex);
            m_strName = name;
            m_details.name = name;
        }
        // The parser returns minutes and the link is given seconds: a zone of "-0500" gives 300
        // minutes, hence 18000.
        m_link->SetTimeAdjustment(ParseTimeZoneOffset(info->timeZone) * 60);
        SERVER_freeInfo(connection, info, 0);
    }

    VelkoraDeviceInfo* device = nullptr;
    if (DEV_getInfo(connection, 0, &device, 0) == VELKORA_OK && device)
    {
        const wxString model = FromApi(device->model);
        {
            std::lock_guard<std::mutex> lock(m_textMutex);
            m_details.model = model;
        }
        DEV_freeInfo(connection, device, 0);
    }

    INIT_setTimeout(connection, 60, 0);
    const int version = ReadSystemVersion(connection);

    bool otherPlatform = false;
    // An older system is classed by its version alone, so its feature list is not fetched.
    if (version >= 10)
    {
        std::vector<wxString> names;
        std::vector<wxString> values;
        ReadFeatureList(connection, names, values);
        for (const char* feature : kOtherPlatformFeatures)
        {
            for (size_t i = 0; i < names.size(); ++i)
            {
                if (names[i] == feature)
                {
                    // Text that is no number reads as 0, meaning not present. The break makes the
                    // first entry of that name decide, even if the name is listed again.
                    if (std::atoi(values[i].utf8_str()) >= 1)
                        otherPlatform = true;
                    break;
                }
            }
        }
    }

    std::lock_guard<std::mutex> lock(m_textMutex);
    m_details.ip = GetIP();
    m_details.systemVersion = version;
    // A version that could not be read is 0 and therefore lands in this class too.
    if (version < 10)
        m_details.platformClass = ServerPlatformClass::OldSystemVersion;
    else if (otherPlatform)
        m_details.platformClass = ServerPlatformClass::OtherPlatform;
    else
        m_details.platformClass = ServerPlatformClass::Supported;
}

namespace
{

wxString ReadDictionaryText(VelkoraConnection connection, const char* key)
{
    char* value = nullptr;
    wxString text;
    if (ZLCM_dictRead(connection, kSystemDictionary, key, &value, 0) == VELKORA_OK)
        text = FromApi(value);
    // Freed whether or not the call succeeded, in case a failed call still handed back a buffer.
    if (value)
        velkora_free(value);
    return text;
}

} // namespace

int TorvoServer::ReadSystemVersion(VelkoraConnection connection)
{
    // The dedicated number entry is preferred; the version text is used when that entry is missing
    // or empty.
    wxString text = ReadDictionaryText(connection, kSystemVersionNumber);
    if (text.empty())
    {
        // "10.2.0" -> "10"; "9.1" -> "9." which is no number.
        text = ReadDictionaryText(connection, kSystemVersionText).Left(2);
        text.Trim(true).Trim(false);
    }
    long version = 0;
    // The whole text must be a number, so the "9." from above gives 0, which ReadServerInfo treats
    // as an old system.
    if (!text.ToLong(&version, 10))
        return 0;
    // Matters where long is wider than int: the value is refused rather than cut down by the cast.
    if (version > std::numeric_limits<int>::max() || version < std::numeric_limits<int>::min())
        return 0;
    return static_cast<int>(version);
}

void TorvoServer::ReadFeatureList(VelkoraConnection connection, std::vector<wxString>& names,
                                  std::vector<wxString>& values)
{
    char** nameList = nullptr;
    char** valueList = nullptr;
    int count = 0;
    // On failure both vectors are left as they were, which for the caller here means empty.
    if (FEAT_getFeatureList(connection, &nameList, &valueList, &count, 0) != VELKORA_OK)
        return;
    // A negative or absurd count reads as no features.
    const int usable = (count > 0 && count <= kMaxFeatureCount && nameList && valueList) ? count : 0;
    names.reserve(usable);
    values.reserve(usable);
    for (int i = 0; i < usable; ++i)
    {
        names.push_back(FromApi(nameList[i]));
        values.push_back(FromApi(valueList[i]));
    }
    // Counted apart from usable because one list may be null while the other still has to be freed
    // with its real length. A garbage count becomes 0, so the release does not walk past the end.
    const int freeCount = (count > 0 && count <= kMaxFeatureCount) ? count : 0;
    if (nameList)
        freeStringList(nameList, freeCount);
    if (valueList)
        freeStringList(valueList, freeCount);
}

int TorvoServer::ParseTimeZoneOffset(const char* timeText)
{
    if (!timeText)
        return 0;
    // Tries each half-hour offset from -12:00 to +13:00. Negative offsets must come first: "0500"
    // is also found inside "-0500", so the other order would give the wrong sign.
    for (int minutes = -720; minutes <= 780; minutes += 30)
    {
        // -90 minutes is written -0130, 330 minutes 0530.
        const int hhmm = minutes + 40 * (minutes / 60);
        char candidate[16];
        std::snprintf(candidate, sizeof candidate, minutes < 0 ? "%05d" : "%04d", hhmm);
        // The sign is turned round: "0530" returns -330 and "-0130" returns 90. Text that matches
        // no candidate gives 0.
        if (std::strstr(timeText, candidate))
            return -minutes;
    }
    return 0;
}
