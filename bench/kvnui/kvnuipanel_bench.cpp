// Measures the scan panel against a simulated server:
//  - the time from the panel's construction to its ready state;
//  - the user-interface thread's longest stall while the panel connects,
//    loses the link and connects again, seen as the longest delay of a
//    heartbeat posted to it every 2 ms, leaving out the time spent inside
//    the host's Connect, which blocks by design (target: under 50 ms);
//  - how long those blocking connects took.
// Medians over several runs. Needs a display (run under xvfb-run).
//
// Usage: kvnuipanel_bench [runs]

#include "hosts/guihost/guihostplugin.h"
#include "kvndatasource/kvnconfig.h"
#include "kvndatasource/kvndatasource.h"
#include "kvnui/kvnui.h"

#include "bench/support/configfolder.h"
#include "bench/support/guiloop.h"
#include "bench/support/heartbeat.h"
#include "bench/support/simulator.h"
#include "bench/support/statistics.h"
#include "tests/support/testenv.h"

#include <wx/choice.h>
#include <wx/dialog.h>
#include <wx/sizer.h>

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

struct Window
{
    Clock::time_point from;
    Clock::time_point to;
};

// The host's interface, noting when each blocking connect ran.
class TimedPlugin : public GuiHostPlugin
{
public:
    using GuiHostPlugin::GuiHostPlugin;
    bool Connect(const wxString& ip) override
    {
        Window window{Clock::now(), {}};
        const bool ok = GuiHostPlugin::Connect(ip);
        window.to = Clock::now();
        connects.push_back(window);
        return ok;
    }
    std::vector<Window> connects;
};

// The part of [sent, seen] that lies outside every connect.
double StallOutside(Clock::time_point sent, Clock::time_point seen, const std::vector<Window>& connects)
{
    double stall = Ms(seen - sent);
    for (const Window& w : connects)
    {
        const auto from = std::max(sent, w.from);
        const auto to = std::min(seen, w.to);
        if (to > from)
            stall -= Ms(to - from);
    }
    return std::max(0.0, stall);
}

struct Result
{
    double readyMs = -1;
    double stallMs = 0;
    double connectMs = 0;
    bool ok = false;
};

Result RunOnce(wxEventLoopBase& loop, kvntest::TorvoSim& sim)
{
    Result result;
    auto plugin = std::make_shared<TimedPlugin>(true, true);
    kvnbench::Heartbeat heart;

    const auto start = Clock::now();
    auto* dialog = new wxDialog(nullptr, wxID_ANY, "Host", wxDefaultPosition, wxSize(560, 640));
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    auto* panel = new KVNUI(dialog, plugin, nullptr);
    sizer->Add(panel, wxSizerFlags(1).Expand());
    dialog->SetSizer(sizer);
    dialog->Show();
    const bool ready = RunUntil(
        loop, [&] { return !plugin->connects.empty() && panel->GetUIState() == KVNUI::Ready; },
        std::chrono::seconds(20));
    if (ready)
        result.readyMs = Ms(Clock::now() - start);

    // The link drops; the user selects the server again.
    sim.DropLinks(0);
    const bool lost =
        ready && RunUntil(
                     loop, [&] { return panel->GetUIState() == KVNUI::Message; }, std::chrono::seconds(20));
    if (lost)
    {
        auto* chooser = dynamic_cast<wxChoice*>(panel->GetChildren()[1]);
        wxCommandEvent event(wxEVT_CHOICE, chooser->GetId());
        event.SetEventObject(chooser);
        event.SetInt(0);
        chooser->ProcessWindowEvent(event);
    }
    const bool again =
        lost && RunUntil(
                    loop, [&] { return plugin->connects.size() == 2 && panel->GetUIState() == KVNUI::Ready; },
                    std::chrono::seconds(20));
    heart.Stop();
    RunFor(loop, std::chrono::milliseconds(20));
    for (const auto& beat : heart.Beats())
        result.stallMs = std::max(result.stallMs, StallOutside(beat.first, beat.second, plugin->connects));
    for (const Window& w : plugin->connects)
        result.connectMs = std::max(result.connectMs, Ms(w.to - w.from));
    result.ok = again;
    dialog->Destroy();
    RunFor(loop, std::chrono::milliseconds(50));
    return result;
}

} // namespace

int main(int argc, char** argv)
{
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
    kvnbench::UseConfigFolder(kvntest::TestRoot());
    setenv("NO_AT_BRIDGE", "1", 1);
    if (!kvnbench::StartGui(argv))
        return 2;

    int rc = 0;
    {
        kvntest::TorvoSim sim;
        if (!kvnbench::StartSimulator(
                sim, R"({"servers":[{"address":"127.0.0.2","name":"Front Office","model":"Torvo 4500"}]})"))
        {
            rc = 1;
        }
        else
        {
            KVNConfig::KVNConfigServerEntry entry;
            entry.ip = "127.0.0.2";
            entry.name = "Front Office";
            KVNDataSource::Get().GetConfig()->AddToRecentServer(entry);
            wxGUIEventLoop loop;
            wxEventLoopActivator activate(&loop);
            std::vector<double> ready, stalls, connects;
            for (int run = 0; run < runs; ++run)
            {
                const Result r = RunOnce(loop, sim);
                std::printf("run %d: ready after %.1f ms, longest UI stall outside connects %.1f ms, "
                            "longest blocking connect %.1f ms%s\n",
                            run + 1, r.readyMs, r.stallMs, r.connectMs, r.ok ? "" : " (did not finish)");
                if (!r.ok)
                    rc = 1;
                ready.push_back(r.readyMs);
                stalls.push_back(r.stallMs);
                connects.push_back(r.connectMs);
            }
            std::printf(
                "median: ready after %.1f ms, longest UI stall outside connects %.1f ms (target < 50), "
                "blocking connect %.1f ms\n",
                Median(ready), Median(stalls), Median(connects));
        }
    }
    wxEntryCleanup();
    return rc;
}
