// Measures, in one run against the simulated server:
//  - saving a 256 MiB job whole through a mailbox, against reading the same
//    bytes with the server-access library's raw calls, medians of interleaved
//    rounds (target: at least 0.8 of the raw speed);
//  - refreshing a mailbox of 10,000 jobs: time and the process's peak memory.
//
// Usage: kvndatasource_bench [work folder]   (a temporary folder by default)

#include "kvndatasource/kvndatasource.h"
#include "kvndatasource/mailbox.h"
#include "kvndatasource/scanapicomponent.h"
#include "kvndatasource/server.h"
#include "kvndatasource/torvoserver.h"

#include "bench/support/configfolder.h"
#include "bench/support/loadaverage.h"
#include "bench/support/simulator.h"
#include "bench/support/statistics.h"
#include "bench/support/timing.h"

#include <velkora/velkora.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <wx/app.h>
#include <wx/init.h>

namespace
{

// Raw and save timings alternate on one job, so their medians compare the same transfer with and
// without the data source's own work. The memory part runs last in the same process, because the
// kernel's peak counter only rises and the figure read before the large mailbox opens is its
// baseline. Setup failures and failed operations end the run with code 1; a missed speed target is
// only printed. The job size must stay below 2 GiB, since the raw reader passes its offset as an
// int.
constexpr std::uint64_t kJobBytes = 256ull << 20;
// These jobs take ids 100 to 10099, clear of the big job's id 1 and below the scenario's nextJobId
// of 20000; a larger count has to keep to that range.
constexpr int kManyJobs = 10000;

using kvnbench::LoadAverage;
using kvnbench::Median;
using kvnbench::Seconds;

// The process's peak resident memory in KiB (VmHWM).
long PeakKiB()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
    {
        // The prefix is six characters long; strtol then skips the padding and stops before the
        // unit, so "VmHWM:   5120 kB" gives 5120.
        if (line.rfind("VmHWM:", 0) == 0)
            return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    // Reached when the file cannot be opened or has no such line.
    return -1;
}

std::string Scenario()
{
    // The big job comes first without a comma, so each later job can bring its own leading comma
    // and the array stays valid JSON.
    std::string jobs =
        "{\"id\":1,\"mailbox\":\"Bench\",\"name\":\"Big\",\"formats\":[\"PDF\"],\"syntheticSize\":" +
        std::to_string(kJobBytes) + "}";
    for (int i = 0; i < kManyJobs; ++i)
        jobs +=
            ",{\"id\":" + std::to_string(100 + i) + ",\"mailbox\":\"Many\",\"name\":\"Job" +
            std::to_string(i) +
            "\",\"pages\":3,\"formats\":[\"PDF\",\"TIFF\"],\"syntheticSize\":4096,\"finishTime\":1700000000}";
    return "{\"servers\":[{\"mailboxes\":[{\"id\":\"Bench\"},{\"id\":\"Many\"}],\"nextJobId\":20000,\"jobs\":"
           "[" +
           jobs + "]}]}";
}

} // namespace

int main(int argc, char** argv)
{
    const std::string folder = kvnbench::MakeConfigFolder("kvndsbench", argc > 1 ? argv[1] : nullptr);
    if (folder.empty())
        return 1;
    // Set before the first connection is made, replacing any value from the caller's environment.
    setenv("VELKORA_TIMEOUT_MS", "120000", 1);

    // There is no wxWidgets application macro here, so main itself checks that program and library
    // were built with matching options.
    wxApp::CheckBuildOptions(WX_BUILD_OPTIONS_SIGNATURE, "kvndatasource_bench");
    wxInitializer init;
    if (!init.IsOk())
    {
        std::fprintf(stderr, "wxWidgets did not start\n");
        return 1;
    }

    kvntest::TorvoSim sim;
    if (!kvnbench::StartSimulator(sim, Scenario(), false))
        return 1;

    std::shared_ptr<Server> server = KVNDataSource::Get().CreateServer(wxS("127.0.0.2"));
    if (!server->Connect(wxS("guest"), wxString(), false) || !server->GetScanAPIComponent())
    {
        std::fprintf(stderr, "cannot connect to the simulator\n");
        return 1;
    }
    std::shared_ptr<ScanAPIComponent> component = server->GetScanAPIComponent();
    std::shared_ptr<MailBox> bench = component->OpenMailBox(wxS("Bench"), wxString());
    if (!bench)
    {
        std::fprintf(stderr, "cannot open the mailbox\n");
        return 1;
    }

    // Raw read: the library's calls, 1 MiB blocks, nothing written.
    VelkoraConnection connection = std::static_pointer_cast<TorvoServer>(server)->GetConnectionHandle();
    // Names and values pair up by index, and the 5 below must equal the length of both arrays.
    const char* names[] = {"N_DEST", "DEST:1", "DEST_FORMAT:1", "DEST_PAGE:1", "DEST_ERR:1"};
    const char* values[] = {"1", "CALLER", "PDF", "0", ""};
    VelkoraAttributes destination{const_cast<char**>(names), const_cast<char**>(values), 5};
    // Allocated once outside the timed part and reused by every raw read.
    std::vector<unsigned char> buffer(0x100000);
    // The running total doubles as the offset of the next block, so it must start at 0 for each
    // pass.
    auto rawRead = [&](std::uint64_t& bytes)
    {
        bytes = 0;
        for (;;)
        {
            // Length goes in as the buffer's capacity and comes back as the bytes received, so it
            // is set again before every call.
            int length = static_cast<int>(buffer.size());
            if (SCAN_getDataInMailbox(connection, "Bench", "", 1, &destination, static_cast<int>(bytes),
                                      buffer.data(), &length, 0) != 0)
                return false;
            // An empty block marks the end of the job: with full 1 MiB blocks, 256 calls bring
            // data and one more ends the loop.
            if (length <= 0)
                return true;
            bytes += static_cast<std::uint64_t>(length);
        }
    };
    const wxString path = wxString::FromUTF8(folder + "/Big.pdf");
    KVNTypes::ScanRetriveAttribute attr{KVNTypes::PDF, 0, 1};

    // The first pass warms the server's copy of the job and the file system;
    // the later ones are timed, raw and save interleaved so that a change in
    // the machine's load falls on both.
    constexpr int kRounds = 9;
    std::uint64_t rawBytes = 0;
    std::vector<double> raws, saves, ratios, loads;
    // Ten passes run, of which pass 0 is dropped and nine are kept.
    for (int pass = 0; pass <= kRounds; ++pass)
    {
        auto started = std::chrono::steady_clock::now();
        if (!rawRead(rawBytes))
        {
            std::fprintf(stderr, "raw read failed\n");
            return 1;
        }
        const double rawSeconds = Seconds(std::chrono::steady_clock::now() - started);
        started = std::chrono::steady_clock::now();
        const bool saved = bench->SaveScanedJobToPathFromMailBox(path, attr, false, MailBox::SaveWholeJob);
        const double saveSeconds = Seconds(std::chrono::steady_clock::now() - started);
        // Removed outside the timed span and before the success check, so each save creates its
        // file anew and a failed one leaves no partial file.
        std::remove((folder + "/Big.pdf").c_str());
        if (!saved)
        {
            std::fprintf(stderr, "save failed\n");
            return 1;
        }
        if (pass == 0)
            continue;
        raws.push_back(rawSeconds);
        saves.push_back(saveSeconds);
        // Both sides move the same bytes, so the inverse ratio of times is the ratio of speeds:
        // 0.40 s raw against 0.50 s saving gives 0.80.
        ratios.push_back(rawSeconds / saveSeconds);
        loads.push_back(LoadAverage());
    }

    // Uses the bytes the last raw pass really counted; 268435456 bytes in 0.5 s make 512 MiB/s.
    const double rawRate = rawBytes / Median(raws) / (1 << 20);
    const double saveRate = kJobBytes / Median(saves) / (1 << 20);
    const double load = Median(loads);
    std::printf("median of %d interleaved rounds\n", kRounds);
    std::printf("raw read of %llu MiB:  %.3f s  (%.1f MiB/s)   load %.2f\n",
                static_cast<unsigned long long>(rawBytes >> 20), Median(raws), rawRate, load);
    std::printf("save whole job:        %.3f s  (%.1f MiB/s)   load %.2f\n", Median(saves), saveRate, load);
    // The headline figure divides the two median rates, while the range beside it comes from
    // single rounds.
    std::printf("save / raw speed:      %.2f  (rounds %.2f .. %.2f; target >= 0.80)   load %.2f\n",
                saveRate / rawRate, *std::min_element(ratios.begin(), ratios.end()),
                *std::max_element(ratios.begin(), ratios.end()), load);

    // A mailbox of 10,000 jobs: opening lists it once; then timed refreshes.
    const long peakBefore = PeakKiB();
    std::shared_ptr<MailBox> many = component->OpenMailBox(wxS("Many"), wxString());
    // A short list would make the refresh times meaningless, so the count is checked before
    // timing.
    if (!many || many->GetScannedJobs()->size() != kManyJobs)
    {
        std::fprintf(stderr, "the large mailbox did not list\n");
        return 1;
    }
    // A start value above any real time, so the first refresh always replaces it.
    double best = 1e9;
    for (int i = 0; i < 3; ++i)
    {
        auto started = std::chrono::steady_clock::now();
        if (!many->Refresh())
        {
            std::fprintf(stderr, "refresh failed\n");
            return 1;
        }
        best = std::min(best, Seconds(std::chrono::steady_clock::now() - started));
    }
    const long peakAfter = PeakKiB();
    std::printf("refresh of %d jobs:  %.3f s (best of 3)   load %.2f\n", kManyJobs, best, LoadAverage());
    std::printf("peak memory:           %ld KiB (%ld KiB before the large mailbox)\n", peakAfter, peakBefore);

    // The client objects are let go while the simulator still runs, so anything they send on
    // closing finds a server.
    bench.reset();
    many.reset();
    component.reset();
    server.reset();
    sim.Stop();
    return 0;
}
