// The simulator program through the test fixture: start, answer, stop on
// SIGTERM, refuse a bad scenario, keep its state across a restart, and the
// torvoctl diagnosis tool.

#include "tests/support/testenv.h"
#include "tests/support/torvofixture.h"

#include <gtest/gtest.h>

#include <json/reader.h>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace
{

const char* const kScenario = R"({"servers":[{"mailboxes":[{"id":"Sales","password":"1234"}],
  "jobs":[{"id":3,"mailbox":"Sales","name":"Old"}]}]})";

// Runs a program and gives its exit status and standard output.
int RunProgram(const std::string& command, std::string& output)
{
    output.clear();
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return -1;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        output.append(buffer, n);
    const int status = ::pclose(pipe);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(TorvoSimProcessTest, StartsAnswersAndStopsCleanlyOnSigterm)
{
    kvntest::TorvoSim sim;
    ASSERT_TRUE(sim.Start(kScenario));
    EXPECT_NE(0, sim.ControlPort());
    const Json::Value ping = sim.Expect("ping");
    EXPECT_EQ(sim.Pid(), ping["pid"].asInt());
    EXPECT_EQ("127.0.0.2", ping["servers"][0]["address"].asString());
    if (sim.ApiPort() != 0)
    {
        EXPECT_EQ(std::to_string(sim.ApiPort()), std::getenv("VELKORA_PORT"));
    }
    sim.Stop();
    EXPECT_EQ(0, sim.ExitStatus());
    EXPECT_NE(std::string::npos, sim.LogText().find("stopping on SIGTERM"));
}

TEST(TorvoSimProcessTest, BadScenarioStopsTheStartWithItsReason)
{
    kvntest::TorvoSim sim;
    kvntest::TorvoSim::Options options;
    options.scenarioJson = R"({"servers":[{"address":"192.168.1.20"}]})";
    std::string error;
    EXPECT_FALSE(sim.Start(options, error));
    EXPECT_NE(std::string::npos, error.find("servers[0].address")) << error;
    EXPECT_FALSE(sim.IsRunning());
}

TEST(TorvoSimProcessTest, StateSurvivesRestartAndKill)
{
    kvntest::TorvoSim sim;
    kvntest::TorvoSim::Options options;
    options.scenarioJson = kScenario;
    options.stateFile = kvntest::MakeTempDir("state") + "/state.json";
    std::string error;
    ASSERT_TRUE(sim.Start(options, error)) << error;
    const int added = sim.AddJob(R"({"mailbox":"Sales","name":"Kept","pages":2})");
    ASSERT_EQ(4, added);
    ASSERT_TRUE(sim.DeleteJob(3));

    // A clean restart writes the state on the way out and loads it back.
    ASSERT_TRUE(sim.Restart(error)) << error;
    Json::Value jobs = sim.Expect("jobs")["jobs"];
    ASSERT_EQ(1u, jobs.size());
    EXPECT_EQ("Kept", jobs[0]["name"].asString());
    EXPECT_EQ(2, jobs[0]["pages"].asInt());
    EXPECT_EQ(5, sim.AddJob(R"({"mailbox":"Sales","name":"After"})")); // ids go on

    // Killed without warning, it still has what was saved before.
    ASSERT_TRUE(sim.Expect("saveState")["ok"].asBool());
    sim.Kill();
    ASSERT_TRUE(sim.Restart(error)) << error;
    jobs = sim.Expect("jobs")["jobs"];
    ASSERT_EQ(2u, jobs.size());
    EXPECT_EQ("After", jobs[1]["name"].asString());
}

// Each stop signal stops it as cleanly as SIGTERM: a job added just before
// is in the state it writes on the way out, and it ends with status 0.
TEST(TorvoSimProcessTest, EveryStopSignalWritesTheStateBeforeTheEnd)
{
    for (const int signal : {SIGHUP, SIGINT, SIGTERM})
    {
        SCOPED_TRACE(signal);
        kvntest::TorvoSim sim;
        kvntest::TorvoSim::Options options;
        options.scenarioJson = kScenario;
        options.stateFile = kvntest::MakeTempDir("state") + "/state.json";
        std::string error;
        ASSERT_TRUE(sim.Start(options, error)) << error;
        ASSERT_EQ(4, sim.AddJob(R"({"mailbox":"Sales","name":"Just before"})"));
        ::kill(sim.Pid(), signal);
        ASSERT_TRUE(kvntest::PollUntil([&] { return !sim.IsRunning(); }, 30000));
        EXPECT_EQ(0, sim.ExitStatus()) << sim.LogText();
        ASSERT_TRUE(sim.Restart(error)) << error;
        const Json::Value jobs = sim.Expect("jobs")["jobs"];
        ASSERT_EQ(2u, jobs.size());
        EXPECT_EQ("Just before", jobs[1]["name"].asString());
    }
}

// A connection of its own to the simulator's control channel, for bytes no
// client would send; -1 when it cannot be made.
int ConnectToControl(unsigned short port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
        return fd;
    if (fd >= 0)
        ::close(fd);
    return -1;
}

TEST(TorvoSimProcessTest, OverlongControlLineIsRefusedAndTheServerGoesOn)
{
    kvntest::TorvoSim sim;
    ASSERT_TRUE(sim.Start(kScenario));
    const int fd = ConnectToControl(sim.ControlPort());
    ASSERT_LE(0, fd);
    const std::string chunk(1 << 20, 'x');
    for (int i = 0; i < 9; ++i)
        if (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) <= 0)
            break;
    std::string answer;
    char buffer[4096];
    ssize_t n;
    while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0)
        answer.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    EXPECT_NE(std::string::npos, answer.find("request line too long")) << answer;
    EXPECT_TRUE(sim.Expect("ping")["ok"].asBool());
}

// A request nested deeper than the JSON reader goes is answered as one that
// is not JSON, and the channel goes on.
TEST(TorvoSimProcessTest, NestedControlLineIsRefusedAndTheServerGoesOn)
{
    kvntest::TorvoSim sim;
    ASSERT_TRUE(sim.Start(kScenario));
    const int fd = ConnectToControl(sim.ControlPort());
    ASSERT_LE(0, fd);
    for (const std::size_t depth : {1001u, 100000u})
    {
        const std::string line =
            "{\"cmd\":\"ping\",\"x\":" + std::string(depth, '[') + std::string(depth, ']') + "}\n";
        ASSERT_EQ(static_cast<ssize_t>(line.size()), ::send(fd, line.data(), line.size(), MSG_NOSIGNAL));
        std::string answer;
        char c = 0;
        while (answer.find('\n') == std::string::npos && ::recv(fd, &c, 1, 0) == 1)
            answer += c;
        EXPECT_NE(std::string::npos, answer.find("not valid JSON")) << depth << ": " << answer;
    }
    ::close(fd);
    EXPECT_TRUE(sim.Expect("ping")["ok"].asBool());
}

TEST(TorvoSimProcessTest, CommandLine)
{
    std::string output;
    EXPECT_EQ(0, RunProgram(kvntest::TorvoSim::ProgramPath() + " --help", output));
    EXPECT_NE(std::string::npos, output.find("--scenario FILE"));
    EXPECT_EQ(2, RunProgram(kvntest::TorvoSim::ProgramPath() + " --bogus 2>/dev/null", output));
    EXPECT_EQ(2, RunProgram(kvntest::TorvoSim::ProgramPath() + " 2>/dev/null", output));
    EXPECT_EQ(2, RunProgram(kvntest::TorvoSim::ProgramPath() + " --scenario /nonexistent.json 2>/dev/null",
                            output));
}

// A simulator started with --exit-with-parent stops when the process that
// started it dies without cleaning up.
TEST(TorvoSimProcessTest, ExitWithParentStopsWhenTheStarterDies)
{
    const std::string folder = kvntest::MakeTempDir("sim-parent");
    kvntest::WriteFile(folder + "/scenario.json", kScenario);
    const std::string ready = folder + "/ready.json";
    const std::string command = "exec 2>/dev/null; " + kvntest::TorvoSim::ProgramPath() + " --scenario " +
                                folder + "/scenario.json --port 0 --discovery-port 0 --control-port 0" +
                                " --ready-file " + ready + " --exit-with-parent & wait";
    const pid_t starter = ::fork();
    ASSERT_LE(0, starter);
    if (starter == 0)
    {
        ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    Json::Value info;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline &&
           !(Json::Reader().parse(kvntest::ReadFile(ready), info) && info.isMember("pid")))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(info.isMember("pid")) << "the simulator did not get ready";
    const pid_t simulator = static_cast<pid_t>(info["pid"].asInt());

    ::kill(starter, SIGKILL);
    ::waitpid(starter, nullptr, 0);
    // Gone, or a zombie waiting for whoever adopted it.
    const auto gone = [simulator] { return kvntest::ProcessGone(simulator); };
    kvntest::PollUntil(gone, 30000);
    EXPECT_TRUE(gone()) << "the simulator outlived its starter";
    if (!gone())
        ::kill(simulator, SIGKILL);
}

#if defined(TORVOCTL_PROGRAM)
TEST(TorvoSimProcessTest, TorvoctlSendsCommands)
{
    kvntest::TorvoSim sim;
    ASSERT_TRUE(sim.Start(kScenario));
    const std::string ctl = std::string(TORVOCTL_PROGRAM) + " --port " + std::to_string(sim.ControlPort());
    std::string output;
    EXPECT_EQ(0, RunProgram(ctl + " addJob 'job={\"mailbox\":\"Sales\",\"name\":\"Via ctl\"}'", output))
        << output;
    EXPECT_NE(std::string::npos, output.find("\"id\" : 4")) << output;
    EXPECT_EQ(0, RunProgram(ctl + " '{\"cmd\":\"jobs\"}'", output));
    EXPECT_NE(std::string::npos, output.find("Via ctl"));
    EXPECT_EQ(1, RunProgram(ctl + " deleteJob id=99", output));
    EXPECT_NE(std::string::npos, output.find("no job 99"));
    EXPECT_EQ(1, RunProgram(std::string(TORVOCTL_PROGRAM) + " --port 1 ping 2>/dev/null", output));
    // A request nested deeper than the JSON reader goes is not a request.
    const std::string nested = std::string(1001, '[') + std::string(1001, ']');
    EXPECT_EQ(2, RunProgram(ctl + " '{\"cmd\":\"ping\",\"x\":" + nested + "}' 2>/dev/null", output));
    // The documented example: a server named by its address.
    EXPECT_EQ(
        0, RunProgram(ctl + " addJob server=127.0.0.2 'job={\"mailbox\":\"Sales\",\"name\":\"By address\"}'",
                      output))
        << output;
}

// A value is JSON only when the whole of it is; anything else is text.
TEST(TorvoSimProcessTest, TorvoctlReadsWholeJsonValuesElseText)
{
    struct Case
    {
        const char* argument;
        Json::Value expected;
    };
    Json::Value object(Json::objectValue);
    object["a"] = 1;
    Json::Value array(Json::arrayValue);
    array.append(1);
    array.append("x");
    const std::string nested = std::string(1001, '[') + std::string(1001, ']');
    const Case cases[] = {
        {"127.0.0.2", "127.0.0.2"},
        {"12", 12},
        {"-1.5", -1.5},
        {"12abc", "12abc"},
        {"1.2.3", "1.2.3"},
        {"true", true},
        {"truex", "truex"},
        {"null", Json::Value()},
        {"Sales", "Sales"},
        {"", ""},
        {"\"quoted\"", "quoted"},
        {"{\"a\":1}", object},
        {"{\"a\":1}x", "{\"a\":1}x"},
        {"[1,\"x\"]", array},
        {"two words", "two words"},
        {nested.c_str(), nested}, // deeper than the JSON reader goes: text
    };
    for (const Case& c : cases)
    {
        std::string output;
        const std::string quoted = std::string("'value=") + c.argument + "'";
        ASSERT_EQ(0, RunProgram(std::string(TORVOCTL_PROGRAM) + " --print addJob " + quoted, output))
            << quoted;
        Json::Value request;
        std::istringstream text(output);
        ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), text, &request, nullptr)) << output;
        EXPECT_EQ("addJob", request["cmd"].asString());
        EXPECT_EQ(c.expected, request["value"]) << quoted << " gave " << output;
    }
}
#endif

} // namespace
