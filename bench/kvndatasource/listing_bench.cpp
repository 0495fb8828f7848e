// Lists mailboxes of 1,000, 10,000, 100,000 and 1,000,000 jobs through the
// data source (a mailbox refresh: the listing call, the joining of its
// pieces, the job records) and prints, per size, the median time and the
// median peak memory the listing added, over interleaved rounds, with the
// machine's load beside each figure. Target: time and memory grow linearly
// with the number of jobs, and the largest mailbox lists.
//
// The server runs in a child process of its own, so that its memory does not
// count in the figures.
//
// Usage: kvndatasource_listing_bench [rounds [largest size]]   (5 rounds, all sizes by default)

#include "kvndatasource/kvndatasource.h"
#include "kvndatasource/mailbox.h"
#include "kvndatasource/scanapicomponent.h"
#include "kvndatasource/server.h"
#include "kvndatasource/torvoserver.h"
#include "torvosim/apiserver.h"
#include "torvosim/world.h"

#include "bench/support/configfolder.h"
#include "bench/support/loadaverage.h"
#include "bench/support/statistics.h"
#include "bench/support/timing.h"

#include <boost/asio.hpp>

#include <velkora/velkora.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <malloc.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <wx/app.h>
#include <wx/init.h>

namespace
{

std::vector<int> kSizes = {1000, 10000, 100000, 1000000};

std::string Box(int size)
{
    return "Box" + std::to_string(size);
}

using kvnbench::LoadAverage;
using kvnbench::Median;
using kvnbench::Seconds;

long StatusKiB(const char* field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(field) + ":";
    while (std::getline(status, line))
    {
        if (line.rfind(prefix, 0) == 0)
            return std::strtol(line.c_str() + prefix.size(), nullptr, 10);
    }
    return -1;
}

// Starts counting the peak afresh from the present size.
void ResetPeak()
{
    std::ofstream("/proc/self/clear_refs") << "5";
}

// The child: one server with a mailbox per size; writes its port to `ready`
// and serves until its parent goes.
[[noreturn]] void Serve(int ready)
{
    torvosim::Scenario scenario;
    torvosim::ServerProfile profile;
    profile.address = "127.0.0.2";
    for (int size : kSizes)
        profile.mailboxes.push_back({Box(size), ""});
    scenario.servers.push_back(profile);
    torvosim::World world(scenario);
    for (int size : kSizes)
    {
        for (int i = 0; i < size; ++i)
        {
            torvosim::Job job;
            job.mailbox = Box(size);
            job.name = "Job" + std::to_string(i);
            job.pages = 3;
            job.formats = {"PDF", "TIFF"};
            job.syntheticSize = 4096;
            job.finishTime = 1700000000;
            int id = 0;
            world.AddJob(0, job, id, false);
        }
    }
    boost::asio::io_context io;
    unsigned short port = 0;
    std::unique_ptr<torvosim::ApiServer> server;
    for (int attempt = 0; attempt < 20 && !server; ++attempt)
    {
        boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.2"), 0});
        port = probe.local_endpoint().port();
        probe.close();
        auto candidate = std::make_unique<torvosim::ApiServer>(io, world, 0, "127.0.0.2", port);
        std::string error;
        if (candidate->Start(error))
            server = std::move(candidate);
    }
    if (!server)
        port = 0;
    if (write(ready, &port, sizeof port) != sizeof port)
        std::_Exit(1);
    close(ready);
    auto work = boost::asio::make_work_guard(io);
    std::thread watch(
        [&io]
        {
            // Ends when the parent does: the parent of an orphan is no longer it.
            const pid_t parent = getppid();
            while (getppid() == parent)
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
            io.stop();
        });
    io.run();
    std::_Exit(0);
}

} // namespace

int main(int argc, char** argv)
{
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    // A second argument leaves out the mailboxes above that size.
    if (argc > 2)
    {
        const int largest = std::atoi(argv[2]);
        kSizes.erase(std::remove_if(kSizes.begin(), kSizes.end(), [&](int s) { return s > largest; }),
                     kSizes.end());
    }

    int pipeFds[2];
    if (pipe(pipeFds) != 0)
    {
        std::perror("pipe");
        return 1;
    }
    const pid_t child = fork();
    if (child == 0)
    {
        close(pipeFds[0]);
        Serve(pipeFds[1]);
    }
    close(pipeFds[1]);
    unsigned short port = 0;
    if (read(pipeFds[0], &port, sizeof port) != sizeof port || port == 0)
    {
        std::fprintf(stderr, "the server did not start\n");
        return 1;
    }
    close(pipeFds[0]);

    if (kvnbench::MakeConfigFolder("kvnlistbench").empty())
        return 1;
    setenv("VELKORA_PORT", std::to_string(port).c_str(), 1);
    setenv("VELKORA_TIMEOUT_MS", "600000", 1);
    setenv("VELKORA_MONITOR_LIMIT_MS", "600000", 1);

    wxApp::CheckBuildOptions(WX_BUILD_OPTIONS_SIGNATURE, "kvndatasource_listing_bench");
    wxInitializer init;
    if (!init.IsOk())
    {
        std::fprintf(stderr, "wxWidgets did not start\n");
        return 1;
    }
    int status = 1;
    {
        std::shared_ptr<Server> server = KVNDataSource::Get().CreateServer(wxS("127.0.0.2"));
        if (!server->Connect(wxS("guest"), wxString(), false) || !server->GetScanAPIComponent())
        {
            std::fprintf(stderr, "cannot connect to the server\n");
            kill(child, SIGTERM);
            return 1;
        }
        std::shared_ptr<ScanAPIComponent> component = server->GetScanAPIComponent();
        const VelkoraConnection connection =
            std::static_pointer_cast<TorvoServer>(server)->GetConnectionHandle();

        // Opening lists each mailbox once (untimed): every later refresh
        // replaces a list as large as its own.
        std::vector<std::shared_ptr<MailBox>> boxes;
        std::vector<double> held;
        for (int size : kSizes)
        {
            const struct mallinfo2 before = mallinfo2();
            boxes.push_back(component->OpenMailBox(wxString::FromUTF8(Box(size)), wxString()));
            const struct mallinfo2 after = mallinfo2();
            held.push_back((static_cast<double>(after.uordblks + after.hblkhd) -
                            static_cast<double>(before.uordblks + before.hblkhd)) /
                           size);
            if (!boxes.back() || boxes.back()->GetScannedJobs()->size() != static_cast<std::size_t>(size))
            {
                std::fprintf(stderr, "the mailbox of %d jobs did not list\n", size);
                kill(child, SIGTERM);
                return 1;
            }
        }

        const std::size_t n = kSizes.size();
        std::vector<std::vector<double>> times(n), loads(n), rawTimes(n);
        std::vector<std::vector<long>> peaks(n);
        bool ok = true;
        for (int round = 0; round < rounds && ok; ++round)
        {
            for (std::size_t i = 0; i < n && ok; ++i)
            {
                // After a listing of a million jobs, each process's allocator
                // first sorts out millions of freed blocks (about half a second
                // on either side): an untimed small listing takes that, so it
                // does not fall on the next size's figure.
                VelkoraJobList* settle = nullptr;
                SCAN_getJobListInMailbox(connection, Box(kSizes[0]).c_str(), "", &settle, 0);
                SCAN_freeScanJobList(settle, 0);
                // Freed memory goes back first, so that the peak shows what
                // the listing takes, not what an earlier one left resident.
                malloc_trim(0);
                const long before = StatusKiB("VmRSS");
                ResetPeak();
                const auto started = std::chrono::steady_clock::now();
                ok = boxes[i]->Refresh() &&
                     boxes[i]->GetScannedJobs()->size() == static_cast<std::size_t>(kSizes[i]);
                times[i].push_back(Seconds(std::chrono::steady_clock::now() - started));
                peaks[i].push_back(StatusKiB("VmHWM") - before);
                loads[i].push_back(LoadAverage());
                // The library's own listing of the same mailbox, taken and
                // released, right after: what the refresh is measured against.
                malloc_trim(0);
                VelkoraJobList* listing = nullptr;
                const auto rawStarted = std::chrono::steady_clock::now();
                const int rc = SCAN_getJobListInMailbox(connection, Box(kSizes[i]).c_str(), "", &listing, 0);
                SCAN_freeScanJobList(listing, 0);
                rawTimes[i].push_back(Seconds(std::chrono::steady_clock::now() - rawStarted));
                ok = ok && rc == 0;
            }
        }
        if (!ok)
        {
            std::fprintf(stderr, "a refresh failed\n");
        }
        else
        {
            std::printf("mailbox listing through the data source, median of %d interleaved rounds\n", rounds);
            std::printf("%10s %10s %11s %11s %7s %17s %14s %15s %6s\n", "jobs", "time (s)", "us per job",
                        "library (s)", "ratio", "peak added (MiB)", "peak per job", "held per job", "load");
            for (std::size_t i = 0; i < n; ++i)
            {
                const double t = Median(times[i]);
                const double raw = Median(rawTimes[i]);
                const long peak = Median(peaks[i]);
                std::printf("%10d %10.3f %11.2f %11.3f %7.2f %17.1f %12.0f B %13.0f B %6.2f\n", kSizes[i], t,
                            t * 1e6 / kSizes[i], raw, raw > 0 ? t / raw : 0.0, peak / 1024.0,
                            peak * 1024.0 / kSizes[i], held[i], Median(loads[i]));
            }
            std::printf("library: the server-access library's own listing of the mailbox (taken and freed);\n"
                        "ratio: refresh / library; peak added: resident memory the refresh adds at its\n"
                        "height; held: heap the listed mailbox keeps afterwards\n");
            std::printf("target: a refresh at most 2 times the library's listing; time and memory per job\n"
                        "about the same at every size; 1,000,000 jobs listed\n");
            status = 0;
        }
        boxes.clear();
        component.reset();
        server.reset();
    }
    kill(child, SIGTERM);
    waitpid(child, nullptr, 0);
    return status;
}
