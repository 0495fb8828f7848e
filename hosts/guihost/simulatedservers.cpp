#include "hosts/guihost/simulatedservers.h"

#include <wx/filename.h>
#include <wx/stdpaths.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace
{

struct Simulator
{
    pid_t pid = -1;
    ~Simulator()
    {
        if (pid > 0)
        {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    }
};

Simulator g_simulator;

unsigned ReadNumber(const std::string& text, const std::string& key)
{
    const auto at = text.find("\"" + key + "\"");
    if (at == std::string::npos)
        return 0;
    const auto colon = text.find(':', at);
    return colon == std::string::npos
               ? 0
               : static_cast<unsigned>(std::strtoul(text.c_str() + colon + 1, nullptr, 10));
}

} // namespace

bool StartSimulatedServers(const std::string& scenarioJson)
{
    if (g_simulator.pid > 0)
        return true;
    const wxString binFolder = wxFileName(wxStandardPaths::Get().GetExecutablePath()).GetPath();
    const std::string program = wxFileName(binFolder, "torvosim").GetFullPath().utf8_string();
    if (::access(program.c_str(), X_OK) != 0)
        return false;
    char folderTemplate[] = "/tmp/kvnguihost-sim-XXXXXX";
    if (!::mkdtemp(folderTemplate))
        return false;
    const std::string folder = folderTemplate;
    const std::string scenario = folder + "/scenario.json";
    const std::string ready = folder + "/ready.json";
    std::ofstream(scenario) << scenarioJson;

    std::vector<std::string> args{program,   "--scenario",        scenario, "--port",
                                  "0",       "--discovery-port",  "0",      "--control-port",
                                  "0",       "--ready-file",      ready,    "--log-level",
                                  "warning", "--exit-with-parent"};
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return false;
    g_simulator.pid = pid;

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline)
    {
        std::ifstream in(ready);
        std::stringstream text;
        text << in.rdbuf();
        const unsigned api = ReadNumber(text.str(), "apiPort");
        const unsigned discovery = ReadNumber(text.str(), "discoveryPort");
        if (api != 0)
        {
            ::setenv("VELKORA_PORT", std::to_string(api).c_str(), 1);
            if (discovery != 0)
                ::setenv("VELKORA_DISCOVERY_PORT", std::to_string(discovery).c_str(), 1);
            return true;
        }
        if (::waitpid(pid, nullptr, WNOHANG) == pid)
        {
            g_simulator.pid = -1;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}
