// Measures the advanced search over a range of 254 loopback addresses with 20
// simulated servers in it:
//  - the time from "Go" until all 20 servers are listed (target: under 2 s);
//  - the user-interface thread's longest stall meanwhile, seen as the longest
//    delay of a heartbeat posted to it every 2 ms (target: under 50 ms).
// Medians over several runs. Needs a display (run under xvfb-run).
//
// Usage: discovery_bench [runs]

#include "kvnui/advancesearchdialog.h"
#include "kvnui/discoverycontroller.h"
#include "kvnui/iptextctrl.h"

#include "tests/support/testenv.h"
#include "tests/support/torvofixture.h"

#include <wx/app.h>
#include <wx/button.h>
#include <wx/dataview.h>
#include <wx/evtloop.h>
#include <wx/frame.h>
#include <wx/image.h>
#include <wx/init.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace
{

using Clock = std::chrono::steady_clock;
constexpr int kServers = 20;

double Ms(Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

std::string Scenario()
{
    std::string servers;
    for (int k = 0; k < kServers; ++k)
    {
        const int last = 3 + k * 12; // spread over 127.0.0.3 .. 127.0.0.231
        servers += std::string(k ? "," : "") + "{\"address\":\"127.0.0." + std::to_string(last) +
                   "\",\"name\":\"Server " + std::to_string(k) + "\",\"model\":\"Torvo 4500\"}";
    }
    return "{\"servers\":[" + servers + "]}";
}

template <class T>
T* ChildOf(wxWindow* parent, int index = 0)
{
    for (wxWindow* child : parent->GetChildren())
        if (auto* typed = dynamic_cast<T*>(child))
            if (index-- == 0)
                return typed;
    return nullptr;
}

// Runs one event-loop step at a time until done() or the deadline.
bool RunUntil(wxEventLoopBase& loop, const std::function<bool()>& done, Clock::duration limit)
{
    const auto deadline = Clock::now() + limit;
    while (!done() && Clock::now() < deadline)
    {
        loop.DispatchTimeout(1);
        wxTheApp->ProcessPendingEvents();
    }
    return done();
}

struct Result
{
    double listedMs = -1;
    double stallMs = 0;
};

Result RunOnce(wxEventLoopBase& loop, wxFrame* owner)
{
    auto controller = std::make_shared<DiscoveryController>(owner->GetEventHandler());
    auto* dialog = new AdvanceSearchDialog(owner, "Advanced Search", controller);
    dialog->Show();
    RunUntil(
        loop, [] { return false; }, std::chrono::milliseconds(200));
    ChildOf<IPTextCtrl>(dialog, 0)->SetValue("127.0.0.1");
    ChildOf<IPTextCtrl>(dialog, 1)->SetValue("127.0.0.254");
    auto* list = ChildOf<wxDataViewListCtrl>(dialog);
    wxButton* go = nullptr;
    for (wxWindow* child : dialog->GetChildren())
        if (auto* button = dynamic_cast<wxButton*>(child))
            if (button->GetLabel() == "Go")
                go = button;

    // The heartbeat: its delay on the UI thread is the stall at that moment.
    std::atomic<bool> beating{true};
    double longest = 0;
    std::thread heart(
        [&]
        {
            while (beating)
            {
                const auto sent = Clock::now();
                wxTheApp->CallAfter([sent, &longest]
                                    { longest = std::max(longest, Ms(Clock::now() - sent)); });
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });

    Result result;
    const auto start = Clock::now();
    wxCommandEvent click(wxEVT_BUTTON, go->GetId());
    click.SetEventObject(go);
    go->ProcessWindowEvent(click);
    longest = std::max(longest, Ms(Clock::now() - start));
    if (RunUntil(
            loop, [&] { return list->GetItemCount() >= kServers; }, std::chrono::seconds(20)))
        result.listedMs = Ms(Clock::now() - start);
    beating = false;
    heart.join();
    RunUntil(
        loop, [] { return false; }, std::chrono::milliseconds(20));
    result.stallMs = longest;
    dialog->Destroy();
    RunUntil(
        loop, [] { return false; }, std::chrono::milliseconds(20));
    return result;
}

} // namespace

int main(int argc, char** argv)
{
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    // A private configuration folder: the dialog writes its preferences.
    const std::string& root = kvntest::TestRoot();
    setenv("SYSTEMDRIVE", root.c_str(), 1);
    setenv("KVN_REGISTRY_FILE", (root + "/registry").c_str(), 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    setenv("VELKORA_DISCOVERY_MS", "5000", 1);

    wxApp::SetInstance(new wxApp);
    int wxArgc = 1; // the run count is ours, not wx's
    if (!wxEntryStart(wxArgc, argv))
    {
        std::fprintf(stderr, "wxWidgets did not start (is there a display?)\n");
        return 2;
    }
    wxTheApp->CallOnInit();
    wxInitAllImageHandlers();

    int rc = 0;
    {
        kvntest::TorvoSim sim;
        kvntest::TorvoSim::Options options;
        options.scenarioJson = Scenario();
        std::string error;
        if (!sim.Start(options, error))
        {
            std::fprintf(stderr, "simulator: %s\n", error.c_str());
            rc = 1;
        }
        else
        {
            wxGUIEventLoop loop;
            wxEventLoopActivator activate(&loop);
            auto* owner = new wxFrame(nullptr, wxID_ANY, "bench");
            std::vector<double> listed, stalls;
            for (int run = 0; run < runs; ++run)
            {
                const Result r = RunOnce(loop, owner);
                std::printf("run %d: all %d listed after %.1f ms, longest UI stall %.1f ms\n", run + 1,
                            kServers, r.listedMs, r.stallMs);
                if (r.listedMs < 0)
                    rc = 1;
                listed.push_back(r.listedMs);
                stalls.push_back(r.stallMs);
            }
            owner->Destroy();
            std::printf(
                "median: listed after %.1f ms (target < 2000), longest UI stall %.1f ms (target < 50)\n",
                Median(listed), Median(stalls));
        }
    }
    wxEntryCleanup();
    return rc;
}
