#pragma once

// The scanning side of a connected server: its scanner's capability, the
// mailboxes a user opens on it, remote scans and the events they raise.

#include "kvndatasource/kvndatasourceapi.h"
#include "kvndatasource/scannerattribute.h"

#include <boost/signals2/signal.hpp>

#include <cstdint>
#include <memory>

#include <wx/string.h>

class MailBox;
class ScannerCapability;
class ServerAuthenticator;

// What a scan event tells its receivers.
enum ScanEventType : std::int32_t
{
    JobCreated = 0,  // the scan ended and its job was created in a mailbox
    PageScanned = 1, // one more page was scanned
    JobDeleted = 2,  // a scan job was deleted
    ScanCancelled = 3,
    ScanFailed = 4,
    Scanning = 6, // the scanner reports that it is scanning
    ScanTimeout = 7,
    NoScanEvent = 8, // internal: never raised
};

class KVNDATASOURCE_API ScanAPIComponent
{
public:
    struct KVNScanEvent
    {
        wxString serverIp;
        std::int32_t type = NoScanEvent; // a ScanEventType
        std::int32_t scanId = 0;
        std::int32_t pageNumber = 0; // pages so far in this scan; read for PageScanned only
    };

    // Raised on a worker thread of the server while a scan started here runs.
    boost::signals2::signal<void(KVNScanEvent)> ScanEventSignal;
    // A text for the user; raised on a worker thread of the server.
    boost::signals2::signal<void(wxString)> ScanAlertSignal;

    ScanAPIComponent();
    virtual ~ScanAPIComponent();

    ScanAPIComponent(const ScanAPIComponent&) = delete;
    ScanAPIComponent& operator=(const ScanAPIComponent&) = delete;

    // Empty when the server's scanner attributes could not be read.
    virtual std::shared_ptr<ScannerCapability> GetScannerCapability() = 0;
    // The mailbox remote scans are filed into.
    virtual std::shared_ptr<MailBox> GetDefaultMailBox() = 0;
    virtual void SetCurrentMailBox(std::shared_ptr<MailBox> mailbox) = 0;
    virtual std::shared_ptr<MailBox> GetCurrentMailBox() = 0;
    // Empty when the server refuses the credentials.
    virtual std::shared_ptr<MailBox> LoginToMailBox(const wxString& mailbox, const wxString& password,
                                                    const wxString& user, const wxString& userPassword) = 0;
    virtual std::shared_ptr<MailBox> OpenMailBox(const wxString& mailbox, const wxString& password) = 0;
    // settings: six settings indexed by ScannerAttribute::ScannerAttributeType.
    // Returns 0 started, 1 failed, 2 scanner busy; *jobId gets the scan's id on
    // every path but a refused start. With noWait false it finishes the scan
    // (unless it was cancelled meanwhile) and returns only when the scan has
    // ended: by the server's created, cancelled, failed or timed-out event,
    // or because it can no longer end (the server went away). There is no
    // time limit of its own.
    virtual int InitiateScan(const ScannerAttribute settings[6], int* jobId, bool noWait) = 0;
    // Cancels the scan started last, on the caller's thread: true when the
    // server accepted the cancel. A cancel is sent once per scan: asked
    // again for the same scan, it answers as the first did (true while that
    // one is still on its way) without sending anything. Asked while the
    // scan's start is still on its way, the cancel goes from a worker thread
    // once the server has given the scan's id, and this waits for the
    // start's and the cancel's answers; a start that fails or gives no
    // usable id takes the cancel with it, and this answers false.
    virtual bool CancelScan() = 0;
    // The same cancel, sent from a worker thread: returns at once, for
    // callers that must not wait on the server (a window). The server's
    // answer is logged. The scan cancelled is the one started last when this
    // is called, whatever starts after it.
    virtual void CancelScanInBackground() = 0;
    // Empty when the server's scanner attributes could not be read.
    virtual std::shared_ptr<ServerAuthenticator> GetServerAuthenticator() = 0;
};
