#pragma once

// The scan panel's host interface inside the extension: connects to
// servers as guest and starts remote scans, and hands every acquired or
// scanned job to the extension, which lets the driver fetch it. A class of
// this library only; nothing outside sees it.

#include "kvndatasource/scannerattribute.h"
#include "kvnui/iplugin.h"

#include <memory>

class CWiaUIExtension2;

class KVNPlugin : public IPlugin
{
public:
    explicit KVNPlugin(CWiaUIExtension2* owner);

    bool Connect(const wxString& ip) override;
    std::shared_ptr<Server> GetServer() override;
    bool IsAcquireMode() override;
    bool IsAsyncAcquire() override;
    int StartScan(const ScannerAttribute* settings) override;
    bool FetchScannedJob() override;
    bool CollectImages() override;
    int AcquireJob(std::shared_ptr<MailBox> mailbox, const KVNTypes::KVNScannedJob& job) override;
    virtual ~KVNPlugin();

    // The extension is done with this object: later hand-backs fail.
    void DetachOwner() { m_pOwner = nullptr; }
    int GetJobId() const { return m_jobId; }

private:
    ScannerAttribute m_scanSettings[6];
    CWiaUIExtension2* m_pOwner;
    std::shared_ptr<Server> m_pServer;
    int m_jobId = 0;
};
