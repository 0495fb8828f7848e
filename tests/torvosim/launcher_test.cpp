// The launcher's own edges, with stand-in programs: a start that fails ends
// within its time with the reason and leaves no process behind, and a stop
// that the program ignores ends in SIGKILL after its time. And the control
// client's answer to an answer it cannot read.

#include "tests/support/testenv.h"
#include "tests/support/torvofixture.h"
#include "torvosim/controlclient.h"
#include "torvosim/launcher.h"

#include <gtest/gtest.h>
#include <json/value.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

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
        std::string body; // empty: no program at all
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
        {"ready file nested deeper than JSON is read",
         "echo '" + std::string(2000, '[') + std::string(2000, ']') + "' > \"$2\"; exec sleep 60", 300,
         "did not get ready in time"},
        {"ports that are not numbers",
         "echo '{\"controlPort\":\"x\",\"apiPort\":-1}' > \"$2\"; exec sleep 60", 30000, "connect"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string folder = kvntest::MakeTempDir("standin");
        torvosim::Launcher launcher;
        torvosim::Launcher::Options options;
        options.program = !c.body.empty() ? StandIn(folder, c.body) : folder + "/no-such-program";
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

// An answer nested deeper than the JSON reader goes is an error of the call,
// not the end of the caller.
TEST(ControlClientTest, AnAnswerNestedTooDeeplyIsAnError)
{
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_LE(0, listener);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
    ASSERT_EQ(0, ::listen(listener, 1));
    socklen_t length = sizeof addr;
    ASSERT_EQ(0, ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &length));
    // Answers every request line with the same nested answer.
    std::thread server(
        [listener]
        {
            const int peer = ::accept(listener, nullptr, nullptr);
            if (peer < 0)
                return;
            const std::string answer = std::string(1001, '[') + std::string(1001, ']') + "\n";
            char c = 0;
            while (::recv(peer, &c, 1, 0) == 1)
                if (c == '\n' && ::send(peer, answer.data(), answer.size(), MSG_NOSIGNAL) < 0)
                    break;
            ::close(peer);
        });
    torvosim::ControlClient client;
    std::string error;
    if (client.Connect(ntohs(addr.sin_port), error))
    {
        Json::Value ping(Json::objectValue), answer;
        ping["cmd"] = "ping";
        EXPECT_FALSE(client.Call(ping, answer, error));
        EXPECT_NE(std::string::npos, error.find("answer is not JSON")) << error;
        client.Close();
    }
    else
    {
        ADD_FAILURE() << error;
        ::shutdown(listener, SHUT_RDWR); // ends the wait for a connection
    }
    server.join();
    ::close(listener);
}

} // namespace
