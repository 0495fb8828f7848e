// systemtrayicon_bench: how fast the tray program is ready, and how fast its
// menu is built from a large mapping file.
//
// Usage (under a display): xvfb-run -a build/bin/systemtrayicon_bench [--runs N]
//   start   N starts of the program, each with a fresh configuration: time to
//           the icon docked in a tray host, and to the service running
//   menu    reading 1,000 mapped folders and building the menu, 200 times;
//           the same from a mapping of 100,000 folders, 20 times
// Medians are printed with the targets.

#include "dirlink/systemtrayicon/mappedfolders.h"
#include "dirlink/systemtrayicon/trayicon.h"
#include "platform/namedmutex.h"
#include "platform/servicemanager.h"
#include "tests/dirlink/systemtrayicon/trayharness.h"
#include "tests/support/testenv.h"

#include <wx/app.h>
#include <wx/init.h>
#include <wx/menu.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace
{

using Clock = std::chrono::steady_clock;

// Sorts its own copy, so the caller's samples stay in the order they were taken. An even count
// gives the upper of the two middle samples: 4 values give index 2, the third smallest. Without
// samples it gives 0, which the printed run count of 0 tells apart from a measured time.
double Median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Keeps the fraction: 1,500 microseconds give 1.5, where a cast to whole milliseconds would give
// 1.
double Ms(Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

// Opens and closes both handles on every call, so it can be polled. A manager or service that
// cannot be opened counts as not running.
bool ServiceRunning()
{
    using namespace kvnplatform;
    bool running = false;
    SC_HANDLE manager = OpenSCManager(wxString(), wxString(), SC_MANAGER_ALL_ACCESS);
    if (!manager)
        return false;
    if (SC_HANDLE service = OpenService(manager, wxS("Torvo Mailbox Synchronization"), SERVICE_ALL_ACCESS))
    {
        ServiceStatus status;
        // The state is read only after the query succeeded; a service that is still starting does
        // not count yet.
        running = QueryServiceStatus(service, status) && status.currentState == SERVICE_RUNNING;
        CloseServiceHandle(service);
    }
    CloseServiceHandle(manager);
    return running;
}

// A fresh configuration directory and user folder for one run.
void FreshEnvironment(int run)
{
    const std::string root = kvntest::MakeTempDir("run" + std::to_string(run));
    ::setenv("SYSTEMDRIVE", root.c_str(), 1);
    ::setenv("HOME", root.c_str(), 1);
    ::setenv("KVN_REGISTRY_FILE", (root + "/registry").c_str(), 1);
}

void BenchStart(int runs)
{
    std::vector<double> docked;
    std::vector<double> running;
    for (int run = 0; run < runs; ++run)
    {
        // Comes before StartTray, so that the variables are in place when the program starts.
        FreshEnvironment(run);
        kvntest::TrayHarness harness;
        if (!harness.Ready())
        {
            std::fprintf(stderr, "no tray host\n");
            return;
        }
        // Taken before the launch, so both figures include the creation of the process.
        const Clock::time_point start = Clock::now();
        kvntest::ChildProcess& tray = harness.StartTray({"--show"});
        bool dockedYet = false;
        bool runningYet = false;
        // Both events are timed from the same start, in whichever order they come. Each flag lets
        // its event add one sample per run, however often the condition is polled.
        const bool ok = kvntest::WaitUntil(
            [&]
            {
                int x = 0;
                int y = 0;
                if (!dockedYet && harness.DockedIconCentre(tray.Pid(), x, y))
                {
                    dockedYet = true;
                    docked.push_back(Ms(Clock::now() - start));
                }
                if (!runningYet && ServiceRunning())
                {
                    runningYet = true;
                    running.push_back(Ms(Clock::now() - start));
                }
                return dockedYet && runningYet;
            },
            60000);
        // A run that times out may still have added one of its two samples, so the two lists can
        // differ in length and each median is printed with its own count.
        if (!ok)
            std::fprintf(stderr, "run %d: not ready within 60 s\n", run);
    }
    std::printf("start to icon docked:     median %8.1f ms over %zu runs\n", Median(docked), docked.size());
    std::printf("start to service running: median %8.1f ms over %zu runs\n", Median(running), running.size());
}

// servers x mailboxes mapped folders; the menu lists the first 1,000.
void BenchMenu(int servers, int mailboxes, int rounds)
{
    // Gives 1010 and 1100 for the two calls in main, apart from the start runs, which count from
    // 0.
    FreshEnvironment(1000 + servers);
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Dirlink>\n";
    for (int server = 0; server < servers; ++server)
    {
        xml += "<Torvo NameIP=\"10.0." + std::to_string(server / 250) + "." +
               std::to_string(server % 250 + 1) + "\" DisplayName=\"Server " + std::to_string(server) +
               "\" Status=\"1\">\n";
        for (int mailbox = 0; mailbox < mailboxes; ++mailbox)
            xml += "<MappedFolder Mailbox=\"" + std::to_string(mailbox) + "\" MailboxName=\"Box " +
                   std::to_string(mailbox) + "\" PwdFileName=\"\" Folder=\"/srv/scans/server" +
                   std::to_string(server) + "/mailbox." + std::to_string(mailbox) + "\" Status=\"1\"/>\n";
        xml += "</Torvo>\n";
    }
    xml += "</Dirlink>\n";
    const wxString path = MappingFilePath();
    kvntest::WriteFile(std::string(path.utf8_str()), xml);

    named_mutex mutex(kMappingMutexName);
    std::vector<double> times;
    size_t items = 0;
    for (int round = 0; round < rounds; ++round)
    {
        const Clock::time_point start = Clock::now();
        const MappedFolderList entries = ReadMappedFolders(path, mutex);
        wxMenu* menu = TrayIcon::BuildMenu(entries, true);
        times.push_back(Ms(Clock::now() - start));
        // Counts top-level entries only; a submenu counts as one.
        items = menu->GetMenuItemCount();
        // The menu is attached to no window, so it is freed here, after the round's time has been
        // taken.
        delete menu;
    }
    std::printf("menu with %6d folders: median %8.2f ms over %d builds (%zu items; target under 100 ms)\n",
                servers * mailboxes, Median(times), rounds, items);
}

} // namespace

int main(int argc, char** argv)
{
    int runs = 5;
    for (int i = 1; i < argc; ++i)
    {
        // A trailing --runs without a value is ignored; 0 or text that is no number becomes 1 run.
        if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc)
            runs = std::max(1, std::atoi(argv[++i]));
    }
    ::setenv("NO_AT_BRIDGE", "1", 1);
    wxApp::SetInstance(new wxApp);
    // A count of 1 hands the toolkit the program name alone, so it never sees --runs.
    int wxArgc = 1;
    if (!wxEntryStart(wxArgc, argv))
    {
        std::fprintf(stderr, "cannot initialise wxWidgets (is there a display?)\n");
        return 2;
    }
    // The toolkit must be up by now, because the menus are built in this process.
    BenchMenu(10, 100, 200);
    BenchMenu(100, 1000, 20);
    BenchStart(runs);
    wxEntryCleanup();
    std::error_code ignored;
    // With the error code passed in, a folder that cannot be removed does not throw.
    std::filesystem::remove_all(kvntest::TestRoot(), ignored);
    return 0;
}
