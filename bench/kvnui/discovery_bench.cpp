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

#include "bench/support/configfolder.h"
#include "bench/support/guiloop.h"
#include "bench/support/heartbeat.h"
#include "bench/support/simulator.h"
#include "bench/support/statistics.h"
#include "tests/support/testenv.h"

#include <wx/button.h>
#include <wx/dataview.h>
#include <wx/frame.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace
{

using kvnbench::Clock;
using kvnbench::Median;
using kvnbench::Ms;
using kvnbench::RunFor;
using kvnbench::RunUntil;
constexpr int kServers = 20;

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
    RunFor(loop, std::chrono::milliseconds(200));
    ChildOf<IPTextCtrl>(dialog, 0)->SetValue("127.0.0.1");
    ChildOf<IPTextCtrl>(dialog, 1)->SetValue("127.0.0.254");
    auto* list = ChildOf<wxDataViewListCtrl>(dialog);
    wxButton* go = nullptr;
    for (wxWindow* child : dialog->GetChildren())
        if (auto* button = dynamic_cast<wxButton*>(child))
            if (button->GetLabel() == "Go")
                go = button;

    kvnbench::Heartbeat heart;
    Result result;
    const auto start = Clock::now();
    wxCommandEvent click(wxEVT_BUTTON, go->GetId());
    click.SetEventObject(go);
    go->ProcessWindowEvent(click);
    // The click's own handling holds the UI thread too.
    const double clickMs = Ms(Clock::now() - start);
    if (RunUntil(
            loop, [&] { return list->GetItemCount() >= kServers; }, std::chrono::seconds(20)))
        result.listedMs = Ms(Clock::now() - start);
    heart.Stop();
    RunFor(loop, std::chrono::milliseconds(20));
    result.stallMs = std::max(clickMs, heart.LongestMs());
    dialog->Destroy();
    RunFor(loop, std::chrono::milliseconds(20));
    return result;
}

} // namespace

int main(int argc, char** argv)
{
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    // A private configuration folder: the dialog writes its preferences.
    kvnbench::UseConfigFolder(kvntest::TestRoot());
    setenv("NO_AT_BRIDGE", "1", 1);
    setenv("VELKORA_DISCOVERY_MS", "5000", 1);
    if (!kvnbench::StartGui(argv))
        return 2;

    int rc = 0;
    {
        kvntest::TorvoSim sim;
        if (!kvnbench::StartSimulator(sim, Scenario()))
        {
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
