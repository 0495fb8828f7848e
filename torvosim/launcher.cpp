/*
 * Starts the simulator as a child process and looks after it until it is reaped. Start stores the
 * options and sets the ports to 0, Launch builds the command line and spawns the child, and
 * WaitReady polls for the ready file, takes the real ports from it and pings the control channel.
 * Restart goes through Launch again with those ports. pid_ is the shared state: it is above 0 from
 * the spawn until the child is reaped, and the control connection is closed no later than that.
 */
#include "torvosim/launcher.h"

#include "torvosim/jsonparse.h"

#include <json/reader.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ; // after unistd.h, which may declare it with C linkage

namespace torvosim
{

namespace
{

// How often the ready file and the process are looked at while waiting.
constexpr std::chrono::milliseconds kPollStep(10);

std::string ReadWhole(const std::string& path)
{
    // A missing file gives an empty string, which does not parse, so WaitReady simply looks again.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// True once the child has ended (and is reaped); status -1 when someone else
// reaped it.
bool Ended(pid_t pid, int& status)
{
    // Returns 0 while the child runs. Once it returns the pid, the child is reaped and the number
    // may be reused, so callers go straight to Reaped, which clears pid_.
    const pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got < 0 && errno == ECHILD)
        status = -1;
    return got == pid || (got < 0 && errno == ECHILD);
}

// A port of the ready file; 0 when the member is not one.
unsigned short Port(const Json::Value& ready, const char* key)
{
    const Json::Value& port = ready[key];
    // 70000 gives 0, as do a missing member, a string and a negative number.
    return port.isUInt() && port.asUInt() <= 65535 ? static_cast<unsigned short>(port.asUInt()) : 0;
}

} // namespace

Launcher::~Launcher()
{
    Stop();
}

bool Launcher::Start(const Options& options, std::string& error)
{
    Stop();
    options_ = options;
    readyPath_ = options_.folder + "/ready.json";
    scenarioPath_ = options_.scenarioFile;
    if (!options_.scenarioJson.empty())
    {
        scenarioPath_ = options_.folder + "/scenario.json";
        std::ofstream out(scenarioPath_, std::ios::binary | std::ios::trunc);
        out << options_.scenarioJson;
        // Closing flushes the last bytes, so the check after it also sees a write that fails only
        // then.
        out.close();
        if (!out)
        {
            error = "cannot write " + scenarioPath_;
            return false;
        }
    }
    apiPort_ = discoveryPort_ = controlPort_ = 0;
    return Launch(error);
}

// Needs an earlier Start: the options, paths and ports are used as it left them.
bool Launcher::Restart(std::string& error)
{
    Stop();
    return Launch(error);
}

bool Launcher::Launch(std::string& error)
{
    // A ready file of an earlier run names ports nobody listens on any more.
    ::unlink(readyPath_.c_str());
    std::vector<std::string> args{options_.program,
                                  "--ready-file",
                                  readyPath_,
                                  "--port",
                                  std::to_string(apiPort_),
                                  "--discovery-port",
                                  std::to_string(discoveryPort_),
                                  "--control-port",
                                  std::to_string(controlPort_)};
    if (!options_.logLevel.empty())
        args.insert(args.end(), {"--log-level", options_.logLevel});
    if (!scenarioPath_.empty())
        args.insert(args.end(), {"--scenario", scenarioPath_});
    if (!options_.stateFile.empty())
        args.insert(args.end(), {"--state", options_.stateFile});
    if (!options_.discovery)
        args.push_back("--no-discovery");
    if (options_.exitWithParent)
        args.push_back("--exit-with-parent");
    args.insert(args.end(), options_.extraArgs.begin(), options_.extraArgs.end());

    // argv points into the strings of args, so args must not change from here until the spawn.
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);

    // Its output is the READY line, which the ready file says better.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    if (!options_.logFile.empty())
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, options_.logFile.c_str(),
                                         O_WRONLY | O_CREAT | O_APPEND, 0644);
    pid_t pid = -1;
    // The program is taken as a path, with no search of PATH. The error is the return value, not
    // errno.
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
    {
        error = "cannot start " + args[0] + ": " + std::strerror(rc);
        return false;
    }
    pid_ = pid;
    exitStatus_ = 0;
    if (!WaitReady(error))
    {
        // If the child ended by itself, Reaped has already cleared pid_, so Kill leaves the exit
        // status alone; otherwise Kill ends and reaps it.
        Kill();
        return false;
    }
    return true;
}

bool Launcher::WaitReady(std::string& error)
{
    // Limits only the wait for the ready file; connecting and the ping run under the client's own
    // timeout.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(options_.startTimeoutMs);
    Json::Value ready;
    for (;;)
    {
        int status = 0;
        if (Ended(pid_, status))
        {
            // Must come before the message, which reads exitStatus_.
            Reaped(status);
            error = "the simulator exited with status " + std::to_string(exitStatus_) + LogTail();
            return false;
        }
        // The file is written whole (through a rename): what parses is all of it.
        std::string errors;
        if (ParseJson(Json::CharReaderBuilder(), ReadWhole(readyPath_), ready, errors) && ready.isObject())
            break;
        if (std::chrono::steady_clock::now() > deadline)
        {
            error = "the simulator did not get ready in time" + LogTail();
            return false;
        }
        std::this_thread::sleep_for(kPollStep);
    }
    apiPort_ = Port(ready, "apiPort");
    discoveryPort_ = Port(ready, "discoveryPort");
    controlPort_ = Port(ready, "controlPort");
    if (!control_.Connect(controlPort_, error))
        return false;
    Json::Value ping(Json::objectValue), answer;
    ping["cmd"] = "ping";
    if (!control_.Call(ping, answer, error))
        return false;
    if (!answer["ok"].asBool())
    {
        error = "the simulator refused ping: " + answer["error"].asString();
        return false;
    }
    return true;
}

void Launcher::Reaped(int status)
{
    // An exit with code 3 gives 3; a child ended by a signal, or reaped by someone else, gives -1.
    exitStatus_ = status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    pid_ = -1;
    control_.Close();
}

bool Launcher::Stop(int timeoutMs)
{
    control_.Close();
    if (pid_ <= 0)
        return true;
    ::kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    int status = 0;
    while (!Ended(pid_, status))
    {
        if (std::chrono::steady_clock::now() > deadline)
        {
            Kill();
            return false;
        }
        std::this_thread::sleep_for(kPollStep);
    }
    Reaped(status);
    return true;
}

void Launcher::Kill()
{
    control_.Close();
    if (pid_ <= 0)
        return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    exitStatus_ = -1;
    pid_ = -1;
}

bool Launcher::IsRunning()
{
    int status = 0;
    // The first call after the child has ended also reaps it, sets the exit status and closes the
    // control connection.
    if (pid_ > 0 && Ended(pid_, status))
        Reaped(status);
    return pid_ > 0;
}

void Launcher::SetClientEnvironment() const
{
    // A port of 0 is not known and leaves its variable as it was. setenv changes the whole
    // process, so call this before other threads read the environment.
    if (apiPort_)
        ::setenv("VELKORA_PORT", std::to_string(apiPort_).c_str(), 1);
    if (discoveryPort_)
        ::setenv("VELKORA_DISCOVERY_PORT", std::to_string(discoveryPort_).c_str(), 1);
}

std::string Launcher::LogTail() const
{
    if (options_.logFile.empty())
        return std::string();
    constexpr std::size_t kTail = 2000;
    const std::string log = ReadWhole(options_.logFile);
    // A log of 2500 bytes is cut to "..." and its last 2000. The child appends to the file, so
    // lines of earlier runs can show up here.
    return ":\n" + (log.size() <= kTail ? log : "..." + log.substr(log.size() - kTail));
}

} // namespace torvosim
