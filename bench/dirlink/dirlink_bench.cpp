// dirlink_bench: the folder engine end to end against the simulated server.
//
//   latency  a job added at the server until its complete file is in the
//            mapped folder, into mailboxes of 0, 10,000 and 100,000 jobs
//            (one engine maps all three; rounds go from one to the next):
//            median per mailbox over --rounds rounds; then a burst of 200
//            jobs into the largest mailbox, with the listings it cost
//   catchup  --catchup jobs of --catchup-size bytes (256 KiB) fetched at
//            start, against the raw transfer of the same bytes through the
//            server-access library, that transfer writing each job to a file
//            of its own, and copying the engine's files locally; --rounds
//            rounds, the four measured in turn in each.
//            A large mailbox of small jobs: --catchup 100000 --catchup-size 64
//   unreachable  a job added at a reachable server until its file is in the
//            mapped folder, while a second mapped server answers normally
//            and then while it answers nothing (the engine keeps trying to
//            reconnect to it): medians over --rounds rounds each; then the
//            time the engine takes to stop while its connect to the silent
//            server is under way (5 stops)
//   idle     the engine's CPU over --idle-seconds (default 60) with 20 mapped
//            mailboxes, and its peak memory
//
// Each figure is printed with the machine's load average (1 min) while it
// was taken. Usage: dirlink_bench [--only latency|catchup|unreachable|idle] [--rounds N]
//   [--catchup N] [--catchup-size BYTES] [--large N] [--idle-seconds N]
// Everything runs in a private folder under /tmp, on loopback.

#include "dirlink/common/xmlreadwrite.h"
#include "torvosim/launcher.h"

#include <json/json.h>
#include <kvnbuildsettings.h>
#include <velkora/velkora.h>
#include <wx/init.h>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace
{

using Clock = std::chrono::steady_clock;

std::string g_root;

double Ms(Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

// The 1-minute load average: what else the machine was doing.
double Load()
{
    double load = -1;
    std::ifstream in("/proc/loadavg");
    in >> load;
    return load;
}

double Median(std::vector<double> values)
{
    if (values.empty())
        return -1;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// "load 0.52-1.10": the range of the load while a figure's samples were taken.
std::string LoadText(std::vector<double> loads)
{
    if (loads.empty())
        return "load ?";
    std::sort(loads.begin(), loads.end());
    char text[64];
    std::snprintf(text, sizeof text, "load %.2f-%.2f", loads.front(), loads.back());
    return text;
}

bool Exists(const std::string& path)
{
    struct stat st
    {
    };
    return ::stat(path.c_str(), &st) == 0;
}

int CountFiles(const std::string& folder)
{
    DIR* dir = ::opendir(folder.c_str());
    if (!dir)
        return 0;
    int n = 0;
    while (dirent* entry = ::readdir(dir))
        if (entry->d_name[0] != '.' && std::strcmp(entry->d_name, "Desktop.ini") != 0)
            ++n;
    ::closedir(dir);
    return n;
}

pid_t Spawn(std::vector<std::string> args)
{
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        return -1;
    return pid;
}

void StopProcess(pid_t pid)
{
    if (pid <= 0)
        return;
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
}

struct Simulator
{
    torvosim::Launcher launcher;

    bool Start(const Json::Value& scenario, const std::string& name)
    {
        torvosim::Launcher::Options options;
        options.program = KVN_TORVOSIM_PROGRAM;
        options.folder = g_root + "/" + name;
        ::mkdir(options.folder.c_str(), 0755);
        options.scenarioJson = scenario.toStyledString();
        options.discovery = false;
        options.logLevel = "warning";
        std::string error;
        if (!launcher.Start(options, error))
        {
            std::fprintf(stderr, "simulator: %s\n", error.c_str());
            return false;
        }
        launcher.SetClientEnvironment();
        return true;
    }

    Json::Value Command(const std::string& cmd, Json::Value request = Json::Value(Json::objectValue))
    {
        Json::Value answer;
        request["cmd"] = cmd;
        std::string error;
        if (!launcher.Control().Call(request, answer, error))
            return Json::Value();
        return answer;
    }

    int Listings()
    {
        Json::Value request;
        request["name"] = "SCAN_getJobListInMailbox";
        return static_cast<int>(Command("callLog", request)["calls"].size());
    }

    int AddJob(const Json::Value& job)
    {
        Json::Value request, answer;
        request["cmd"] = "addJob";
        request["job"] = job;
        std::string error;
        if (!launcher.Control().Call(request, answer, error) || !answer["ok"].asBool())
            return -1;
        return answer["id"].asInt();
    }
};

using MailboxFolders = std::vector<std::pair<std::string, std::string>>;

// Maps mailboxes of one or more servers (by address) to folders.
void MapServers(const std::vector<std::pair<std::string, MailboxFolders>>& byServer)
{
    ServerSettingsList servers(byServer.size());
    for (size_t s = 0; s < byServer.size(); ++s)
    {
        servers[s].m_strNameIP = byServer[s].first;
        servers[s].m_strDisplayName = "Bench " + std::to_string(s);
        servers[s].m_nStatus = ServerStatusLoggedIn;
        for (const auto& mapping : byServer[s].second)
        {
            MappedFolderSettings& mapped =
                servers[s].m_mapMappedFolders[wxString::FromUTF8(mapping.first.c_str())];
            mapped.m_strMailboxName = wxString::FromUTF8(mapping.first.c_str());
            mapped.m_strFolder = wxString::FromUTF8(mapping.second.c_str());
            mapped.m_nStatus = FolderStatusOk;
            ::mkdir(mapping.second.c_str(), 0755);
        }
    }
    XMLReadWrite::GetInstance().WriteServerSettingsToXML(servers);
}

void Map(const MailboxFolders& mailboxFolders)
{
    MapServers({{"127.0.0.2", mailboxFolders}});
}

pid_t StartEngine()
{
    return Spawn({KVN_SYNCSERVICE_PROGRAM, "--library", KVN_DIRLINK_LIBRARY});
}

Json::Value Scenario(const std::vector<std::string>& mailboxes)
{
    Json::Value server;
    server["address"] = "127.0.0.2";
    server["name"] = "Bench";
    for (const std::string& id : mailboxes)
    {
        Json::Value mailbox;
        mailbox["id"] = id;
        server["mailboxes"].append(mailbox);
    }
    server["jobs"] = Json::Value(Json::arrayValue);
    Json::Value scenario;
    scenario["servers"].append(server);
    return scenario;
}

Json::Value PdfJob(const std::string& mailbox, const std::string& name)
{
    Json::Value job;
    job["mailbox"] = mailbox;
    job["name"] = name;
    job["formats"].append("PDF");
    return job;
}

bool WaitForFile(const std::string& path, std::chrono::seconds limit)
{
    const auto start = Clock::now();
    while (!Exists(path))
    {
        if (Clock::now() - start > limit)
            return false;
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    return true;
}

// Files as the engine names the jobs already in a mailbox, so that it starts
// in step instead of downloading them all.
void Prefill(const std::string& folder, const std::string& prefix, int count)
{
    ::mkdir(folder.c_str(), 0755);
    for (int i = 0; i < count; ++i)
    {
        const int fd = ::open((folder + "/" + prefix + std::to_string(i) + ".PDF").c_str(),
                              O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd >= 0)
            ::close(fd);
    }
}

void Latency(int rounds, int large)
{
    const std::vector<std::pair<std::string, int>> boxes = {{"Empty", 0}, {"Ten", 10000}, {"Large", large}};
    Json::Value scenario = Scenario({"Empty", "Ten", "Large"});
    int id = 1;
    for (const auto& box : boxes)
    {
        for (int i = 0; i < box.second; ++i)
        {
            Json::Value job = PdfJob(box.first, box.first + "-" + std::to_string(i));
            job["id"] = id++;
            // Synthetic data: the server has no file to make for the listing.
            job["syntheticSize"] = 1024;
            scenario["servers"][0]["jobs"].append(job);
        }
    }
    Simulator sim;
    if (!sim.Start(scenario, "latency"))
    {
        std::fprintf(stderr, "latency: simulator did not start\n");
        return;
    }
    std::vector<std::pair<std::string, std::string>> mappings;
    for (const auto& box : boxes)
    {
        const std::string folder = g_root + "/latency-" + box.first;
        Prefill(folder, box.first + "-", box.second);
        mappings.emplace_back(box.first, folder);
    }
    Map(mappings);
    const auto started = Clock::now();
    const pid_t engine = StartEngine();
    // The engine is in step once a job of each mailbox has arrived.
    for (const auto& box : boxes)
    {
        sim.AddJob(PdfJob(box.first, "warm"));
        if (!WaitForFile(g_root + "/latency-" + box.first + "/warm.PDF", std::chrono::seconds(600)))
        {
            std::fprintf(stderr, "latency: the engine did not bring %s level\n", box.first.c_str());
            StopProcess(engine);
            return;
        }
    }
    std::printf("latency: engine in step with %d + 10000 + %d jobs after %.0f ms\n", 0, large,
                Ms(Clock::now() - started));

    std::vector<std::vector<double>> samples(boxes.size()), loads(boxes.size());
    for (int round = 0; round < rounds; ++round)
    {
        for (size_t b = 0; b < boxes.size(); ++b)
        {
            const std::string name = "lat" + std::to_string(round);
            const std::string path = g_root + "/latency-" + boxes[b].first + "/" + name + ".PDF";
            loads[b].push_back(Load());
            const auto start = Clock::now();
            sim.AddJob(PdfJob(boxes[b].first, name));
            WaitForFile(path, std::chrono::seconds(60));
            samples[b].push_back(Ms(Clock::now() - start));
        }
    }
    for (size_t b = 0; b < boxes.size(); ++b)
        std::printf("latency: new job into a mailbox of %6d jobs: median %7.1f ms over %d rounds (%s)\n",
                    boxes[b].second, Median(samples[b]), rounds, LoadText(loads[b]).c_str());

    // A burst into the largest mailbox: the events that wait together are
    // resolved from one listing.
    const int burst = 200;
    sim.Command("clearCallLog");
    const double load = Load();
    const auto start = Clock::now();
    for (int i = 0; i < burst; ++i)
        sim.AddJob(PdfJob("Large", "burst" + std::to_string(i)));
    const std::string folder = g_root + "/latency-Large/";
    bool all = true;
    for (int i = 0; i < burst && all; ++i)
        all = WaitForFile(folder + "burst" + std::to_string(i) + ".PDF", std::chrono::seconds(600));
    const double burstMs = Ms(Clock::now() - start);
    std::printf("latency: burst of %d jobs into a mailbox of %d jobs: %s in %.0f ms, %d listings "
                "(target: a few, not %d) (load %.2f)\n",
                burst, large, all ? "all arrived" : "NOT all arrived", burstMs, sim.Listings(), burst, load);
    StopProcess(engine);
}

// Latency of the reachable server's jobs, first with the other server
// answering, then with it silent and the engine reconnecting to it.
void Unreachable(int rounds)
{
    Json::Value scenario = Scenario({"Live"});
    Json::Value other = scenario["servers"][0];
    other["address"] = "127.0.0.3";
    other["name"] = "Other";
    other["mailboxes"][0]["id"] = "Other";
    scenario["servers"].append(other);
    Simulator sim;
    if (!sim.Start(scenario, "unreachable"))
    {
        std::fprintf(stderr, "unreachable: simulator did not start\n");
        return;
    }
    const std::string live = g_root + "/unreachable-live";
    const std::string dead = g_root + "/unreachable-other";
    MapServers({{"127.0.0.2", {{"Live", live}}}, {"127.0.0.3", {{"Other", dead}}}});
    const pid_t engine = StartEngine();
    for (const auto& warm : {std::make_pair(0, live), std::make_pair(1, dead)})
    {
        Json::Value request;
        request["server"] = warm.first;
        request["job"] = PdfJob(warm.first == 0 ? "Live" : "Other", "warm");
        sim.Command("addJob", request);
        if (!WaitForFile(warm.second + "/warm.PDF", std::chrono::seconds(120)))
        {
            std::fprintf(stderr, "unreachable: the engine did not bring %s level\n", warm.second.c_str());
            StopProcess(engine);
            return;
        }
    }

    auto measure = [&](const std::string& tag, std::vector<double>& samples, std::vector<double>& loads)
    {
        for (int round = 0; round < rounds; ++round)
        {
            const std::string name = tag + std::to_string(round);
            loads.push_back(Load());
            const auto start = Clock::now();
            sim.AddJob(PdfJob("Live", name));
            if (!WaitForFile(live + "/" + name + ".PDF", std::chrono::seconds(60)))
                std::fprintf(stderr, "unreachable: %s did not arrive within 60 s\n", name.c_str());
            samples.push_back(Ms(Clock::now() - start));
            // Spread over the other server's reconnect attempts.
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
        }
    };
    std::vector<double> both, bothLoad, silent, silentLoad;
    measure("both", both, bothLoad);

    Json::Value fault;
    fault["kind"] = "silent";
    fault["call"] = "*";
    fault["serverIndex"] = 1;
    sim.Command("fault", fault);
    Json::Value drop;
    drop["server"] = 1;
    sim.Command("dropLinks", drop);
    std::this_thread::sleep_for(std::chrono::seconds(1)); // the engine notices the lost link
    measure("silent", silent, silentLoad);
    StopProcess(engine);

    // A fresh engine's first pass connects the reachable server (a new job
    // of it arrives), then waits on the silent one's connect: stopped then.
    std::vector<double> stops, stopLoads;
    for (int round = 0; round < 5; ++round)
    {
        const std::string name = "stop" + std::to_string(round);
        sim.AddJob(PdfJob("Live", name));
        const pid_t again = StartEngine();
        if (!WaitForFile(live + "/" + name + ".PDF", std::chrono::seconds(60)))
            std::fprintf(stderr, "unreachable: %s did not arrive within 60 s\n", name.c_str());
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        stopLoads.push_back(Load());
        const auto start = Clock::now();
        StopProcess(again);
        stops.push_back(Ms(Clock::now() - start));
    }
    sim.Command("clearFaults");

    std::printf("unreachable: new job at a reachable server, other server answering: median %7.1f ms over %d "
                "rounds (%s)\n",
                Median(both), rounds, LoadText(bothLoad).c_str());
    std::printf("unreachable: new job at a reachable server, other server silent:    median %7.1f ms over %d "
                "rounds (%s), worst %.1f ms (target: as with it answering)\n",
                Median(silent), rounds, LoadText(silentLoad).c_str(),
                silent.empty() ? -1.0 : *std::max_element(silent.begin(), silent.end()));
    std::printf(
        "unreachable: stop while a connect to the silent server is under way: median %7.1f ms over %d "
        "stops (%s), worst %.1f ms (target: within the connect time-out, 5 s)\n",
        Median(stops), static_cast<int>(stops.size()), LoadText(stopLoads).c_str(),
        stops.empty() ? -1.0 : *std::max_element(stops.begin(), stops.end()));
}

// One pass over every job's bytes through the server-access library, as the
// engine fetches them (1 MiB blocks, one request at a time) without writing
// anything: the transfer's own cost. With a folder, each job is also written
// to a file of its own there (open, write, close: the bare file writes).
double RawTransfer(int jobs, long long& bytes, const std::string& folder = std::string())
{
    if (!folder.empty())
        ::mkdir(folder.c_str(), 0755);
    VelkoraConnection connection = nullptr;
    VelkoraScanSession session = 0;
    bytes = 0;
    const auto start = Clock::now();
    if (INIT_connectUTF8("127.0.0.2", "guest", "", "Kavenna", KVN_APPLICATION_KEY, "trpc", -1, -1, 1, 1,
                         false, &connection, 0) != 0)
        return -1;
    if (SCAN_openSession(connection, &session, 0) == 0)
    {
        std::vector<unsigned char> buffer(1048576);
        char n[] = "N_DEST", d[] = "DEST:1", f[] = "DEST_FORMAT:1", one[] = "1", caller[] = "CALLER",
             pdf[] = "PDF";
        char* names[] = {n, d, f};
        char* values[] = {one, caller, pdf};
        VelkoraAttributes destination{names, values, 3};
        for (int id = 1; id <= jobs; ++id)
        {
            int out = -1;
            for (int offset = 0;;)
            {
                int length = static_cast<int>(buffer.size());
                if (SCAN_getDataInMailbox(&session, "Bulk", "", id, &destination, offset, buffer.data(),
                                          &length, 0) != 0 ||
                    length == 0)
                    break;
                if (!folder.empty() && out < 0)
                    out = ::open((folder + "/bulk" + std::to_string(id) + ".PDF").c_str(),
                                 O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
                if (out >= 0 && ::write(out, buffer.data(), static_cast<size_t>(length)) != length)
                    std::fprintf(stderr, "catchup: a bare file write failed\n");
                bytes += length;
                offset += length;
                if (length < static_cast<int>(buffer.size()))
                    break;
            }
            if (out >= 0)
                ::close(out);
        }
        SCAN_closeSession(&session, 0);
    }
    INIT_disconnect(connection, 0);
    return Ms(Clock::now() - start);
}

// The engine started on an empty folder until every job is there.
double EngineCatchUp(int jobs, const std::string& folder, double& firstMs)
{
    Map({{"Bulk", folder}});
    const auto start = Clock::now();
    const pid_t engine = StartEngine();
    firstMs = -1;
    for (int count = 0;
         (count = CountFiles(folder)) < jobs && Clock::now() - start < std::chrono::minutes(10);)
    {
        if (count > 0 && firstMs < 0)
            firstMs = Ms(Clock::now() - start);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const double ms = Ms(Clock::now() - start);
    StopProcess(engine);
    return ms;
}

// Copies every file of a folder into another, 1 MiB at a time.
double LocalCopy(const std::string& from, const std::string& to)
{
    ::mkdir(to.c_str(), 0755);
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(from.c_str()))
    {
        while (dirent* entry = ::readdir(dir))
            if (entry->d_name[0] != '.' && std::strcmp(entry->d_name, "Desktop.ini") != 0)
                names.emplace_back(entry->d_name);
        ::closedir(dir);
    }
    std::vector<char> buffer(1048576);
    const auto start = Clock::now();
    for (const std::string& name : names)
    {
        const int in = ::open((from + "/" + name).c_str(), O_RDONLY | O_CLOEXEC);
        const int out = ::open((to + "/" + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ssize_t got = 0;
        while (in >= 0 && out >= 0 && (got = ::read(in, buffer.data(), buffer.size())) > 0)
            if (::write(out, buffer.data(), static_cast<size_t>(got)) != got)
                break;
        if (in >= 0)
            ::close(in);
        if (out >= 0)
            ::close(out);
    }
    return Ms(Clock::now() - start);
}

void CatchUp(int jobs, int jobBytes, int rounds)
{
    Json::Value scenario = Scenario({"Bulk"});
    for (int i = 0; i < jobs; ++i)
    {
        Json::Value job = PdfJob("Bulk", "bulk" + std::to_string(i));
        job["id"] = i + 1;
        job["syntheticSize"] = jobBytes;
        scenario["servers"][0]["jobs"].append(job);
    }
    Simulator sim;
    if (!sim.Start(scenario, "catchup"))
    {
        std::fprintf(stderr, "catchup: simulator did not start\n");
        return;
    }
    long long rawBytes = 0;
    RawTransfer(jobs, rawBytes); // warms the server, the client and the caches; not counted

    std::vector<double> raw, written, engine, copy, first, rawLoad, writtenLoad, engineLoad, copyLoad;
    for (int round = 0; round < rounds; ++round)
    {
        rawLoad.push_back(Load());
        raw.push_back(RawTransfer(jobs, rawBytes));
        const std::string folder = g_root + "/catchup" + std::to_string(round);
        long long writtenBytes = 0;
        writtenLoad.push_back(Load());
        written.push_back(RawTransfer(jobs, writtenBytes, folder + "-raw"));
        double firstMs = -1;
        engineLoad.push_back(Load());
        engine.push_back(EngineCatchUp(jobs, folder, firstMs));
        first.push_back(firstMs);
        copyLoad.push_back(Load());
        copy.push_back(LocalCopy(folder, folder + "-copy"));
    }
    const double rawMs = Median(raw), writtenMs = Median(written), engineMs = Median(engine),
                 copyMs = Median(copy), firstMs = Median(first);
    std::printf("catchup: %d jobs of %d bytes (%lld bytes), medians over %d rounds:\n", jobs, jobBytes,
                rawBytes, rounds);
    std::printf("catchup:   raw transfer  %7.0f ms (%s)\n", rawMs, LoadText(rawLoad).c_str());
    std::printf("catchup:   raw + writes  %7.0f ms (%s)\n", writtenMs, LoadText(writtenLoad).c_str());
    std::printf(
        "catchup:   engine        %7.0f ms incl. start; first file after %.0f ms, the rest in %.0f ms (%s)\n",
        engineMs, firstMs, engineMs - firstMs, LoadText(engineLoad).c_str());
    std::printf("catchup:   local copy    %7.0f ms (%s)\n", copyMs, LoadText(copyLoad).c_str());
    std::printf(
        "catchup:   ratio raw/engine %.2f (target >= 0.6), (raw + writes)/engine %.2f (target >= 0.8), "
        "raw/engine without start %.2f, copy/engine %.2f\n",
        rawMs / engineMs, writtenMs / engineMs, rawMs / (engineMs - firstMs), copyMs / engineMs);
}

void Idle(int seconds)
{
    std::vector<std::string> ids;
    std::vector<std::pair<std::string, std::string>> mappings;
    for (int i = 0; i < 20; ++i)
    {
        ids.push_back("Box" + std::to_string(i));
        mappings.emplace_back(ids.back(), g_root + "/idle" + std::to_string(i));
    }
    Json::Value scenario = Scenario(ids);
    Simulator sim;
    if (!sim.Start(scenario, "idle"))
        return;
    Map(mappings);
    const pid_t engine = StartEngine();
    std::this_thread::sleep_for(std::chrono::seconds(3)); // start and first pass
    auto cpu = [engine]
    {
        std::ifstream stat("/proc/" + std::to_string(engine) + "/stat");
        std::string line;
        std::getline(stat, line);
        std::istringstream fields(line.substr(line.rfind(')') + 2));
        std::string skip;
        for (int i = 0; i < 11; ++i)
            fields >> skip;
        long utime = 0, stime = 0;
        fields >> utime >> stime;
        return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
    };
    const double before = cpu();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double used = cpu() - before;
    std::string peak;
    std::ifstream status("/proc/" + std::to_string(engine) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0)
            peak = line.substr(6);
    StopProcess(engine);
    std::printf("idle: 20 mailboxes, %d s: CPU %.3f s = %.2f%% of one core (target <= 1%%), peak memory%s\n",
                seconds, used, 100.0 * used / seconds, peak.c_str());
}

} // namespace

int main(int argc, char** argv)
{
    std::string only;
    int rounds = 5, catchup = 1000, catchupSize = 262144, large = 100000, idleSeconds = 60;
    for (int i = 1; i < argc; ++i)
    {
        const std::string a = argv[i];
        if (a == "--only" && i + 1 < argc)
            only = argv[++i];
        else if (a == "--rounds" && i + 1 < argc)
            rounds = std::max(1, std::atoi(argv[++i]));
        else if (a == "--catchup" && i + 1 < argc)
            catchup = std::atoi(argv[++i]);
        else if (a == "--catchup-size" && i + 1 < argc)
            catchupSize = std::max(1, std::atoi(argv[++i]));
        else if (a == "--large" && i + 1 < argc)
            large = std::atoi(argv[++i]);
        else if (a == "--idle-seconds" && i + 1 < argc)
            idleSeconds = std::atoi(argv[++i]);
        else
        {
            std::printf(
                "usage: dirlink_bench [--only latency|catchup|unreachable|idle] [--rounds N] [--catchup N] "
                "[--catchup-size BYTES] [--large N] [--idle-seconds N]\n");
            return a == "--help" ? 0 : 2;
        }
    }
    char pattern[] = "/tmp/kvn-bench.XXXXXX";
    if (!mkdtemp(pattern))
        return 1;
    g_root = pattern;
    setenv("SYSTEMDRIVE", (g_root + "/drive").c_str(), 1);
    setenv("TMPDIR", g_root.c_str(), 1);
    setenv("KVN_REGISTRY_FILE", (g_root + "/registry").c_str(), 1);
    ::mkdir((g_root + "/drive").c_str(), 0755);
    wxInitializer init;

    if (only.empty() || only == "latency")
        Latency(std::max(rounds, 20), large);
    if (only.empty() || only == "catchup")
        CatchUp(catchup, catchupSize, rounds);
    if (only.empty() || only == "unreachable")
        Unreachable(std::max(rounds, 20));
    if (only.empty() || only == "idle")
        Idle(idleSeconds);
    std::printf("files kept in %s\n", g_root.c_str());
    return 0;
}
