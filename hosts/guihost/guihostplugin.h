#pragma once

// The GUI host's own IPlugin over the data source: what a host application
// gives the scan panel. Connects as guest, saves acquired jobs into a folder
// of its own, and records every call for the tests that drive the panel.

#include "kvnui/iplugin.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <wx/string.h>

class GuiHostPlugin : public IPlugin
{
public:
    // acquireMode, asyncAcquire: the two answers that decide when the panel
    // closes its host dialog. saveFolder: where acquired jobs are saved.
    GuiHostPlugin(bool acquireMode, bool asyncAcquire, const wxString& saveFolder = wxString());
    virtual ~GuiHostPlugin();

    bool Connect(const wxString& ip) override;
    std::shared_ptr<Server> GetServer() override;
    bool IsAcquireMode() override;
    bool IsAsyncAcquire() override;
    int StartScan(const ScannerAttribute* settings) override;
    bool FetchScannedJob() override;
    bool CollectImages() override;
    int AcquireJob(std::shared_ptr<MailBox> mailbox, const KVNTypes::KVNScannedJob& job) override;

    // The calls so far, oldest first ("Connect 127.0.0.2", "AcquireJob 101"...).
    std::vector<std::string> Calls() const;
    // Answers of the next Connect calls: true as the server's status says,
    // false forced off without connecting (a host that gives up).
    void FailNextConnects(int count);
    // The next AcquireJob answers this instead of saving (-1: save).
    void SetAcquireResult(int result) { m_acquireResult = result; }

private:
    void Record(const std::string& call);

    bool m_bAcquireMode;
    bool m_bAsyncAcquire;
    wxString m_saveFolder;
    std::shared_ptr<Server> m_pServer;
    int m_scanJobId = 0;
    int m_failConnects = 0;
    int m_acquireResult = -1;
    mutable std::mutex m_mutex;
    std::vector<std::string> m_calls;
};
