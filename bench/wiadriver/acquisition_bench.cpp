// A 100-page TIFF job fetched from a mailbox, once through the imaging
// service and the application program (the hand-over acquisition: the
// application writes the job's identity, the driver connects, fetches the
// whole job and the file crosses the service's socket into the
// application's folder) and once by the data source itself (connect, open
// the mailbox, save the job to a file); target: the service's path at
// least 0.8 of the data source's speed. Both are timed from the same
// start to the complete file, in alternating order, each file removed
// before the next round; medians of the rounds.
//
//   wiadriver_acquisition_bench [runs]   (7 by default)

#include "kvndatasource/kvnconfig.h"
#include "kvndatasource/kvndatasource.h"
#include "kvndatasource/mailbox.h"
#include "kvndatasource/scanapicomponent.h"
#include "kvndatasource/server.h"

#include "bench/support/configfolder.h"
#include "bench/support/filesize.h"
#include "bench/support/simulator.h"
#include "bench/support/spawn.h"
#include "bench/support/statistics.h"
#include "bench/support/timing.h"
#include "bench/support/wiaservice.h"

#include <wx/init.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{

using kvnbench::Clock;
using kvnbench::FileSize;
using kvnbench::Median;
using kvnbench::Seconds;

constexpr int kPages = 100;

// The application, started with posix_spawn: a fork of this process, which
// holds the data source and its buffers, would charge the copy of its page
// tables to the application's side.
int RunApp(std::vector<std::string> args, const std::string& outPath)
{
    args.insert(args.begin(), KVN_WIA_APP);
    const pid_t pid = kvnbench::Spawn(args, outPath);
    if (pid <= 0)
        return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace

int main(int argc, char** argv)
{
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
    const std::string folder = kvnbench::MakeConfigFolder("wiaacqbench");
    if (folder.empty())
        return 1;
    wxInitializer init;

    kvntest::TorvoSim sim;
    const std::string scenario =
        "{\"servers\":[{\"address\":\"127.0.0.2\",\"mailboxes\":[{\"id\":\"Sales\",\"password\":"
        "\"1234\"}],\"jobs\":[{\"id\":42,\"mailbox\":\"Sales\",\"pages\":" +
        std::to_string(kPages) +
        ",\"formats\":[\"TIFF\"],\"colorMode\":\"GRAY\",\"width\":850,\"height\":1100}]}]}";
    if (!kvnbench::StartSimulator(sim, scenario, false))
        return 1;
    {
        KVNConfig config(wxS("kvn_config"));
        config.SetCurrentServer({"127.0.0.2", "Bench", "Torvo 4500"});
    }
    wiaregistry::WriteDevice(kvnbench::BenchDevice(KVN_WIA_DRIVER));

    KVNTypes::ScanRetriveAttribute attribute;
    attribute.fileFormat = KVNTypes::TIFF;
    attribute.pageIndex = 0;
    attribute.jobId = 42;
    // The data source's own way to the file, from the same start as the
    // driver's: a server of its own, connected, the mailbox opened, the
    // whole job saved.
    double saveOnly = 0;
    std::shared_ptr<Server> server; // released after the clock stops, as the driver's is
    auto save = [&](const std::string& path)
    {
        server = KVNDataSource::Get().CreateServer(wxS("127.0.0.2"));
        server->Connect(wxS("guest"), wxString(), false);
        std::shared_ptr<ScanAPIComponent> component = server->GetScanAPIComponent();
        std::shared_ptr<MailBox> mailbox =
            component ? component->OpenMailBox(wxS("Sales"), wxS("1234")) : nullptr;
        const auto start = Clock::now();
        const bool saved =
            mailbox && mailbox->SaveScanedJobToPathFromMailBox(wxString::FromUTF8(path.c_str()), attribute,
                                                               false, MailBox::SaveWholeJob);
        saveOnly = Seconds(Clock::now() - start);
        return saved;
    };

    const std::string socket = folder + "/wia.sock";
    const pid_t service = kvnbench::StartWiaService(KVN_WIA_SERVICE, folder, socket);

    // What a session costs before any data moves: connecting, the tree and
    // the items' properties (two connections to the server).
    std::vector<double> sessions;
    for (int run = 0; run < runs; ++run)
    {
        const auto start = Clock::now();
        RunApp({"--socket", socket, "items", "KVN0000"}, folder + "/app.out");
        sessions.push_back(Seconds(Clock::now() - start));
    }

    std::vector<double> saves, savesOnly, acquisitions;
    long savedSize = 0, acquiredSize = 0;
    bool failed = false;
    for (int run = 0; run < runs && !failed; ++run)
    {
        // Alternating which goes first: neither always finds the other's
        // file just removed from the page cache.
        for (int side = 0; side < 2 && !failed; ++side)
        {
            if ((side == 0) == (run % 2 == 0))
            {
                const std::string savePath = folder + "/save" + std::to_string(run) + ".tif";
                const auto start = Clock::now();
                if (!save(savePath))
                {
                    std::fprintf(stderr, "the data source's save failed\n");
                    failed = true;
                    break;
                }
                saves.push_back(Seconds(Clock::now() - start));
                savesOnly.push_back(saveOnly);
                server.reset();
                savedSize = FileSize(savePath);
                ::unlink(savePath.c_str());
                continue;
            }
            const std::string target = folder + "/acquired" + std::to_string(run);
            ::mkdir(target.c_str(), 0700);
            const auto start = Clock::now();
            const int code = RunApp({"--socket", socket, "acquire", "KVN0000", "KVN0000\\Root\\Feeder",
                                     target, "38914=I4:1", "38915=BSTR:127.0.0.2", "38916=BSTR:Sales",
                                     "38917=BSTR:1234", "38918=I4:42"},
                                    folder + "/app.out");
            acquisitions.push_back(Seconds(Clock::now() - start));
            acquiredSize = FileSize(target + "/Feeder-1.tif");
            ::unlink((target + "/Feeder-1.tif").c_str());
            if (code != 0)
            {
                std::fprintf(stderr, "the acquisition failed (exit %d)\n", code);
                failed = true;
            }
        }
    }
    ::kill(service, SIGTERM);
    ::waitpid(service, nullptr, 0);
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    if (failed || saves.empty() || acquisitions.size() != saves.size())
        return 1;
    const double saved = Median(saves), acquired = Median(acquisitions);
    std::printf("%d-page TIFF job, %.1f MB (acquired %.1f MB), %d rounds\n", kPages, savedSize / 1048576.0,
                acquiredSize / 1048576.0, runs);
    std::printf("data source (connect, open, save):     median %.3f s (%.1f MB/s); the save alone %.3f s\n",
                saved, savedSize / 1048576.0 / saved, Median(savesOnly));
    std::printf("service and application acquisition:   median %.3f s (%.1f MB/s)\n", acquired,
                acquiredSize / 1048576.0 / acquired);
    std::printf("ratio %.2f (target at least 0.80)\n", saved / acquired);
    std::printf(
        "of which a session's set-up (application start, items and their properties): median %.3f s\n",
        Median(sessions));
    return 0;
}
