/*
 * Runs the simulated server as a process of its own through launcher_ and steers it over the
 * launcher's control connection. Start records the options, a new folder and the log path, which
 * Restart and LogText then use. Most control methods fill a JSON object and hand it to Expect,
 * which goes through Command and records a test failure when the answer is not ok; Command called
 * directly leaves judging the answer to the test.
 */
#include "tests/support/torvofixture.h"

#include "tests/support/testenv.h"

#include <gtest/gtest.h>
#include <json/reader.h>

#include <memory>

namespace kvntest
{

namespace
{

// A parse error is recorded without ending the test, so callers go on with whatever value comes
// back.
Json::Value ParseOrNull(const std::string& text)
{
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value value;
    std::string errors;
    if (!reader->parse(text.data(), text.data() + text.size(), &value, &errors))
        ADD_FAILURE() << "not valid JSON: " << text;
    return value;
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

// For tests that need the server: a failed start is a test failure here, while the overload with
// an error string leaves that to its caller.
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
    // The old server ends before its folder and log path are replaced. Each start gets a new
    // folder, so LogText shows the latest start's log only.
    Stop();
    options_ = options;
    folder_ = MakeTempDir("torvosim");
    logPath_ = folder_ + "/torvosim.log";
    torvosim::Launcher::Options launch;
    launch.program = ProgramPath();
    launch.folder = folder_;
    launch.scenarioJson = options_.scenarioJson;
    launch.scenarioFile = options_.scenarioFile;
    launch.stateFile = options_.stateFile;
    launch.logFile = logPath_;
    launch.logLevel = "debug";
    launch.discovery = options_.discovery;
    launch.startTimeoutMs = options_.startTimeoutMs;
    launch.extraArgs = options_.extraArgs;
    return Started(launcher_.Start(launch, error));
}

bool TorvoSim::Restart(std::string& error)
{
    Stop();
    // The same ports, so that clients set up before find the server again.
    return Started(launcher_.Restart(error));
}

bool TorvoSim::Started(bool ok)
{
    // Reached from both Start and Restart; a failed start leaves the environment alone.
    if (ok && options_.setEnvironment)
        SetClientEnvironment();
    return ok;
}

void TorvoSim::Stop()
{
    // Also runs from Start, Restart and the destructor, so a server that hangs on shutdown fails
    // the test from there too.
    if (!launcher_.Stop())
        ADD_FAILURE() << "the simulator did not stop on SIGTERM; killed";
}

void TorvoSim::Kill()
{
    launcher_.Kill();
}

std::string TorvoSim::LogText() const
{
    return logPath_.empty() ? std::string() : ReadFile(logPath_);
}

Json::Value TorvoSim::Command(const Json::Value& request)
{
    Json::Value answer;
    // Stands when there is no connection, because Call is then skipped.
    std::string error = "the simulator is not running";
    torvosim::ControlClient& control = launcher_.Control();
    if (!control.IsConnected() || !control.Call(request, answer, error))
    {
        // Built afresh, dropping anything a failed call left in it, so that callers can look at
        // "ok" whether or not the server was reached.
        answer = Json::Value(Json::objectValue);
        answer["ok"] = false;
        answer["error"] = error;
    }
    return answer;
}

Json::Value TorvoSim::Command(const std::string& cmd, Json::Value args)
{
    // Arguments left out, or not an object, become an empty one, as an array or a string takes no
    // named members. Command("flush") thus sends {"cmd":"flush"}.
    if (!args.isObject())
        args = Json::Value(Json::objectValue);
    args["cmd"] = cmd;
    return Command(args);
}

Json::Value TorvoSim::Expect(const std::string& cmd, Json::Value args)
{
    Json::Value answer = Command(cmd, std::move(args));
    // A missing "ok" reads as null and so as false. The failure does not end the test, and the
    // answer is still returned.
    if (!answer["ok"].asBool())
        ADD_FAILURE() << "control command " << cmd << " failed: " << answer["error"].asString();
    return answer;
}

void TorvoSim::SetScanSteps(const std::vector<std::pair<std::string, std::string>>& steps, int server)
{
    Json::Value args(Json::objectValue);
    args["server"] = server;
    // Set even when there are no steps, so that an empty script is sent as [] and not as a missing
    // member.
    args["scan"]["steps"] = Json::Value(Json::arrayValue);
    for (const auto& [when, event] : steps)
    {
        Json::Value step(Json::objectValue);
        step["when"] = when;
        step["event"] = event;
        args["scan"]["steps"].append(step);
    }
    Expect("scanScript", args);
}

int TorvoSim::AddJob(const std::string& jobJson, int server, bool event)
{
    Json::Value args(Json::objectValue);
    args["job"] = ParseOrNull(jobJson);
    args["server"] = server;
    args["event"] = event;
    Json::Value answer = Expect("addJob", args);
    // The id is read only from a successful answer; -1 tells the test that no job was added.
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
    // Stops here because Command would turn a non-object into an empty request and send it. Valid
    // JSON such as [1] returns false without a recorded failure.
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
    // An empty name leaves the member out instead of sending an empty string.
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
        // Entered even if the conversion failed, which is recorded above without ending the loop.
        // Of two entries with the same id, the later one stays.
        jobs[job.id] = job;
    }
    return jobs;
}

bool TorvoSim::Flush()
{
    return Expect("flush")["ok"].asBool();
}

} // namespace kvntest
