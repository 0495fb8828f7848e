// plugin_bench: the plug-in and the mailbox page against a simulated server.
//
//   acquire   a one-page job of 256 MiB: the data source's own save of it
//             into a folder, against the host application's acquisition
//             (from its press of Acquire until it holds the image's bytes:
//             the download into the cache, the dialog closing, the read;
//             the host's start, its writing of the image and its checksums
//             are outside); the two sides take turns going first; the ratio
//             of the medians save/host, target at least 0.8
//   refresh   a mailbox of 10,000 jobs: from the job-list signal (raised on
//             a worker thread, as the server's events raise it) until the
//             page shows all rows sorted by date; target under 200 ms
//   stall     the UI thread's longest stall (delay of a 2 ms heartbeat)
//             while the page acquires a 64 MiB job through the plug-in's
//             host interface object; target under 50 ms
//
// Medians of --runs (default 7). Needs a display: xvfb-run -a bin/plugin_bench

#include "kvndatasource/kvnconfig.h"
#include "kvndatasource/kvndatasource.h"
#include "kvndatasource/mailbox.h"
#include "kvndatasource/scanapicomponent.h"
#include "kvndatasource/server.h"
#include "kvnui/dvwdataviewlistctrl.h"
#include "kvnui/ikvnuievents.h"
#include "kvnui/mailboxpanel.h"
#include "plugin/kvnuiplugin.h"
#include "bench/support/configfolder.h"
#include "bench/support/guiloop.h"
#include "bench/support/heartbeat.h"
#include "bench/support/simulator.h"
#include "bench/support/statistics.h"
#include "tests/support/testenv.h"

#include <json/reader.h>
#include <json/value.h>

#include <wx/frame.h>
#include <wx/sizer.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>

extern char** environ;

namespace
{

using kvnbench::Clock;
using kvnbench::Median;
using kvnbench::Ms;
using kvnbench::RunFor;
using kvnbench::RunUntil;
constexpr long long BigJob = 256ll << 20;
constexpr long long StallJob = 64ll << 20;
constexpr int JobCount = 10000;

class Events : public IKVNUIEvents
{
public:
    int closes = 0;
    int failures = 0;
    int actionStates = 0;
    int tasks = 0;
    void OnActionStateChanged(bool) override { ++actionStates; }
    void OnTaskEvent(TaskEventType type, const wxString&) override
    {
        ++tasks;
        failures += type == TaskFailed;
    }
    void OnAlertEvent(const AlertData&) override {}
    void OnNewServerAdded(const FavServerData&) override {}
    void OnServerRemoved(int) override {}
    void OnRefresh(const wxString&) override {}
    void OnCloseRequest() override { ++closes; }
};

std::string Scenario()
{
    std::string jobs =
        R"({"id":1,"mailbox":"Big","name":"Big","pages":1,"formats":["TIFF"],"syntheticSize":)" +
        std::to_string(BigJob) + R"(,"finishTime":2000000000},)" +
        R"({"id":2,"mailbox":"Big","name":"Medium","pages":1,"formats":["TIFF"],"syntheticSize":)" +
        std::to_string(StallJob) + R"(,"finishTime":1900000000})";
    for (int i = 0; i < JobCount; ++i)
        jobs += R"(,{"id":)" + std::to_string(100 + i) + R"(,"mailbox":"Many","name":"Job )" +
                std::to_string(i) + R"(","pages":1,"formats":["PDF"],"finishTime":)" +
                std::to_string(1500000000 + (i * 7919) % 100000) + "}";
    return R"({"servers":[{"address":"127.0.0.2","name":"Bench","mailboxes":[{"id":"Big","password":""},)"
           R"({"id":"Many","password":""}],"jobs":[)" +
           jobs + "]}]}";
}

// Each save runs on a link connected for it, as each launch of the host
// connects anew: neither side gets a link warmed by the runs before.
double DataSourceSaveMs()
{
    std::shared_ptr<Server> server = KVNDataSource::Get().CreateServer(wxS("127.0.0.2"));
    if (!server->Connect(wxS("guest"), wxString(), false))
        return -1;
    std::shared_ptr<ScanAPIComponent> component = server->GetScanAPIComponent();
    std::shared_ptr<MailBox> mailbox = component ? component->OpenMailBox(wxS("Big"), wxString()) : nullptr;
    if (!mailbox)
        return -1;
    const std::string folder = kvntest::MakeTempDir("save");
    KVNTypes::ScanRetriveAttribute attr{KVNTypes::TIFF, 0, 1};
    const auto start = Clock::now();
    const bool ok = mailbox->SaveScanedJobToPathFromMailBox(wxString::FromUTF8(folder + "/image.cache"), attr,
                                                            false, MailBox::SaveEachPage);
    const double ms = Ms(Clock::now() - start);
    std::remove((folder + "/image.cache").c_str());
    mailbox.reset();
    server->Disconnect(false);
    return ok ? ms : -1;
}

struct HostFigures
{
    double acquireMs = -1; // press of Acquire until the host holds the bytes
    double closedMs = -1;  // press of Acquire until Launch returned
    double processMs = -1; // the whole host process
};

HostFigures HostAcquire()
{
    HostFigures figures;
    const std::string out = kvntest::MakeTempDir("host");
    std::vector<std::string> args{KVN_PLUGIN_HOST, "--server", "127.0.0.2", "--format", "1",
                                  "--acquire",     "Big",      "--out",     out};
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    // The host prints its summary too: only the file is read here.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const auto start = Clock::now();
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return figures;
    int status = 0;
    waitpid(pid, &status, 0);
    figures.processMs = Ms(Clock::now() - start);
    std::remove((out + "/image1.tif").c_str());
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return figures;
    // From the press of Acquire until the host holds the image's bytes.
    Json::Value summary;
    std::string errors;
    const std::string text = kvntest::ReadFile(out + "/summary.json");
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    if (!reader->parse(text.data(), text.data() + text.size(), &summary, &errors) ||
        summary["count"].asInt() != 1 || summary["images"][0]["size"].asInt64() != BigJob)
        return figures;
    figures.closedMs = summary["closedSeconds"].asDouble() * 1000.0;
    figures.acquireMs = summary["acquireSeconds"].asDouble() * 1000.0;
    return figures;
}

class Host : public IPlugin
{
public:
    explicit Host(std::shared_ptr<Server> server) : m_inner(1), m_server(std::move(server)) {}
    bool Connect(const wxString&) override { return true; }
    std::shared_ptr<Server> GetServer() override { return m_server; }
    bool IsAcquireMode() override { return true; }
    bool IsAsyncAcquire() override { return true; }
    int StartScan(const ScannerAttribute*) override { return 1; }
    bool FetchScannedJob() override { return false; }
    bool CollectImages() override { return m_inner.CollectImages(); }
    int AcquireJob(std::shared_ptr<MailBox> mailbox, const KVNTypes::KVNScannedJob& job) override
    {
        return m_inner.AcquireJob(mailbox, job);
    }

private:
    kvn::KVNUIPlugin m_inner;
    std::shared_ptr<Server> m_server;
};

} // namespace

int main(int argc, char** argv)
{
    int runs = 7;
    std::string only; // one part: acquire, refresh or stall
    for (int i = 1; i + 1 < argc; ++i)
    {
        if (std::string(argv[i]) == "--runs")
            runs = std::max(1, std::atoi(argv[i + 1]));
        else if (std::string(argv[i]) == "--only")
            only = argv[i + 1];
    }
    if (!only.empty() && only != "acquire" && only != "refresh" && only != "stall")
    {
        std::fprintf(stderr, "--only takes acquire, refresh or stall\n");
        return 2;
    }
    auto runs_part = [&](const char* part) { return only.empty() || only == part; };
    kvnbench::UseConfigFolder(kvntest::TestRoot());
    setenv("NO_AT_BRIDGE", "1", 1);
    setenv("VELKORA_TIMEOUT_MS", "60000", 1);
    if (!kvnbench::StartGui(argv))
        return 2;
    int rc = 0;
    {
        kvntest::TorvoSim sim;
        if (!kvnbench::StartSimulator(sim, Scenario()))
            return 1;
        std::shared_ptr<Server> server = KVNDataSource::Get().CreateServer(wxS("127.0.0.2"));
        if (!server->Connect(wxS("guest"), wxString(), false))
        {
            std::fprintf(stderr, "cannot connect\n");
            return 1;
        }
        wxGUIEventLoop loop;
        wxEventLoopActivator activate(&loop);

        // 1. The host's whole run against the data source's own save.
        KVNDataSource::Get().GetConfig()->SaveMailBoxAutoLogin(wxS("127.0.0.2"), wxS("Big"), wxString());
        std::vector<double> saves, hosts, closes, reads;
        for (int run = 0; run < runs && runs_part("acquire"); ++run)
        {
            // Turns: neither side always runs on the memory and page cache
            // the other has just given back.
            double save = -1;
            HostFigures host;
            if (run % 2 == 0)
            {
                save = DataSourceSaveMs();
                host = HostAcquire();
            }
            else
            {
                host = HostAcquire();
                save = DataSourceSaveMs();
            }
            const double read = host.acquireMs - host.closedMs;
            std::printf("acquire run %d (%s first): data source save %.0f ms, host %.0f ms (Launch returned "
                        "after %.0f, the read %.0f; host process %.0f), ratio %.2f\n",
                        run + 1, run % 2 == 0 ? "save" : "host", save, host.acquireMs, host.closedMs, read,
                        host.processMs, host.acquireMs > 0 ? save / host.acquireMs : 0.0);
            saves.push_back(save);
            hosts.push_back(host.acquireMs);
            closes.push_back(host.closedMs);
            reads.push_back(read);
            if (save < 0 || host.acquireMs < 0)
                rc = 1;
        }
        if (runs_part("acquire"))
        {
            std::printf(
                "median: 256 MiB save %.0f ms, through the host %.0f ms, ratio %.2f (target >= 0.8)\n",
                Median(saves), Median(hosts), Median(saves) / Median(hosts));
            std::printf(
                "  of the host's time: Launch returned after %.0f ms (ratio %.2f up to there), the read "
                "%.0f ms\n",
                Median(closes), Median(saves) / Median(closes), Median(reads));
        }

        // 2. 10,000 jobs: the refresh signal to the list shown and sorted.
        KVNDataSource::Get().GetConfig()->SaveMailBoxAutoLogin(wxS("127.0.0.2"), wxS("Many"), wxString());
        auto host = std::make_shared<Host>(server);
        Events events;
        auto* frame = new wxFrame(nullptr, wxID_ANY, "bench", wxDefaultPosition, wxSize(460, 600));
        auto* page = new MailBoxPanel(frame);
        frame->SetSizer(new wxBoxSizer(wxVERTICAL));
        frame->GetSizer()->Add(page, wxSizerFlags(1).Expand());
        page->SetEventSink(&events);
        page->SetPlugin(host);
        frame->Show();
        page->Update();
        std::shared_ptr<MailBox> many = page->GetOpenMailBox();
        std::vector<double> refreshes;
        for (int run = 0; run < runs && many && runs_part("refresh"); ++run)
        {
            page->GetJobList()->SelectRowAndNotify(5);
            std::atomic<bool> raised{false};
            Clock::time_point signalled;
            std::thread worker(
                [&]
                {
                    signalled = Clock::now();
                    many->JobListRefreshedSignal();
                    raised = true;
                });
            worker.join();
            const int before = page->GetSelectedJobId();
            const int states = events.actionStates;
            // The handler clears the list (the host hears "nothing selected"),
            // refills it and restores the selection (and "selected" again).
            RunUntil(
                loop, [&] { return events.actionStates >= states + 2; }, std::chrono::seconds(20));
            const double ms = Ms(Clock::now() - signalled);
            refreshes.push_back(ms);
            std::printf("refresh run %d: %.1f ms for %d rows (selected job %d kept: %s)\n", run + 1, ms,
                        page->GetJobList()->GetItemCount(), before,
                        page->GetSelectedJobId() == before ? "yes" : "no");
        }
        if (runs_part("refresh"))
            std::printf(
                "median: 10,000 jobs from the refresh signal to the sorted list %.1f ms (target < 100)\n",
                Median(refreshes, -1.0));

        // 3. The UI thread while the page acquires a 64 MiB job.
        KVNDataSource::Get().GetConfig()->SaveMailBoxAutoLogin(wxS("127.0.0.2"), wxS("Big"), wxString());
        page->Update();
        std::vector<double> stalls;
        for (int run = 0; run < runs && runs_part("stall"); ++run)
        {
            page->GetJobList()->SelectRowAndNotify(1); // Medium, the older of the two
            kvnbench::Heartbeat heart;
            const int closes = events.closes;
            const auto start = Clock::now();
            page->AcquireSelectedJob();
            const bool ended = RunUntil(
                loop, [&] { return events.closes > closes || events.failures > 0; },
                std::chrono::seconds(120));
            const double total = Ms(Clock::now() - start);
            heart.Stop();
            RunFor(loop, std::chrono::milliseconds(20));
            const double stall = heart.LongestMs();
            stalls.push_back(stall);
            std::printf("stall run %d: acquisition %.0f ms%s, longest UI stall %.1f ms (%zu beats, %d tasks, "
                        "job %d)\n",
                        run + 1, total, ended ? "" : " (did not end)", stall, heart.Beats().size(),
                        events.tasks, page->GetSelectedJobId());
        }
        if (runs_part("stall"))
            std::printf("median: longest UI stall during an acquisition %.1f ms (target < 50)\n",
                        Median(stalls));
        frame->Destroy();
        RunFor(loop, std::chrono::milliseconds(50));
        page = nullptr;
        server.reset();
    }
    wxEntryCleanup();
    return rc;
}
