/*
 * Drives one server connection through the API's C calls and turns their results into flags,
 * strings and return codes. Connect fills m_connection, which the session openers and event
 * subscriptions take; the scan calls then go through m_scanSession, and the text lookups through
 * m_localeSession. A session or ticket has a flag that is set when the API reports success and
 * cleared when closing it succeeds, so a failed close leaves the flag set and the destructor tries
 * again. Tickets are released before the session or connection they are used with is closed. Texts
 * the API hands out are copied into the caller's string and, where the code releases them, go back
 * through the API's own free calls.
 */
#include "dirlink/commonsources/velkorawrapper.h"

#include <kvnbuildsettings.h>
#include <wx/strconv.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>

namespace
{

constexpr const char* kApplicationName = "Kavenna";
constexpr const char* kProtocol = "trpc";

// The scan-level calls take the address of the scan session.
VelkoraScanTarget Target(const VelkoraScanSession& session)
{
    // This is the address of the caller's own member, not of a copy; IsScanInitiationSupported
    // depends on that when it changes the member for one call.
    return &session;
}

} // namespace

VelkoraWrapper::VelkoraWrapper()
{
    OnCreated();
}

// Closes from the inside out: the locale session, the scan subscriptions and session, the
// attribute session, then the monitor and the connection they were all opened on. Return codes
// only decide the flags, as a destructor has nobody to report to.
VelkoraWrapper::~VelkoraWrapper()
{
    if (m_localeSessionOpen && LOCL_closeSession(&m_localeSession, 0) == 0)
        m_localeSessionOpen = false;
    if (m_scanSessionOpen)
    {
        ReleaseEventTicket();
        ReleaseAlertTicket();
        if (SCAN_closeSession(&m_scanSession, 0) == 0)
            m_scanSessionOpen = false;
    }
    if (m_attributeSessionOpen && ATTR_closeSession(&m_attributeSession, 0) == 0)
        m_attributeSessionOpen = false;
    if (m_connected)
    {
        ReleaseMonitorTicket();
        if (m_connected && INIT_disconnect(m_connection, 0) == 0)
            m_connected = false;
    }
    // Gives the API time to finish with the connection's threads.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
}

int VelkoraWrapper::OpenScanSession()
{
    const int rc = SCAN_openSession(m_connection, &m_scanSession, 0);
    if (rc == 0)
        m_scanSessionOpen = true;
    return rc;
}

// Drops both subscriptions first and ignores their results; the returned code is that of closing
// the session alone.
int VelkoraWrapper::CloseScanSession()
{
    ReleaseEventTicket();
    ReleaseAlertTicket();
    const int rc = SCAN_closeSession(&m_scanSession, 0);
    if (rc == 0)
        m_scanSessionOpen = false;
    return rc;
}

int VelkoraWrapper::GetJobList(VelkoraJobList** list)
{
    return SCAN_getJobList(Target(m_scanSession), list, 0);
}

int VelkoraWrapper::GetJobListInMailbox(const char* mailbox, const char* password, VelkoraJobList** list)
{
    return SCAN_getJobListInMailbox(Target(m_scanSession), mailbox, password, list, 0);
}

int VelkoraWrapper::GetData(int jobId, const VelkoraAttributes* destination, int offset,
                            unsigned char* buffer, int* length)
{
    return SCAN_getData(Target(m_scanSession), jobId, destination, offset, buffer, length, 0);
}

int VelkoraWrapper::GetDataEx(int jobId, const VelkoraAttributes* destination, int offset,
                              unsigned char* buffer, int* length)
{
    return SCAN_getDataEx(Target(m_scanSession), jobId, destination, offset, buffer, length, 0);
}

int VelkoraWrapper::GetDataInMailbox(const char* mailbox, const char* password, int jobId,
                                     const VelkoraAttributes* destination, int offset, unsigned char* buffer,
                                     int* length)
{
    return SCAN_getDataInMailbox(Target(m_scanSession), mailbox, password, jobId, destination, offset, buffer,
                                 length, 0);
}

int VelkoraWrapper::DeleteJob(int jobId)
{
    return SCAN_deleteJob(Target(m_scanSession), jobId, 0);
}

int VelkoraWrapper::DeleteJobInMailbox(const char* mailbox, const char* password, int jobId)
{
    return SCAN_deleteJobInMailbox(Target(m_scanSession), mailbox, password, jobId, 0);
}

int VelkoraWrapper::IsJobInMailbox(const char* mailbox, const char* password, int jobId, bool* found)
{
    return SCAN_isJobInMailbox(Target(m_scanSession), mailbox, password, jobId, found, 0);
}

int VelkoraWrapper::InitiateScan(const VelkoraAttributes* attributes, int* scanId)
{
    return SCAN_initiateScan(Target(m_scanSession), attributes, scanId, 0);
}

int VelkoraWrapper::GetScanPageInfo(int jobId, int page, VelkoraPageInfo* info)
{
    return SCAN_getScanPageInfo(Target(m_scanSession), jobId, page, info, 0);
}

int VelkoraWrapper::GetScanPageInfoInMailbox(const char* mailbox, const char* password, int jobId, int page,
                                             VelkoraPageInfo* info)
{
    return SCAN_getScanPageInfoInMailbox(Target(m_scanSession), mailbox, password, jobId, page, info, 0);
}

int VelkoraWrapper::GetServerAttributes(VelkoraAttributes** list)
{
    return SCAN_serverAttributes(Target(m_scanSession), list, 0);
}

int VelkoraWrapper::FreeScanJobList(VelkoraJobList* list)
{
    return SCAN_freeScanJobList(list, 0);
}

int VelkoraWrapper::GetEvents(int mask)
{
    // The subscription is made on the connection, not on the scan session. The flag set below is
    // what lets WaitForProgress run and ReleaseEventTicket do its work.
    const int rc = SCAN_getEvents(m_connection, mask, &m_eventTicket);
    if (rc == 0)
        m_eventsSubscribed = true;
    return rc;
}

int VelkoraWrapper::SubscribeScanEvents(VelkoraScanEventCallback callback)
{
    // Uses the same ticket and flag as GetEvents, so waiting and releasing work alike for both
    // ways of subscribing.
    const int rc = SCAN_getEventsEx(m_connection, callback, &m_eventTicket);
    if (rc == 0)
        m_eventsSubscribed = true;
    return rc;
}

int VelkoraWrapper::GetAlertEvents(VelkoraScanAlertCallback callback)
{
    const int rc = SCAN_getAlertEvents(m_connection, callback, &m_alertTicket);
    if (rc == 0)
        m_alertsSubscribed = true;
    return rc;
}

int VelkoraWrapper::CancelScan(int scanId)
{
    return SCAN_cancelScan(Target(m_scanSession), scanId, 0, 0);
}

int VelkoraWrapper::ConnectThroughPipe(const char* server, const char* user, const char* password)
{
    int rc =
        INIT_connectToNonStandardServer(server, user, password, kProtocol, -1, -1, -1, &m_pipeConnection, 0);
    if (rc == 0)
    {
        // Set before the pipe is put to use, because the connection already exists: if
        // INIT_usePipe fails, its code is returned while the wrapper still counts as connected.
        m_connected = true;
        rc = INIT_usePipe(&m_pipeConnection, 0);
    }
    return rc;
}

int VelkoraWrapper::Connect(const char* server, const char* user, const char* password)
{
    const int rc = INIT_connectUTF8(server, user, password, kApplicationName, KVN_APPLICATION_KEY, kProtocol,
                                    -1, -1, 1, 1, false, &m_connection, 0);
    m_connected = (rc == 0);
    if (rc != 0)
        return rc;

    // The result is ignored on purpose of the flow: a server that gives no feature list stays
    // usable and is simply treated as not UTF-8.
    ReadFeatureList();

    char* encoding = nullptr;
    const int encodingRc = LOCL_getDefaultEncoding(m_connection, &encoding, 0);
    if (encodingRc != 0)
        return encodingRc; // still connected: deleting the wrapper disconnects
    if (encoding)
    {
        m_defaultEncoding = wxString::FromUTF8(encoding);
        velkora_free(encoding);
    }
    return 0;
}

// Counterpart of ConnectThroughPipe. The monitor ticket goes first; its code is returned only when
// there is no connection to close, otherwise the disconnect's code replaces it.
int VelkoraWrapper::DisconnectFromServer()
{
    const int released = ReleaseMonitorTicket();
    if (!m_connected)
        return released;
    const int rc = INIT_disconnectFromServer(&m_pipeConnection, 0);
    if (rc == 0)
        m_connected = false;
    return rc;
}

int VelkoraWrapper::Disconnect()
{
    const int released = ReleaseMonitorTicket();
    if (!m_connected)
        return released;
    const int rc = INIT_disconnect(m_connection, 0);
    if (rc == 0)
        m_connected = false;
    return rc;
}

int VelkoraWrapper::SetTimeout(int seconds)
{
    return INIT_setTimeout(m_connection, seconds, 0);
}

void VelkoraWrapper::AvoidBrokenWinsockSelect()
{
    // Only the oldest socket layers need this; none runs here.
}

int VelkoraWrapper::OpenLocaleSession(const char* language, const char* encoding)
{
    const int rc = LOCL_openSession(m_connection, 0, language, encoding, &m_localeSession, 0);
    if (rc == 0)
        m_localeSessionOpen = true;
    return rc;
}

int VelkoraWrapper::CloseLocaleSession()
{
    if (!m_localeSessionOpen)
        return kVelkoraNotAvailable;
    const int rc = LOCL_closeSession(&m_localeSession, 0);
    if (rc == 0)
        m_localeSessionOpen = false;
    return rc;
}

// Looks a text up in up to three steps: the plain key, the key in the context "PageSize", and
// finally the key itself as the text. The caller therefore gets something to show even when the
// lookup fails, and the returned code is that of the last lookup made.
int VelkoraWrapper::GetLocalizedString(const char* key, wxString& text)
{
    if (!key || !*key)
    {
        text.clear();
        return 0;
    }
    char* value = nullptr;
    int rc = LOCL_getString(&m_localeSession, key, &value, 0);
    if (rc != 0 || !value)
    {
        // value is about to be reused for the second lookup, so a text that came with an error
        // code is released here or it would be lost.
        if (value)
            velkora_free(value);
        value = nullptr;
        rc = LOCL_getStringWithContext(&m_localeSession, "PageSize", key, &value, 0);
    }
    if (rc == 0 && value)
    {
        text = wxString::FromUTF8(value);
        velkora_free(value);
        return 0;
    }
    if (value)
        velkora_free(value);
    // Also reached when the second lookup reports success without a text; the result is then 0
    // with the key as the text.
    text = wxString::FromUTF8(key);
    return rc;
}

int VelkoraWrapper::RegisterMonitorCallback(VelkoraTicketCallback callback, void* context)
{
    const int rc = NB_registerCallback(&m_monitorTicket, context, callback);
    if (rc == 0)
        m_monitorCallbackRegistered = true;
    return rc;
}

// Probes for the call by making it with the invalid session -1 and null arguments. Any code other
// than -100 counts as support, ordinary errors included, since the probe is not meant to start a
// scan.
bool VelkoraWrapper::IsScanInitiationSupported()
{
    const VelkoraScanSession kept = m_scanSession;
    // m_scanSession holds -1 until it is restored two lines down, so nothing else may use the scan
    // session during the probe.
    m_scanSession = -1;
    const int rc = SCAN_initiateScan(Target(m_scanSession), nullptr, nullptr, 0);
    m_scanSession = kept;
    return rc != kVelkoraNotAvailable;
}

int VelkoraWrapper::StartMonitor(int interval, int limit)
{
    return INIT_monitorServer(m_connection, interval, limit, &m_monitorTicket);
}

int VelkoraWrapper::OpenAttributeSession()
{
    const int rc = ATTR_openSession(m_connection, &m_attributeSession, 0);
    if (rc == 0)
        m_attributeSessionOpen = true;
    return rc;
}

int VelkoraWrapper::CloseAttributeSession()
{
    const int rc = ATTR_closeSession(&m_attributeSession, 0);
    if (rc == 0)
        m_attributeSessionOpen = false;
    return rc;
}

int VelkoraWrapper::GetAttributeDefault(const char* name, std::string& value)
{
    char* text = nullptr;
    const int rc = ATTR_getDefault(&m_attributeSession, 0, name, &text, 0);
    if (rc == 0 && text)
        value = text;
    return rc;
}

int VelkoraWrapper::GetNumDevices(int* count)
{
    return DEV_getNumDevices(m_connection, count, 0);
}

int VelkoraWrapper::GetAuthID(bool enabled, const wxString& user, const wxString& domain, std::string& id)
{
    if (!enabled)
        return kVelkoraNotAvailable;
    char* authId = nullptr;
    int kind = 0;
    // The UTF-8 buffers made from user and domain are temporaries that live until the end of this
    // statement, so their pointers are valid for the call but must not be kept.
    const int rc = AUTH_getAuthIDEx(m_connection, user.utf8_str().data(), domain.utf8_str().data(), 5, 0,
                                    &authId, &kind, 0);
    if (rc == 0 && authId)
        id = authId;
    // Released whatever the code says, because a text may come back along with an error; id
    // changes only on success.
    if (authId)
        velkora_free(authId);
    return rc;
}

int VelkoraWrapper::GetNumPagesInJob(int jobId, int* count)
{
    return SCAN_getNumPagesInJob(Target(m_scanSession), jobId, count, 0);
}

int VelkoraWrapper::WaitForProgress(float* progress, int timeoutMs, int* state)
{
    // Without a subscription m_eventTicket refers to nothing that could be waited on.
    if (!m_eventsSubscribed)
        return kVelkoraNotAvailable;
    return NB_waitForProgress(&m_eventTicket, progress, timeoutMs, state);
}

int VelkoraWrapper::DecodeString(const char* locale, const char* input, std::string& output, bool utf8)
{
    const char* target = utf8 ? "UTF8" : "UTF8NOBOM";
    // Only the exact locale "ja" selects SJIS; a null locale and any other text, "ja_JP" included,
    // are read as ISO8859_1.
    const char* source = (locale && std::strcmp(locale, "ja") == 0) ? "SJIS" : "ISO8859_1";
    char* value = nullptr;
    const int rc = LOCL_decodeString(&m_localeSession, source, input, target, &value, 0);
    if (rc == 0 && value)
    {
        output = value;
        Free(value);
    }
    else
    {
        // The caller gets the undecoded input, or an empty string for null, while the return value
        // still carries the API's code.
        output = input ? input : "";
    }
    return rc;
}

int VelkoraWrapper::GetBoxListInEngineBox(const char* user, const char* password, const char* filter,
                                          VelkoraJobList** list)
{
    return SCAN_getBoxListInEngineBox(Target(m_scanSession), user, password, filter, list, 0);
}

int VelkoraWrapper::GetJobListInEngineBox(const char* user, const char* userPassword, const char* filter,
                                          const char* mailbox, const char* mailboxPassword,
                                          VelkoraJobList** list)
{
    return SCAN_getJobListInEngineBox(Target(m_scanSession), user, userPassword, filter, mailbox,
                                      mailboxPassword, list, 0);
}

int VelkoraWrapper::ReadFeatureList()
{
    char** names = nullptr;
    char** values = nullptr;
    int count = 0;
    const int rc = FEAT_getFeatureList(m_connection, &names, &values, &count, 0);
    // Reset before the result is looked at, so a failed or incomplete reading after a reconnect
    // doesn't keep the previous server's answer.
    m_utf8Server = false;
    if (rc == 0)
    {
        for (int i = 0; names && i < count; ++i)
        {
            if (names[i] && std::strcmp(names[i], "UTF8_VERSION") == 0)
            {
                // names and values run in parallel, so the same index gives the feature's value.
                // "2" or "3" sets the flag; "1", a missing value or text that atoi reads as 0 does
                // not.
                m_utf8Server = values && values[i] && std::atoi(values[i]) >= 2;
                break;
            }
        }
        if (names)
            freeStringList(names, count);
        if (values)
            freeStringList(values, count);
    }
    return rc;
}

bool VelkoraWrapper::IsUTF8Server()
{
    return m_utf8Server;
}

std::string VelkoraWrapper::GetServerName()
{
    VelkoraServerInfo* info = nullptr;
    std::string name;
    if (SERVER_getInfo(m_connection, &info, 0) == 0 && info)
    {
        if (info->name)
            name = info->name;
        // The name has been copied by now, and the record goes back to the API even when it held
        // no name.
        SERVER_freeInfo(m_connection, info, 0);
    }
    return name;
}

// Tries the code page matching the server's default encoding, or Mac Roman when there is no match,
// then UTF-8, then a byte-by-byte copy. The encoding comes from Connect; before that it is empty
// and the Mac Roman branch is taken.
wxString VelkoraWrapper::DecodeServerText(const char* text)
{
    if (!text)
        return wxString();
    wxString result;
    const char* charset = nullptr;
    if (m_defaultEncoding == "SJIS")
        charset = "CP932";
    else if (m_defaultEncoding == "GBK")
        charset = "CP936";
    else if (m_defaultEncoding == "Big5")
        charset = "CP950";
    if (charset)
    {
        wxCSConv conv(charset);
        if (conv.IsOk())
            result = wxString(text, conv);
    }
    else
    {
        wxCSConv conv(wxFONTENCODING_MACROMAN);
        if (conv.IsOk())
            result = wxString(text, conv);
    }
    // wxString reports a failed conversion as an empty string, so empty means "try the next way".
    // An empty input also passes through here and stays empty.
    if (result.empty())
        result = wxString::FromUTF8(text);
    if (result.empty())
    {
        // Each byte becomes the character of the same number, so this step can't fail: byte 0xE9
        // becomes U+00E9. The cast matters where char is signed, as the byte would otherwise be a
        // negative number.
        for (const char* p = text; *p; ++p)
            result += wxUniChar(static_cast<unsigned char>(*p));
    }
    return result;
}

bool VelkoraWrapper::IsSameConnection(VelkoraConnection connection) const
{
    // The null test keeps an event without a handle from matching a wrapper that has no connection
    // yet.
    return m_connection != nullptr && connection == m_connection;
}

int VelkoraWrapper::ReleaseEventTicket()
{
    if (!m_eventsSubscribed)
        return 0;
    const int rc = ReleaseTicket(&m_eventTicket);
    // A failed release keeps the flag, so a later call tries again; the alert and monitor tickets
    // follow the same rule.
    m_eventsSubscribed = (rc != 0);
    return rc;
}

int VelkoraWrapper::ReleaseAlertTicket()
{
    if (!m_alertsSubscribed)
        return 0;
    const int rc = ReleaseTicket(&m_alertTicket);
    m_alertsSubscribed = (rc != 0);
    return rc;
}

int VelkoraWrapper::ReleaseMonitorTicket()
{
    if (!m_monitorCallbackRegistered)
        return 0;
    const int rc = ReleaseTicket(&m_monitorTicket);
    m_monitorCallbackRegistered = (rc != 0);
    return rc;
}

// Cancels, blocks and destroys the ticket in that order and stops at the first failure, so a
// ticket is destroyed only after both earlier steps succeeded. A retry starts again with the
// cancel.
int VelkoraWrapper::ReleaseTicket(VelkoraTicket* ticket)
{
    int rc = NB_cancel(ticket);
    if (rc != 0)
        return rc;
    rc = NB_block(ticket);
    if (rc != 0)
        return rc;
    return NB_destroy(ticket);
}

void* VelkoraWrapper::Allocate(size_t size, const char* file, int line)
{
    return velkora_malloc(size, file, line);
}

int VelkoraWrapper::Free(void* block)
{
    return velkora_free(block);
}

void* VelkoraWrapper::AllocateBlock(size_t size, const char* file, int line)
{
    void* block = Allocate(size == 0 ? 1 : size, file, line);
    // Throwing here means the null checks in VelkMemoryAllocator's methods matter for the plain
    // heap, not for this class.
    if (!block)
        throw std::bad_alloc();
    return block;
}

void VelkoraWrapper::FreeBlock(void* block)
{
    if (block)
        Free(block);
}

wxString VelkoraWrapper::GetServerDictionaryValue(const char* key)
{
    char* value = nullptr;
    if (ZLCM_dictRead(m_connection, "QM5_SYSTEM", key, &value, 0) != 0 || !value)
    {
        if (value)
            velkora_free(value);
        return wxString();
    }
    // Converted with the C library's current locale, not as UTF-8, and copied before the API's
    // block is released.
    wxString text(value, wxConvLibc);
    velkora_free(value);
    return text;
}
