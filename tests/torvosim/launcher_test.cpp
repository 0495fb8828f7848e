// The launcher's own edges, with stand-in programs: a start that fails ends
// within its time with the reason and leaves no process behind, and a stop
// that the program ignores ends in SIGKILL after its time.

#include "tests/support/testenv.h"
#include "tests/support/torvofixture.h"
#include "torvosim/launcher.h"

#include <gtest/gtest.h>
#include <json/value.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>

namespace
{

// A stand-in for the simulator: a shell script that records its process id
// next to the ready file (its second argument) and then runs `body`.
std::string StandIn(const std::string& folder, const std::string& body)
{
    const std::string path = folder + "/standin.sh";
    kvntest::WriteFile(path, "#!/bin/sh\necho $$ > \"$(dirname \"$2\")/pid\"\n" + body + "\n");
    ::chmod(path.c_str(), 0755);
    return path;
}

pid_t RecordedPid(const std::string& folder)
{
    return static_cast<pid_t>(std::atoi(kvntest::ReadFile(folder + "/pid").c_str()));
}

TEST(LauncherTest, AStartThatFailsSaysWhyAndLeavesNoProcess)
{
    struct Case
    {
        const char* name;
        const char* body; // empty: no program at all
        int timeoutMs;
        const char* reason;
    };
    const Case cases[] = {
        {"missing program", "", 30000, "cannot start"},
        {"exits before it is ready", "echo 'bad scenario' >&2; exit 4", 30000,
         "exited with status 4:\nbad scenario"},
        {"never ready", "exec sleep 60", 300, "did not get ready in time"},
        {"ready file that is not JSON", "echo '{\"apiPort\":' > \"$2\"; exec sleep 60", 300,
         "did not get ready in time"},
        {"nobody on its control port", "echo '{\"controlPort\":1}' > \"$2\"; exec sleep 60", 30000,
         "connect"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string folder = kvntest::MakeTempDir("standin");
        torvosim::Launcher launcher;
        torvosim::Launcher::Options options;
        options.program = *c.body ? StandIn(folder, c.body) : folder + "/no-such-program";
        options.folder = folder;
        options.logFile = folder + "/log";
        options.startTimeoutMs = c.timeoutMs;
        std::string error;
        EXPECT_FALSE(launcher.Start(options, error));
        EXPECT_NE(std::string::npos, error.find(c.reason)) << error;
        EXPECT_FALSE(launcher.IsRunning());
        EXPECT_EQ(-1, launcher.Pid());
        // This process has no child left, running or unreaped.
        errno = 0;
        EXPECT_EQ(-1, ::waitpid(-1, nullptr, WNOHANG));
        EXPECT_EQ(ECHILD, errno);
    }
}

TEST(LauncherTest, AStopThatIsIgnoredEndsInAKillAfterItsTime)
{
    // The stand-in takes the ports of a real simulator as its own, so that it
    // passes for ready, and ignores SIGTERM.
    kvntest::TorvoSim real;
    ASSERT_TRUE(real.Start(R"({"servers":[{}]})"));
    const std::string folder = kvntest::MakeTempDir("deaf");
    torvosim::Launcher launcher;
    torvosim::Launcher::Options options;
    options.program =
        StandIn(folder, "trap '' TERM\necho '{\"controlPort\":" + std::to_string(real.ControlPort()) +
                            "}' > \"$2\"\nexec sleep 60");
    options.folder = folder;
    std::string error;
    ASSERT_TRUE(launcher.Start(options, error)) << error;
    const pid_t pid = RecordedPid(folder);
    ASSERT_EQ(pid, launcher.Pid());

    EXPECT_FALSE(launcher.Stop(200));
    EXPECT_EQ(-1, launcher.ExitStatus());
    EXPECT_FALSE(launcher.IsRunning());
    EXPECT_TRUE(kvntest::ProcessGone(pid));
    EXPECT_FALSE(launcher.Control().IsConnected());
}

TEST(LauncherTest, RestartKeepsThePorts)
{
    const std::string folder = kvntest::MakeTempDir("restart");
    torvosim::Launcher launcher;
    torvosim::Launcher::Options options;
    options.program = kvntest::TorvoSim::ProgramPath();
    options.folder = folder;
    options.scenarioJson = R"({"servers":[{}]})";
    options.logFile = folder + "/log";
    std::string error;
    ASSERT_TRUE(launcher.Start(options, error)) << error;
    const pid_t first = launcher.Pid();
    const unsigned short api = launcher.ApiPort();
    const unsigned short control = launcher.ControlPort();
    ASSERT_NE(0, api);

    ASSERT_TRUE(launcher.Restart(error)) << error;
    EXPECT_NE(first, launcher.Pid());
    EXPECT_EQ(0, launcher.ExitStatus()) << "the first run stopped on SIGTERM";
    EXPECT_EQ(api, launcher.ApiPort());
    EXPECT_EQ(control, launcher.ControlPort());
    Json::Value ping(Json::objectValue), answer;
    ping["cmd"] = "ping";
    ASSERT_TRUE(launcher.Control().Call(ping, answer, error)) << error;
    EXPECT_EQ(launcher.Pid(), answer["pid"].asInt());
}

} // namespace
