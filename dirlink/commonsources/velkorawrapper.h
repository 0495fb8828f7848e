/*
 * Declares the connection wrapper in two layers: an interface whose operations all have a default
 * body that does nothing or reports "not provided", and VelkoraWrapper, which implements them over
 * the API. VelkoraWrapper is also a VelkMemoryAllocator, so the lists built with it lie on the
 * API's heap and can be passed to its calls. Control normally runs from Connect to opening a
 * session, then the calls that need that session, then closing and Disconnect. The protected
 * fields carry this state between calls: handles and tickets, with flags telling which of them are
 * live.
 */
#pragma once

// One server connection of the folder engine and everything that hangs on it
// (scan session, event subscriptions, connection monitor, locale and
// attribute sessions). Deleting the wrapper closes exactly what is open.
//
// Nearly every operation forwards to one API call with the wrapper's
// connection or session and returns the API's code unchanged (0 success).
// -100 marks an operation the wrapper does not provide or whose precondition
// is not met.

#include "dirlink/commonsources/velkmemoryallocator.h"

#include <velkora/velkora.h>
#include <wx/string.h>

#include <string>

// Doubles as the answer IsScanInitiationSupported looks for: an API call returning this value is
// taken as not available.
constexpr int kVelkoraNotAvailable = -100;

// The interface every wrapper offers; the defaults stand for "not provided".
class VelkoraWrapperIntf
{
public:
    // Virtual so that deleting through an interface pointer reaches VelkoraWrapper's destructor,
    // which closes the sessions and the connection.
    virtual ~VelkoraWrapperIntf() = default;

    // The defaults return a code instead of being pure virtual, so a wrapper overrides just what
    // it supports and callers handle the rest like any other failed call. Output arguments are
    // left untouched by these defaults, so check the code before reading them.
    virtual int OpenScanSession() { return kVelkoraNotAvailable; }
    virtual int CloseScanSession() { return kVelkoraNotAvailable; }
    virtual int GetJobList(VelkoraJobList** list) { return kVelkoraNotAvailable; }
    virtual int GetJobListInMailbox(const char* mailbox, const char* password, VelkoraJobList** list)
    {
        return kVelkoraNotAvailable;
    }
    virtual int GetData(int jobId, const VelkoraAttributes* destination, int offset, unsigned char* buffer,
                        int* length)
    {
        return kVelkoraNotAvailable;
    }
    virtual int GetDataEx(int jobId, const VelkoraAttributes* destination, int offset, unsigned char* buffer,
                          int* length)
    {
        return kVelkoraNotAvailable;
    }
    virtual int GetDataInMailbox(const char* mailbox, const char* password, int jobId,
                                 const VelkoraAttributes* destination, int offset, unsigned char* buffer,
                                 int* length)
    {
        return kVelkoraNotAvailable;
    }
    virtual int DeleteJob(int jobId) { return kVelkoraNotAvailable; }
    virtual int DeleteJobInMailbox(const char* mailbox, const char* password, int jobId)
    {
        return kVelkoraNotAvailable;
    }
    virtual int IsJobInMailbox(const char* mailbox, const char* password, int jobId, bool* found)
    {
        return kVelkoraNotAvailable;
    }
    virtual int InitiateScan(const VelkoraAttributes* attributes, int* scanId)
    {
        return kVelkoraNotAvailable;
    }
    virtual int GetScanPageInfo(int jobId, int page, VelkoraPageInfo* info) { return kVelkoraNotAvailable; }
    virtual int GetScanPageInfoInMailbox(const char* mailbox, const char* password, int jobId, int page,
                                         VelkoraPageInfo* info)
    {
        return kVelkoraNotAvailable;
    }
    virtual int GetServerAttributes(VelkoraAttributes** list) { return kVelkoraNotAvailable; }
    // Takes the pointer by value, so the caller's copy still holds the old address afterwards;
    // FreeJobRecordArray, for lists built by the allocator, sets it to null.
    virtual int FreeScanJobList(VelkoraJobList* list) { return kVelkoraNotAvailable; }
    virtual int GetEvents(int mask) { return kVelkoraNotAvailable; }
    virtual int SubscribeScanEvents(VelkoraScanEventCallback callback) { return kVelkoraNotAvailable; }
    virtual int GetAlertEvents(VelkoraScanAlertCallback callback) { return kVelkoraNotAvailable; }
    virtual int CancelScan(int scanId) { return kVelkoraNotAvailable; }
    // The two ways to connect keep separate handles: this one pairs with DisconnectFromServer,
    // Connect with Disconnect.
    virtual int ConnectThroughPipe(const char* server, const char* user, const char* password)
    {
        return kVelkoraNotAvailable;
    }
    virtual int Connect(const char* server, const char* user, const char* password)
    {
        return kVelkoraNotAvailable;
    }
    virtual int DisconnectFromServer() { return kVelkoraNotAvailable; }
    virtual int Disconnect() { return kVelkoraNotAvailable; }
    virtual int SetTimeout(int seconds) { return kVelkoraNotAvailable; }
    virtual void AvoidBrokenWinsockSelect() {}
    virtual int OpenLocaleSession(const char* language, const char* encoding) { return kVelkoraNotAvailable; }
    virtual int CloseLocaleSession() { return kVelkoraNotAvailable; }
    // In VelkoraWrapper text is filled even when the code is nonzero, so a caller that only
    // displays it may ignore the code.
    virtual int GetLocalizedString(const char* key, wxString& text) { return kVelkoraNotAvailable; }
    virtual int RegisterMonitorCallback(VelkoraTicketCallback callback, void* context)
    {
        return kVelkoraNotAvailable;
    }
    // Answers false rather than with a code, so a wrapper that doesn't override it is seen as
    // unable to start scans.
    virtual bool IsScanInitiationSupported() { return false; }
    virtual int StartMonitor(int interval, int limit) { return kVelkoraNotAvailable; }
    virtual int OpenAttributeSession() { return kVelkoraNotAvailable; }
    virtual int CloseAttributeSession() { return kVelkoraNotAvailable; }
    virtual int GetAttributeDefault(const char* name, std::string& value) { return kVelkoraNotAvailable; }
    virtual int GetNumDevices(int* count) { return kVelkoraNotAvailable; }
    // With enabled false VelkoraWrapper returns -100 without asking the server, so a caller can
    // pass its setting straight in.
    virtual int GetAuthID(bool enabled, const wxString& user, const wxString& domain, std::string& id)
    {
        return kVelkoraNotAvailable;
    }
    virtual int GetNumPagesInJob(int jobId, int* count) { return kVelkoraNotAvailable; }
    virtual int WaitForProgress(float* progress, int timeoutMs, int* state) { return kVelkoraNotAvailable; }
    // VelkoraWrapper uses the locale session for this, so OpenLocaleSession comes first. output is
    // replaced in every case, on failure with the input as it stands.
    virtual int DecodeString(const char* locale, const char* input, std::string& output, bool utf8)
    {
        return kVelkoraNotAvailable;
    }
    virtual int GetBoxListInEngineBox(const char* user, const char* password, const char* filter,
                                      VelkoraJobList** list)
    {
        return kVelkoraNotAvailable;
    }
    virtual int GetJobListInEngineBox(const char* user, const char* userPassword, const char* filter,
                                      const char* mailbox, const char* mailboxPassword, VelkoraJobList** list)
    {
        return kVelkoraNotAvailable;
    }
    // Connect runs this itself; IsUTF8Server afterwards returns the stored result without asking
    // the server again.
    virtual int ReadFeatureList() { return kVelkoraNotAvailable; }
    virtual bool IsUTF8Server() { return false; }
    virtual std::string GetServerName() { return std::string(); }
    virtual wxString DecodeServerText(const char* text) { return wxString(); }
    // Runs once right after construction.
    virtual void OnCreated() {}
};

// The two bases are independent, so a pointer to either can be used to delete the wrapper, and a
// VelkMemoryAllocator pointer to it allocates from the API's heap through the AllocateBlock and
// FreeBlock overrides below.
class VelkoraWrapper : public VelkoraWrapperIntf, public VelkMemoryAllocator
{
public:
    VelkoraWrapper();
    ~VelkoraWrapper() override;
    // The destructor closes the handles it holds, so a copy would close the same sessions and
    // connection a second time.
    VelkoraWrapper(const VelkoraWrapper&) = delete;
    VelkoraWrapper& operator=(const VelkoraWrapper&) = delete;

    int OpenScanSession() override;
    int CloseScanSession() override;
    int GetJobList(VelkoraJobList** list) override;
    int GetJobListInMailbox(const char* mailbox, const char* password, VelkoraJobList** list) override;
    int GetData(int jobId, const VelkoraAttributes* destination, int offset, unsigned char* buffer,
                int* length) override;
    int GetDataEx(int jobId, const VelkoraAttributes* destination, int offset, unsigned char* buffer,
                  int* length) override;
    int GetDataInMailbox(const char* mailbox, const char* password, int jobId,
                         const VelkoraAttributes* destination, int offset, unsigned char* buffer,
                         int* length) override;
    int DeleteJob(int jobId) override;
    int DeleteJobInMailbox(const char* mailbox, const char* password, int jobId) override;
    int IsJobInMailbox(const char* mailbox, const char* password, int jobId, bool* found) override;
    int InitiateScan(const VelkoraAttributes* attributes, int* scanId) override;
    int GetScanPageInfo(int jobId, int page, VelkoraPageInfo* info) override;
    int GetScanPageInfoInMailbox(const char* mailbox, const char* password, int jobId, int page,
                                 VelkoraPageInfo* info) override;
    int GetServerAttributes(VelkoraAttributes** list) override;
    int FreeScanJobList(VelkoraJobList* list) override;
    // GetEvents and SubscribeScanEvents share m_eventTicket, which holds one subscription; release
    // it with ReleaseEventTicket before subscribing again.
    int GetEvents(int mask) override;
    int SubscribeScanEvents(VelkoraScanEventCallback callback) override;
    int GetAlertEvents(VelkoraScanAlertCallback callback) override;
    int CancelScan(int scanId) override;
    int ConnectThroughPipe(const char* server, const char* user, const char* password) override;
    int Connect(const char* server, const char* user, const char* password) override;
    int DisconnectFromServer() override;
    int Disconnect() override;
    int SetTimeout(int seconds) override;
    void AvoidBrokenWinsockSelect() override;
    int OpenLocaleSession(const char* language, const char* encoding) override;
    int CloseLocaleSession() override;
    int GetLocalizedString(const char* key, wxString& text) override;
    int RegisterMonitorCallback(VelkoraTicketCallback callback, void* context) override;
    bool IsScanInitiationSupported() override;
    // Works on the ticket that RegisterMonitorCallback fills, so register first.
    // ReleaseMonitorTicket goes by the flag set on registering, not by whether the monitor was
    // started.
    int StartMonitor(int interval, int limit) override;
    int OpenAttributeSession() override;
    int CloseAttributeSession() override;
    int GetAttributeDefault(const char* name, std::string& value) override;
    int GetNumDevices(int* count) override;
    int GetAuthID(bool enabled, const wxString& user, const wxString& domain, std::string& id) override;
    int GetNumPagesInJob(int jobId, int* count) override;
    int WaitForProgress(float* progress, int timeoutMs, int* state) override;
    int DecodeString(const char* locale, const char* input, std::string& output, bool utf8) override;
    int GetBoxListInEngineBox(const char* user, const char* password, const char* filter,
                              VelkoraJobList** list) override;
    int GetJobListInEngineBox(const char* user, const char* userPassword, const char* filter,
                              const char* mailbox, const char* mailboxPassword,
                              VelkoraJobList** list) override;
    int ReadFeatureList() override;
    bool IsUTF8Server() override;
    std::string GetServerName() override;
    wxString DecodeServerText(const char* text) override;

    // Whether an event's connection handle is this wrapper's connection.
    virtual bool IsSameConnection(VelkoraConnection connection) const;
    // The connection's handle, which its events carry; null when not connected.
    virtual VelkoraConnection GetConnection() const { return m_connection; }
    // These three return 0 at once when there is no subscription, so they may be called at any
    // time and more than once. On failure the subscription still counts as live.
    virtual int ReleaseEventTicket();
    virtual int ReleaseAlertTicket();
    virtual int ReleaseMonitorTicket();
    virtual int ReleaseTicket(VelkoraTicket* ticket);
    // The raw pair on the API's heap: Allocate passes on whatever the API returns, null included,
    // and Free gives the API's code. AllocateBlock and FreeBlock add the zero-size, failure and
    // null handling on top.
    virtual void* Allocate(size_t size, const char* file, int line);
    virtual int Free(void* block);

    // A value of the server dictionary "QM5_SYSTEM"; empty on any failure.
    virtual wxString GetServerDictionaryValue(const char* key);

    // The allocator family works on the API's own heap; a failed allocation
    // throws std::bad_alloc.
    void* AllocateBlock(size_t size, const char* file, int line) override;
    // Ignores null, which the inherited free methods depend on.
    void FreeBlock(void* block) override;

    // Empty until Connect has read it from the server. The reference is to a member, so it must
    // not outlive the wrapper, and a new Connect may change the text behind it.
    const wxString& GetDefaultEncoding() const { return m_defaultEncoding; }

protected:
    // These flags, not the handles, decide what the destructor closes. They are set after a
    // successful open and cleared after a successful close.
    bool m_localeSessionOpen = false;
    bool m_scanSessionOpen = false;
    // Shared by both ways of connecting, so it doesn't tell which of the two handles below is in
    // use.
    bool m_connected = false;
    bool m_attributeSessionOpen = false;
    VelkoraPipeConnection m_pipeConnection{};
    VelkoraConnection m_connection = nullptr;
    // Its address is what the scan calls receive. 0 is just the starting value; m_scanSessionOpen
    // tells whether a session exists.
    VelkoraScanSession m_scanSession = 0;
    // A ticket must stay at the same address while its subscription lives, as the API is given a
    // pointer to it on subscribing, waiting and releasing.
    VelkoraTicket m_eventTicket{};
    VelkoraTicket m_alertTicket{};
    VelkoraTicket m_monitorTicket{};
    VelkoraLocaleSession m_localeSession{};
    VelkoraAttributeSession m_attributeSession{};
    // Each of these three guards the ticket of the same purpose and keeps it from being released
    // twice.
    bool m_eventsSubscribed = false;
    bool m_alertsSubscribed = false;
    bool m_monitorCallbackRegistered = false;
    // Cached by ReadFeatureList; false also stands for "unknown" when the feature list couldn't be
    // read.
    bool m_utf8Server = false;
    // The server's own name for its encoding. DecodeServerText compares it exactly with "SJIS",
    // "GBK" and "Big5", so another spelling ends up in the Mac Roman branch.
    wxString m_defaultEncoding;
};
