#pragma once

#include <memory>

#include <wx/string.h>

#include "kvndatasource/kvntypes.h"

class MailBox;
class ScannerAttribute;
class Server;

// What the scan panel and its content panels ask of the application that
// hosts them. The host makes the implementing object and shares it with the
// panel through std::shared_ptr<IPlugin>; nobody deletes it through this
// type, so the destructor is protected and not virtual. The slot order is
// fixed: hosts built separately rely on it.
class IPlugin
{
public:
    // Holds a server object for the address afterwards (the previous one
    // when the address is the same); true only when it is connected.
    // Returns when the attempt has ended.
    virtual bool Connect(const wxString& ip) = 0;
    // The server of the last Connect; empty before the first.
    virtual std::shared_ptr<Server> GetServer() = 0;
    // The panel serves as an image source: Acquire is offered and the panel
    // closes its host dialog once a job was handed over.
    virtual bool IsAcquireMode() = 0;
    // An acquired job is downloaded in this process and its end is reported
    // by the mailbox's job-save signal.
    virtual bool IsAsyncAcquire() = 0;
    // settings: six entries indexed by ScannerAttribute::ScannerAttributeType.
    // 0 started, 1 failed, 2 scanner busy.
    virtual int StartScan(const ScannerAttribute* settings) = 0;
    // The server reported the remote scan's job as created: fetch it.
    virtual bool FetchScannedJob() = 0;
    // A job save ended successfully: gather the saved files as images.
    virtual bool CollectImages() = 0;
    // 0 the job was accepted (saving started or handed over), 1 failed.
    virtual int AcquireJob(std::shared_ptr<MailBox> mailbox, const KVNTypes::KVNScannedJob& job) = 0;

protected:
    IPlugin() = default;
    IPlugin(const IPlugin&) = default;
    IPlugin& operator=(const IPlugin&) = default;
    ~IPlugin() = default;
};
