// dirlink_bench: the folder engine end to end against the simulated server.
//
//   latency  a job added at the server until its complete file is in the
//            mapped folder: median and 99th percentile (--jobs, default 200)
//   catchup  --catchup jobs of 256 KiB fetched at start, against the raw
//            transfer of the same bytes through the server-access library
//   idle     the engine's CPU over --idle-seconds (default 60) with 20 mapped
//            mailboxes, and its peak memory
//
// Usage: dirlink_bench [--only latency|catchup|idle] [--jobs N] [--catchup N]
//                      [--idle-seconds N]
// Everything runs in a private folder under /tmp, on loopback.

#include "dirlink/common/xmlreadwrite.h"
#include "torvosim/controlclient.h"

#include <json/json.h>
#include <kvnbuildsettings.h>
#include <velkora/velkora.h>
#include <wx/init.h>

#include <algorithm>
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

namespace {

using Clock = std::chrono::steady_clock;

std::string g_root;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

bool Exists(const std::string& path)
{
    struct stat st{};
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
    pid_t pid = -1;
    int apiPort = 0;
    int controlPort = 0;
    torvosim::ControlClient control;

    bool Start(const Json::Value& scenario, const std::string& name)
    {
        const std::string scenarioFile = g_root + "/" + name + ".json";
        const std::string ready = g_root + "/" + name + "-ready.json";
        std::ofstream(scenarioFile) << scenario;
        ::unlink(ready.c_str());
        pid = Spawn({KVN_TORVOSIM_PROGRAM, "--scenario", scenarioFile, "--port", "0", "--discovery-port", "0",
                     "--no-discovery", "--control-port", "0", "--ready-file", ready, "--log-level", "warning"});
        for (int i = 0; i < 3000 && !Exists(ready); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        Json::Value ports;
        std::ifstream in(ready);
        if (!(in >> ports))
            return false;
        apiPort = ports["apiPort"].asInt();
        controlPort = ports["controlPort"].asInt();
        setenv("VELKORA_PORT", std::to_string(apiPort).c_str(), 1);
        std::string error;
        return control.Connect(static_cast<unsigned short>(controlPort), error);
    }

    int AddJob(const Json::Value& job)
    {
        Json::Value request, answer;
        request["cmd"] = "addJob";
        request["job"] = job;
        std::string error;
        if (!control.Call(request, answer, error) || !answer["ok"].asBool())
            return -1;
        return answer["id"].asInt();
    }

    ~Simulator()
    {
        control.Close();
        StopProcess(pid);
    }
};

void Map(const std::vector<std::pair<std::string, std::string>>& mailboxFolders)
{
    ServerSettingsList servers(1);
    servers[0].m_strNameIP = "127.0.0.2";
    servers[0].m_strDisplayName = "Bench";
    servers[0].m_nStatus = ServerStatusLoggedIn;
    for (const auto& mapping : mailboxFolders)
    {
        MappedFolderSettings& mapped = servers[0].m_mapMappedFolders[wxString::FromUTF8(mapping.first.c_str())];
        mapped.m_strMailboxName = wxString::FromUTF8(mapping.first.c_str());
        mapped.m_strFolder = wxString::FromUTF8(mapping.second.c_str());
        mapped.m_nStatus = FolderStatusOk;
        ::mkdir(mapping.second.c_str(), 0755);
    }
    XMLReadWrite::GetInstance().WriteServerSettingsToXML(servers);
}

pid_t StartEngine() { return Spawn({KVN_SYNCSERVICE_PROGRAM, "--library", KVN_DIRLINK_LIBRARY}); }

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

void Latency(int jobs)
{
    Simulator sim;
    if (!sim.Start(Scenario({"Lat"}), "latency"))
    {
        std::fprintf(stderr, "latency: simulator did not start\n");
        return;
    }
    const std::string folder = g_root + "/latency";
    Map({{"Lat", folder}});
    const pid_t engine = StartEngine();
    // The engine is ready once a first job has arrived.
    Json::Value warm;
    warm["mailbox"] = "Lat";
    warm["name"] = "warm";
    warm["formats"].append("PDF");
    sim.AddJob(warm);
    for (int i = 0; i < 3000 && !Exists(folder + "/warm.PDF"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));

    std::vector<double> samples;
    for (int i = 0; i < jobs; ++i)
    {
        Json::Value job;
        job["mailbox"] = "Lat";
        job["name"] = "job" + std::to_string(i);
        job["formats"].append("PDF");
        const std::string path = folder + "/job" + std::to_string(i) + ".PDF";
        const auto start = Clock::now();
        sim.AddJob(job);
        while (!Exists(path) && Clock::now() - start < std::chrono::seconds(20))
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        samples.push_back(Ms(Clock::now() - start));
    }
    StopProcess(engine);
    std::sort(samples.begin(), samples.end());
    if (samples.empty())
        return;
    std::printf("latency: %d jobs, median %.1f ms, p99 %.1f ms (target: median <= 300 ms)\n", jobs,
                samples[samples.size() / 2], samples[std::min(samples.size() - 1, samples.size() * 99 / 100)]);
}

void CatchUp(int jobs)
{
    Json::Value scenario = Scenario({"Bulk"});
    for (int i = 0; i < jobs; ++i)
    {
        Json::Value job;
        job["id"] = i + 1;
        job["mailbox"] = "Bulk";
        job["name"] = "bulk" + std::to_string(i);
        job["formats"].append("PDF");
        job["syntheticSize"] = 262144;
        scenario["servers"][0]["jobs"].append(job);
    }
    Simulator sim;
    if (!sim.Start(scenario, "catchup"))
    {
        std::fprintf(stderr, "catchup: simulator did not start\n");
        return;
    }

    // The raw transfer of the same bytes through the server-access library.
    VelkoraConnection connection = nullptr;
    VelkoraScanSession session = 0;
    const auto rawStart = Clock::now();
    long long rawBytes = 0;
    if (INIT_connectUTF8("127.0.0.2", "guest", "", "Kavenna", KVN_APPLICATION_KEY, "trpc", -1, -1, 1, 1, false,
                         &connection, 0) == 0 &&
        SCAN_openSession(connection, &session, 0) == 0)
    {
        std::vector<unsigned char> buffer(1048576);
        char n[] = "N_DEST", d[] = "DEST:1", f[] = "DEST_FORMAT:1", one[] = "1", caller[] = "CALLER", pdf[] = "PDF";
        char* names[] = {n, d, f};
        char* values[] = {one, caller, pdf};
        VelkoraAttributes destination{names, values, 3};
        for (int id = 1; id <= jobs; ++id)
        {
            for (int offset = 0;; )
            {
                int length = static_cast<int>(buffer.size());
                if (SCAN_getDataInMailbox(&session, "Bulk", "", id, &destination, offset, buffer.data(), &length, 0) !=
                        0 || length == 0)
                    break;
                rawBytes += length;
                offset += length;
                if (length < static_cast<int>(buffer.size()))
                    break;
            }
        }
        SCAN_closeSession(&session, 0);
        INIT_disconnect(connection, 0);
    }
    const double rawMs = Ms(Clock::now() - rawStart);

    const std::string folder = g_root + "/catchup";
    Map({{"Bulk", folder}});
    const auto start = Clock::now();
    const pid_t engine = StartEngine();
    // When the first file lands splits the engine's time into its start
    // (process, mapping, connection, listing) and the downloads themselves.
    double firstMs = -1;
    for (int count = 0; (count = CountFiles(folder)) < jobs && Clock::now() - start < std::chrono::minutes(10);)
    {
        if (count > 0 && firstMs < 0)
            firstMs = Ms(Clock::now() - start);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const double engineMs = Ms(Clock::now() - start);
    StopProcess(engine);
    std::printf("catchup: %d jobs of 256 KiB (%lld bytes raw): raw %.0f ms, engine %.0f ms (incl. start), "
                "ratio raw/engine %.2f (target >= 0.7)\n",
                jobs, rawBytes, rawMs, engineMs, rawMs / engineMs);
    std::printf("catchup: engine's first file after %.0f ms, the rest in %.0f ms\n", firstMs, engineMs - firstMs);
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
    auto cpu = [engine] {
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
    int jobs = 200, catchup = 1000, idleSeconds = 60;
    for (int i = 1; i < argc; ++i)
    {
        const std::string a = argv[i];
        if (a == "--only" && i + 1 < argc)
            only = argv[++i];
        else if (a == "--jobs" && i + 1 < argc)
            jobs = std::atoi(argv[++i]);
        else if (a == "--catchup" && i + 1 < argc)
            catchup = std::atoi(argv[++i]);
        else if (a == "--idle-seconds" && i + 1 < argc)
            idleSeconds = std::atoi(argv[++i]);
        else
        {
            std::printf("usage: dirlink_bench [--only latency|catchup|idle] [--jobs N] [--catchup N] "
                        "[--idle-seconds N]\n");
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
        Latency(jobs);
    if (only.empty() || only == "catchup")
        CatchUp(catchup);
    if (only.empty() || only == "idle")
        Idle(idleSeconds);
    std::printf("files kept in %s\n", g_root.c_str());
    return 0;
}
