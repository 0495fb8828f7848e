#include "tests/support/torvofixture.h"

#include "tests/support/testenv.h"
#include "torvosim/controlclient.h"

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/writer.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace kvntest
{

namespace
{

bool ParseJson(const std::string& text, Json::Value& value)
{
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    return reader->parse(text.data(), text.data() + text.size(), &value, &errors);
}

Json::Value ParseOrNull(const std::string& text)
{
    Json::Value value;
    if (!ParseJson(text, value))
        ADD_FAILURE() << "not valid JSON: " << text;
    return value;
}

std::string Tail(const std::string& text, std::size_t n = 2000)
{
    return text.size() <= n ? text : "..." + text.substr(text.size() - n);
}

} // namespace

TorvoSim::TorvoSim() = default;

TorvoSim::~TorvoSim()
{
    Stop();
}

std::string TorvoSim::ProgramPath()
{
#if defined(TORVOSIM_PROGRAM)
    return TORVOSIM_PROGRAM;
#else
    return "torvosim";
#endif
}

bool TorvoSim::Start(const std::string& scenarioJson)
{
    Options options;
    options.scenarioJson = scenarioJson;
    std::string error;
    const bool ok = Start(options, error);
    if (!ok)
        ADD_FAILURE() << "the simulated server did not start: " << error;
    return ok;
}

bool TorvoSim::Start(const Options& options, std::string& error)
{
    Stop();
    options_ = options;
    folder_ = MakeTempDir("torvosim");
    logPath_ = folder_ + "/torvosim.log";
    readyPath_ = folder_ + "/ready.json";
    if (!options_.scenarioJson.empty())
    {
        scenarioPath_ = folder_ + "/scenario.json";
        WriteFile(scenarioPath_, options_.scenarioJson);
    }
    else
        scenarioPath_ = options_.scenarioFile;
    apiPort_ = discoveryPort_ = controlPort_ = 0;
    return Launch(error);
}

bool TorvoSim::Launch(std::string& error)
{
    ::unlink(readyPath_.c_str());
    std::vector<std::string> args{ProgramPath(),
                                  "--ready-file",
                                  readyPath_,
                                  "--port",
                                  std::to_string(apiPort_),
                                  "--discovery-port",
                                  std::to_string(discoveryPort_),
                                  "--control-port",
                                  std::to_string(controlPort_),
                                  "--log-level",
                                  "debug"};
    if (!scenarioPath_.empty())
        args.insert(args.end(), {"--scenario", scenarioPath_});
    if (!options_.stateFile.empty())
        args.insert(args.end(), {"--state", options_.stateFile});
    if (!options_.discovery)
        args.push_back("--no-discovery");
    args.insert(args.end(), options_.extraArgs.begin(), options_.extraArgs.end());

    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, logPath_.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0644);
    pid_t pid = -1;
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
        Kill();
        return false;
    }
    if (options_.setEnvironment)
        SetClientEnvironment();
    return true;
}

bool TorvoSim::WaitReady(std::string& error)
{
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(options_.startTimeoutMs);
    Json::Value ready;
    for (;;)
    {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_)
        {
            pid_ = -1;
            exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            error =
                "the simulator exited with status " + std::to_string(exitStatus_) + ":\n" + Tail(LogText());
            return false;
        }
        if (FileExists(readyPath_) && ParseJson(ReadFile(readyPath_), ready) && ready.isObject())
            break;
        if (std::chrono::steady_clock::now() > deadline)
        {
            error = "the simulator did not get ready in time:\n" + Tail(LogText());
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    apiPort_ = static_cast<unsigned short>(ready["apiPort"].asUInt());
    discoveryPort_ = static_cast<unsigned short>(ready["discoveryPort"].asUInt());
    controlPort_ = static_cast<unsigned short>(ready["controlPort"].asUInt());
    control_ = std::make_unique<torvosim::ControlClient>();
    if (!control_->Connect(controlPort_, error))
        return false;
    Json::Value ping(Json::objectValue), answer;
    ping["cmd"] = "ping";
    if (!control_->Call(ping, answer, error))
        return false;
    if (!answer["ok"].asBool())
    {
        error = "the simulator refused ping: " + answer["error"].asString();
        return false;
    }
    return true;
}

void TorvoSim::Stop()
{
    control_.reset();
    if (pid_ <= 0)
        return;
    ::kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int status = 0;
    for (;;)
    {
        if (::waitpid(pid_, &status, WNOHANG) == pid_)
            break;
        if (std::chrono::steady_clock::now() > deadline)
        {
            ADD_FAILURE() << "the simulator did not stop on SIGTERM; killed";
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    pid_ = -1;
}

void TorvoSim::Kill()
{
    control_.reset();
    if (pid_ <= 0)
        return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    exitStatus_ = -1;
    pid_ = -1;
}

bool TorvoSim::Restart(std::string& error)
{
    Stop();
    // The same ports, so that clients set up before find the server again.
    return Launch(error);
}

bool TorvoSim::IsRunning()
{
    if (pid_ <= 0)
        return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_)
    {
        exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        pid_ = -1;
        control_.reset();
        return false;
    }
    return true;
}

std::string TorvoSim::LogText() const
{
    return logPath_.empty() ? std::string() : ReadFile(logPath_);
}

void TorvoSim::SetClientEnvironment() const
{
    if (apiPort_)
        ::setenv("VELKORA_PORT", std::to_string(apiPort_).c_str(), 1);
    if (discoveryPort_)
        ::setenv("VELKORA_DISCOVERY_PORT", std::to_string(discoveryPort_).c_str(), 1);
}

Json::Value TorvoSim::Command(const Json::Value& request)
{
    Json::Value answer;
    std::string error;
    if (!control_ || !control_->Call(request, answer, error))
    {
        answer = Json::Value(Json::objectValue);
        answer["ok"] = false;
        answer["error"] = control_ ? error : "the simulator is not running";
    }
    return answer;
}

Json::Value TorvoSim::Command(const std::string& cmd, Json::Value args)
{
    if (!args.isObject())
        args = Json::Value(Json::objectValue);
    args["cmd"] = cmd;
    return Command(args);
}

Json::Value TorvoSim::Expect(const std::string& cmd, Json::Value args)
{
    Json::Value answer = Command(cmd, std::move(args));
    if (!answer["ok"].asBool())
        ADD_FAILURE() << "control command " << cmd << " failed: " << answer["error"].asString();
    return answer;
}

int TorvoSim::AddJob(const std::string& jobJson, int server, bool event)
{
    Json::Value args(Json::objectValue);
    args["job"] = ParseOrNull(jobJson);
    args["server"] = server;
    args["event"] = event;
    Json::Value answer = Expect("addJob", args);
    return answer["ok"].asBool() ? answer["id"].asInt() : -1;
}

bool TorvoSim::DeleteJob(int id, int server, bool event)
{
    Json::Value args(Json::objectValue);
    args["id"] = id;
    args["server"] = server;
    args["event"] = event;
    return Expect("deleteJob", args)["ok"].asBool();
}

bool TorvoSim::PushScanEvent(int type, int scanId, int server)
{
    Json::Value args(Json::objectValue);
    args["type"] = type;
    args["scanId"] = scanId;
    args["server"] = server;
    return Expect("scanEvent", args)["ok"].asBool();
}

bool TorvoSim::PushAlert(int type, const std::string& text, int server)
{
    Json::Value args(Json::objectValue);
    args["type"] = type;
    args["text"] = text;
    args["server"] = server;
    return Expect("alert", args)["ok"].asBool();
}

bool TorvoSim::Fault(const std::string& faultJson)
{
    Json::Value args = ParseOrNull(faultJson);
    if (!args.isObject())
        return false;
    return Expect("fault", args)["ok"].asBool();
}

bool TorvoSim::ClearFaults()
{
    return Expect("clearFaults")["ok"].asBool();
}

bool TorvoSim::DropLinks(int server)
{
    Json::Value args(Json::objectValue);
    args["server"] = server;
    return Expect("dropLinks", args)["ok"].asBool();
}

Json::Value TorvoSim::CallLog(const std::string& name)
{
    Json::Value args(Json::objectValue);
    if (!name.empty())
        args["name"] = name;
    return Expect("callLog", args)["calls"];
}

std::map<int, torvosim::Job> TorvoSim::Jobs()
{
    std::map<int, torvosim::Job> jobs;
    const Json::Value answer = Expect("jobs");
    for (const Json::Value& value : answer["jobs"])
    {
        torvosim::Job job;
        std::string error;
        EXPECT_TRUE(torvosim::JobFromJson(value, "job", job, error)) << error;
        jobs[job.id] = job;
    }
    return jobs;
}

bool TorvoSim::Flush()
{
    return Expect("flush")["ok"].asBool();
}

} // namespace kvntest
