#pragma once

// What the tests of the scan panel's content pages share: a host interface
// object over a real server of the simulator, an event sink that records
// what the pages report, and a frame to put a page in.

#include "kvndatasource/guestconnection.h"
#include "kvndatasource/kvnconfig.h"
#include "kvndatasource/kvndatasource.h"
#include "kvndatasource/mailbox.h"
#include "kvndatasource/scanapicomponent.h"
#include "kvndatasource/scannerattribute.h"
#include "kvndatasource/server.h"
#include "kvnui/ikvnuievents.h"
#include "kvnui/iplugin.h"
#include "tests/support/guitest.h"
#include "tests/support/torvofixture.h"
#include "torvosim/scenario.h"

#include <json/writer.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <wx/filename.h>
#include <wx/frame.h>
#include <wx/sizer.h>

namespace kvntest
{

// The simulator's default scanner attributes with some changed, added or
// (with an empty value) removed, as the text of a scenario's
// "scannerAttributes" array.
inline std::string ScannerAttributesJson(const std::vector<std::pair<std::string, std::string>>& changes)
{
    torvosim::Attributes attributes = torvosim::DefaultScannerAttributes();
    for (const auto& [name, value] : changes)
    {
        auto found = std::find_if(attributes.begin(), attributes.end(),
                                  [&name = name](const auto& pair) { return pair.first == name; });
        if (found != attributes.end())
            attributes.erase(found);
        if (!value.empty())
            attributes.emplace_back(name, value);
    }
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    return Json::writeString(writer, torvosim::AttributesToJson(attributes));
}

// A host interface object like the plug-in's, with its answers chosen by
// the test and every call recorded.
class TestPlugin : public IPlugin
{
public:
    bool acquireMode = true;
    bool asyncAcquire = true;
    // AcquireJob: -1 saves the job into saveFolder and answers by the save's
    // start; any other value is answered as it is without saving.
    int acquireResult = -1;
    bool fetchResult = true;
    wxString saveFolder;
    int acquireCalls = 0;
    int collectCalls = 0;
    int fetchCalls = 0;
    std::vector<ScannerAttribute> lastScanSettings;
    int scanResult = 0;

    bool Connect(const wxString& ip) override
    {
        return ConnectAsGuest(m_server, ip, PreviousServer::Release);
    }
    std::shared_ptr<Server> GetServer() override { return m_server; }
    bool IsAcquireMode() override { return acquireMode; }
    bool IsAsyncAcquire() override { return asyncAcquire; }
    int StartScan(const ScannerAttribute* settings) override
    {
        lastScanSettings.assign(settings, settings + ScannerAttribute::SettingCount);
        return scanResult;
    }
    bool FetchScannedJob() override
    {
        ++fetchCalls;
        return fetchResult;
    }
    bool CollectImages() override
    {
        ++collectCalls;
        return true;
    }
    int AcquireJob(std::shared_ptr<MailBox> mailbox, const KVNTypes::KVNScannedJob& job) override
    {
        ++acquireCalls;
        if (acquireResult != -1)
            return acquireResult;
        KVNTypes::ScanRetriveAttribute attr;
        attr.fileFormat = KVNTypes::PDF;
        attr.jobId = job.id;
        const wxString path = saveFolder + wxFILE_SEP_PATH + wxS("job.cache");
        return mailbox && mailbox->SaveScanedJobToPathFromMailBox(path, attr, true, MailBox::SaveEachPage)
                   ? 0
                   : 1;
    }

private:
    std::shared_ptr<Server> m_server;
};

// Records what a content page tells the scan panel.
class RecordingEvents : public IKVNUIEvents
{
public:
    struct Task
    {
        TaskEventType type;
        wxString text;
    };
    std::vector<bool> actionStates;
    std::vector<Task> tasks;
    std::vector<wxString> alerts;
    int closeRequests = 0;

    void OnActionStateChanged(bool enabled) override { actionStates.push_back(enabled); }
    void OnTaskEvent(TaskEventType type, const wxString& text) override { tasks.push_back({type, text}); }
    void OnAlertEvent(const AlertData& alert) override { alerts.push_back(alert.message); }
    void OnNewServerAdded(const FavServerData&) override {}
    void OnServerRemoved(int) override {}
    void OnRefresh(const wxString&) override {}
    void OnCloseRequest() override { ++closeRequests; }

    bool HasTask(TaskEventType type, const wxString& text) const
    {
        for (const Task& task : tasks)
            if (task.type == type && task.text == text)
                return true;
        return false;
    }
    bool HasTaskType(TaskEventType type) const
    {
        for (const Task& task : tasks)
            if (task.type == type)
                return true;
        return false;
    }
};

// A simulator, a connected host interface object and a frame for a page.
class ContentPanelTest : public ::testing::Test
{
protected:
    void StartServer(const std::string& scenario)
    {
        setenv("VELKORA_TIMEOUT_MS", "30000", 1);
        ASSERT_TRUE(sim.Start(scenario));
        plugin = std::make_shared<TestPlugin>();
        ASSERT_TRUE(plugin->Connect(wxS("127.0.0.2")));
        frame = new wxFrame(nullptr, wxID_ANY, wxS("content page"), wxPoint(80, 80), wxSize(460, 520));
        frame->SetSizer(new wxBoxSizer(wxVERTICAL));
    }

    void ShowFrame() { ASSERT_TRUE(ShowAndWait(frame)); }

    template <class Page>
    Page* Place(Page* page)
    {
        frame->GetSizer()->Add(page, wxSizerFlags(1).Expand());
        frame->Layout();
        return page;
    }

    void TearDown() override
    {
        if (frame)
            frame->Destroy();
        PumpEvents();
        plugin.reset();
    }

    static std::shared_ptr<KVNConfig> Config() { return KVNDataSource::Get().GetConfig(); }

    TorvoSim sim;
    std::shared_ptr<TestPlugin> plugin;
    RecordingEvents events;
    wxFrame* frame = nullptr;
};

} // namespace kvntest
