// A 100-page TIFF job fetched from a mailbox, once through the imaging
// service and the application program (the hand-over acquisition: the
// application writes the job's identity, the driver fetches the whole job
// and the file crosses the service's socket into the application's folder)
// and once saved by the data source itself; target: the service's path at
// least 0.8 of the data source's speed. Medians of several runs each.
//
//   wiadriver_acquisition_bench [runs]   (3 by default)

#include "hosts/wiaservice/wiadeviceregistry.h"
#include "kvndatasource/kvnconfig.h"
#include "kvndatasource/kvndatasource.h"
#include "kvndatasource/mailbox.h"
#include "kvndatasource/scanapicomponent.h"
#include "kvndatasource/server.h"
#include "tests/support/torvofixture.h"

#include <wx/init.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

using Clock = std::chrono::steady_clock;

constexpr int kPages = 100;

double Seconds(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

long FileSize(const std::string& path)
{
    struct stat info;
    return ::stat(path.c_str(), &info) == 0 ? static_cast<long>(info.st_size) : -1;
}

pid_t StartService(const std::string& folder, const std::string& socket)
{
    const std::string ready = folder + "/ready";
    const pid_t pid = ::fork();
    if (pid == 0)
    {
        const int out = ::open((folder + "/service.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(out, 1);
        ::dup2(out, 2);
        ::execl(KVN_WIA_SERVICE, KVN_WIA_SERVICE, "--socket", socket.c_str(), "--log",
                (folder + "/trace.log").c_str(), "--ready-file", ready.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    for (int i = 0; i < 3000 && ::access(ready.c_str(), F_OK) != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return pid;
}

int RunApp(const std::vector<std::string>& args, const std::string& outPath)
{
    const pid_t pid = ::fork();
    if (pid == 0)
    {
        const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(out, 1);
        ::dup2(out, 2);
        std::vector<const char*> argv{KVN_WIA_APP};
        for (const std::string& arg : args)
            argv.push_back(arg.c_str());
        argv.push_back(nullptr);
        ::execv(KVN_WIA_APP, const_cast<char* const*>(argv.data()));
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace

int main(int argc, char** argv)
{
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    char pattern[] = "/tmp/wiaacqbench-XXXXXX";
    if (!mkdtemp(pattern))
        return 1;
    const std::string folder = pattern;
    setenv("SYSTEMDRIVE", folder.c_str(), 1);
    setenv("KVN_REGISTRY_FILE", (folder + "/registry").c_str(), 1);
    setenv("HOME", folder.c_str(), 1);
    wxInitializer init;

    kvntest::TorvoSim sim;
    kvntest::TorvoSim::Options options;
    options.scenarioJson =
        "{\"servers\":[{\"address\":\"127.0.0.2\",\"mailboxes\":[{\"id\":\"Sales\",\"password\":"
        "\"1234\"}],\"jobs\":[{\"id\":42,\"mailbox\":\"Sales\",\"pages\":" +
        std::to_string(kPages) +
        ",\"formats\":[\"TIFF\"],\"colorMode\":\"GRAY\",\"width\":850,\"height\":1100}]}]}";
    options.discovery = false;
    std::string error;
    if (!sim.Start(options, error))
    {
        std::fprintf(stderr, "simulator: %s\n", error.c_str());
        return 1;
    }
    {
        KVNConfig config(wxS("kvn_config"));
        config.SetCurrentServer({"127.0.0.2", "Bench", "Torvo 4500"});
    }
    WiaDeviceRegistration device{};
    device.deviceId = "KVN0000";
    device.friendlyName = "Bench Scanner";
    device.driverLibrary = KVN_WIA_DRIVER;
    GuidFromString("{7C2D94A1-3E6F-4B50-8A1D-5F09C6E2B7D4}", device.driverClsid);
    device.uiExtensionClsid = GUID_NULL;
    wiaregistry::WriteDevice(device);

    // The data source's own save of the whole job.
    std::shared_ptr<Server> server = KVNDataSource::Get().CreateServer(wxS("127.0.0.2"));
    server->Connect(wxS("guest"), wxString(), false);
    std::shared_ptr<ScanAPIComponent> component = server->GetScanAPIComponent();
    std::shared_ptr<MailBox> mailbox =
        component ? component->OpenMailBox(wxS("Sales"), wxS("1234")) : nullptr;
    if (!mailbox)
    {
        std::fprintf(stderr, "the mailbox did not open\n");
        return 1;
    }
    KVNTypes::ScanRetriveAttribute attribute;
    attribute.fileFormat = KVNTypes::TIFF;
    attribute.pageIndex = 0;
    attribute.jobId = 42;

    const std::string socket = folder + "/wia.sock";
    const pid_t service = StartService(folder, socket);

    // What a session costs before any data moves: connecting, the tree and
    // the items' properties (two connections to the server).
    std::vector<double> sessions;
    for (int run = 0; run < runs; ++run)
    {
        const auto start = Clock::now();
        RunApp({"--socket", socket, "items", "KVN0000"}, folder + "/app.out");
        sessions.push_back(Seconds(Clock::now() - start));
    }

    std::vector<double> saves, acquisitions;
    long savedSize = 0, acquiredSize = 0;
    for (int run = 0; run < runs; ++run)
    {
        const std::string savePath = folder + "/save" + std::to_string(run) + ".tif";
        auto start = Clock::now();
        if (!mailbox->SaveScanedJobToPathFromMailBox(wxString::FromUTF8(savePath.c_str()), attribute, false,
                                                     MailBox::SaveWholeJob))
        {
            std::fprintf(stderr, "the data source's save failed\n");
            break;
        }
        saves.push_back(Seconds(Clock::now() - start));
        savedSize = FileSize(savePath);
        ::unlink(savePath.c_str());

        const std::string target = folder + "/acquired" + std::to_string(run);
        ::mkdir(target.c_str(), 0700);
        start = Clock::now();
        const int code =
            RunApp({"--socket", socket, "acquire", "KVN0000", "KVN0000\\Root\\Feeder", target, "38914=I4:1",
                    "38915=BSTR:127.0.0.2", "38916=BSTR:Sales", "38917=BSTR:1234", "38918=I4:42"},
                   folder + "/app.out");
        acquisitions.push_back(Seconds(Clock::now() - start));
        acquiredSize = FileSize(target + "/Feeder-1.tif");
        ::unlink((target + "/Feeder-1.tif").c_str());
        if (code != 0)
        {
            std::fprintf(stderr, "the acquisition failed (exit %d)\n", code);
            break;
        }
    }
    ::kill(service, SIGTERM);
    ::waitpid(service, nullptr, 0);
    if (saves.empty() || acquisitions.size() != saves.size())
        return 1;
    const double save = Median(saves), acquire = Median(acquisitions);
    std::printf("%d-page TIFF job, %.1f MB (acquired %.1f MB)\n", kPages, savedSize / 1048576.0,
                acquiredSize / 1048576.0);
    std::printf("data source save:                      median %.3f s (%.1f MB/s)\n", save,
                savedSize / 1048576.0 / save);
    std::printf("service and application acquisition:   median %.3f s (%.1f MB/s)\n", acquire,
                acquiredSize / 1048576.0 / acquire);
    std::printf("ratio %.2f (target at least 0.80)\n", save / acquire);
    std::printf(
        "of which a session's set-up (application start, items and their properties): median %.3f s\n",
        Median(sessions));
    return 0;
}
