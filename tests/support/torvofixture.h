// Runs the simulated server (torvosim) for a test: starts it with a scenario
// on ports of its own, waits until it answers, talks to its control channel,
// and stops, kills or restarts it (through torvosim::Launcher), with the
// test's failures and the test's folders. Every test that talks to a server
// uses it.
//
//   kvntest::TorvoSim sim;
//   ASSERT_TRUE(sim.Start(R"({"servers":[{"mailboxes":[{"id":"Sales"}]}]})"));
//   // VELKORA_PORT and VELKORA_DISCOVERY_PORT now lead the client to it.
//   int id = sim.AddJob(R"({"mailbox":"Sales","name":"Invoice"})");

#pragma once

#include "torvosim/launcher.h"
#include "torvosim/scenario.h"

#include <json/value.h>

#include <map>
#include <string>
#include <utility>
#include <sys/types.h>
#include <vector>

namespace kvntest
{

class TorvoSim
{
public:
    struct Options
    {
        std::string scenarioJson;   // scenario as text, or
        std::string scenarioFile;   // a scenario file
        std::string stateFile;      // keep state here (survives Restart); empty: none
        bool discovery = true;      // answer discovery probes
        bool setEnvironment = true; // set the client's port variables
        int startTimeoutMs = 30000;
        std::vector<std::string> extraArgs;
    };

    TorvoSim();
    ~TorvoSim(); // stops the simulator
    TorvoSim(const TorvoSim&) = delete;
    TorvoSim& operator=(const TorvoSim&) = delete;

    // Starts and waits until the control channel answers. On failure error
    // holds the reason and the end of the simulator's log.
    bool Start(const Options& options, std::string& error);
    // Shorthand: scenario text, failures reported to the running test.
    bool Start(const std::string& scenarioJson);

    void Stop();                      // SIGTERM, waits for the exit (SIGKILL after 10 s)
    void Kill();                      // SIGKILL, no state written
    bool Restart(std::string& error); // stop, then start with the same options and ports
    bool IsRunning() { return launcher_.IsRunning(); }
    int ExitStatus() const { return launcher_.ExitStatus(); } // of the last stop, -1 if killed by a signal

    unsigned short ApiPort() const { return launcher_.ApiPort(); }
    unsigned short DiscoveryPort() const { return launcher_.DiscoveryPort(); }
    unsigned short ControlPort() const { return launcher_.ControlPort(); }
    pid_t Pid() const { return launcher_.Pid(); }
    const std::string& Folder() const { return folder_; }
    std::string LogText() const; // what the simulator wrote to standard error

    // Sets VELKORA_PORT and VELKORA_DISCOVERY_PORT to this simulator's ports.
    void SetClientEnvironment() const { launcher_.SetClientEnvironment(); }

    // One control command; a transport failure gives {"ok": false, "error": ...}.
    Json::Value Command(const Json::Value& request);
    Json::Value Command(const std::string& cmd, Json::Value args = Json::Value(Json::objectValue));
    // The same, failing the running test when the answer is not ok.
    Json::Value Expect(const std::string& cmd, Json::Value args = Json::Value(Json::objectValue));

    // Helpers over Command for the usual steps (server 0 unless given).
    int AddJob(const std::string& jobJson, int server = 0, bool event = true); // the new id, -1 on failure
    bool DeleteJob(int id, int server = 0, bool event = true);
    bool PushScanEvent(int type, int scanId, int server = 0);
    bool PushAlert(int type, const std::string& text, int server = 0);
    bool Fault(const std::string& faultJson); // {"kind":"refuse","call":"SCAN_openSession",...}
    bool ClearFaults();
    // The scan script: its steps as (when, event) pairs, e.g. {"initiate", "scanning"}.
    void SetScanSteps(const std::vector<std::pair<std::string, std::string>>& steps, int server = 0);
    bool DropLinks(int server = 0);
    Json::Value CallLog(const std::string& name = {}); // the calls, oldest first
    bool Flush();                                      // every event queued so far has been sent
    std::map<int, torvosim::Job> Jobs();               // the jobs it holds now, by id

    // The simulator program, from the build.
    static std::string ProgramPath();

private:
    bool Started(bool ok);

    Options options_;
    std::string folder_;
    std::string logPath_;
    torvosim::Launcher launcher_;
};

} // namespace kvntest
