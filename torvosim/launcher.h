// Runs the simulator program (torvosim) in a process of its own: starts it
// with a scenario on free loopback ports (or the ports of its last run),
// waits until its control channel answers, and stops, kills or restarts it.
// The tests' fixture, the benchmarks and the GUI host start their simulated
// servers through it.
//
//   torvosim::Launcher sim;
//   torvosim::Launcher::Options options;
//   options.program = "build/bin/torvosim";
//   options.folder = "/tmp/run";                 // must exist
//   options.scenarioJson = R"({"servers":[{}]})";
//   std::string error;
//   if (sim.Start(options, error))
//       sim.SetClientEnvironment();                // the client now finds it

#pragma once

#include "torvosim/controlclient.h"

#include <string>
#include <sys/types.h>
#include <vector>

namespace torvosim
{

class Launcher
{
public:
    struct Options
    {
        std::string program;         // the simulator program
        std::string folder;          // the run's files: the ready file, the scenario given as text
        std::string scenarioJson;    // the scenario as text, or
        std::string scenarioFile;    // a scenario file
        std::string stateFile;       // keep the state here (survives Restart); empty: none
        std::string logFile;         // standard error goes to the end of it; empty: this process's
        std::string logLevel;        // empty: the program's default
        bool discovery = true;       // answer discovery probes
        bool exitWithParent = false; // the simulator stops when the starting thread's process ends
        int startTimeoutMs = 30000;
        std::vector<std::string> extraArgs;
    };

    Launcher() = default;
    ~Launcher(); // stops the simulator
    Launcher(const Launcher&) = delete;
    Launcher& operator=(const Launcher&) = delete;

    // Starts on free ports and waits until the control channel answers a
    // ping. On failure error holds the reason (with the end of the log file,
    // when there is one) and no process is left behind.
    bool Start(const Options& options, std::string& error);
    // Stops it when running, then starts it again with the same options and
    // ports, so that clients set up before find the servers again.
    bool Restart(std::string& error);

    // SIGTERM, then waits up to timeoutMs for the exit; SIGKILL after that.
    // False when it had to be killed.
    bool Stop(int timeoutMs = 10000);
    void Kill(); // SIGKILL: no state written
    bool IsRunning();
    // Of the last exit: the exit code, -1 when ended by a signal.
    int ExitStatus() const { return exitStatus_; }

    unsigned short ApiPort() const { return apiPort_; }
    unsigned short DiscoveryPort() const { return discoveryPort_; }
    unsigned short ControlPort() const { return controlPort_; }
    pid_t Pid() const { return pid_; }
    const Options& GetOptions() const { return options_; }

    // Connected to the control channel while the simulator runs.
    ControlClient& Control() { return control_; }

    // Sets VELKORA_PORT and VELKORA_DISCOVERY_PORT to this simulator's ports.
    void SetClientEnvironment() const;

private:
    bool Launch(std::string& error);
    bool WaitReady(std::string& error);
    void Reaped(int status);
    std::string LogTail() const;

    Options options_;
    std::string scenarioPath_;
    std::string readyPath_;
    pid_t pid_ = -1;
    int exitStatus_ = 0;
    unsigned short apiPort_ = 0;
    unsigned short discoveryPort_ = 0;
    unsigned short controlPort_ = 0;
    ControlClient control_;
};

} // namespace torvosim
