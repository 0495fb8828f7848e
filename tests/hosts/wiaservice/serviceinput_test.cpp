// What the imaging service takes from its clients is checked and bounded:
// requests and transfer answers of the wrong shape are answered with an
// error while the service goes on serving; connections, request lines, idle
// connections and an application's answers during a transfer have limits;
// and the program's command line is checked before anything is done.

#include "wiaservicefixture.h"

#include "hosts/wiaservice/wiaprotocol.h"

#include "platform/processlist.h"

#include <functional>
#include <future>
#include <sys/stat.h>
#include <sys/time.h>

namespace
{

using wiatest::ServiceProcess;
using wiatest::WaitFor;

const char* const kAcquire = R"({"op":"acquire","device":"FAKE","item":"FAKE\\Root\\Child"})";

// A raw connection whose reads and writes give up after 20 s, so that a
// service that hangs fails the test instead of hanging it.
class Connection
{
public:
    explicit Connection(const ServiceProcess& service) : m_fd(service.RawConnect())
    {
        const timeval limit{20, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ::setsockopt(m_fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    }
    ~Connection() { Close(); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    bool IsOpen() const { return m_fd >= 0; }
    void Close()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }
    // A send the service cut short still lets its answer be read.
    void Send(const std::string& line) { wiaprotocol::SendLine(m_fd, line); }
    bool ReadLine(std::string& line) { return wiaprotocol::ReadLine(m_fd, m_buffer, line); }
    Json::Value ReadAnswer()
    {
        std::string line;
        Json::Value answer;
        if (!ReadLine(line) || !wiaprotocol::FromLine(line, answer))
        {
            answer = Json::Value(Json::objectValue);
            answer["error"] = "no answer";
        }
        return answer;
    }
    Json::Value Ask(const std::string& line)
    {
        Send(line);
        return ReadAnswer();
    }
    // The service ended the connection: nothing more comes.
    bool Ended()
    {
        std::string line;
        errno = 0;
        return !ReadLine(line) && errno != EAGAIN && errno != EWOULDBLOCK;
    }
    // Asks the fake device for its file; true once the file's stream event
    // came.
    bool StartAcquisition()
    {
        Send(kAcquire);
        std::string line;
        return ReadLine(line) && line.find("\"event\":\"stream\"") != std::string::npos;
    }
    // The line after a data frame of the fake driver's 4 bytes; empty when
    // no such frame comes.
    std::string LineAfterData()
    {
        std::string line;
        if (!ReadLine(line) || line != "D 1 4" || !SkipBytes(4) || !ReadLine(line))
            return std::string();
        return line;
    }
    // A data frame's bytes, after its line.
    bool SkipBytes(std::size_t count)
    {
        char chunk[256];
        while (m_buffer.size() < count)
        {
            const ssize_t n = ::recv(m_fd, chunk, sizeof chunk, 0);
            if (n <= 0)
                return false;
            m_buffer.append(chunk, static_cast<std::size_t>(n));
        }
        m_buffer.erase(0, count);
        return true;
    }
    int Fd() const { return m_fd; }

private:
    int m_fd;
    std::string m_buffer;
};

bool Has(const Json::Value& answer, const std::string& text)
{
    return answer.isObject() && answer["error"].isString() &&
           answer["error"].asString().find(text) != std::string::npos;
}

class ServiceInput : public testing::Test
{
protected:
    void StartService(const std::vector<std::string>& options = {})
    {
        ServiceProcess::RegisterFakeDriver();
        ASSERT_TRUE(m_service.Start(options)) << kvntest::ReadFile(m_service.Folder() + "/stderr");
    }

    // The service still answers, on a connection of its own.
    void ExpectServing()
    {
        ASSERT_TRUE(m_service.Running()) << kvntest::ReadFile(m_service.Folder() + "/stderr");
        Connection fresh(m_service);
        EXPECT_TRUE(fresh.Ask(R"({"op":"status"})")["ok"].asBool());
    }

    ServiceProcess m_service;
};

TEST_F(ServiceInput, RequestsOfTheWrongShapeAreAnsweredAndTheServiceGoesOn)
{
    StartService();
    // A client with the device in use, whose work must survive all this.
    Connection other(m_service);
    ASSERT_TRUE(other.Ask(R"({"op":"items","device":"FAKE"})")["ok"].asBool());

    const std::string number = "a whole number from ";
    const struct
    {
        const char* name;
        std::string line;
        std::string error;
        bool closes;
    } cases[] = {
        {"op an object", R"({"op":{}})", "\"op\" must be a text", false},
        {"op a list", R"({"op":["status"]})", "\"op\" must be a text", false},
        {"device an object", R"({"op":"items","device":{}})", "\"device\" must be a text", false},
        {"item a number", R"({"op":"items","device":"FAKE","item":5})", "\"item\" must be a text", false},
        {"delay a text", R"({"op":"ping","delayMs":"abc"})", "\"delayMs\" must be " + number + "0 to 600000",
         false},
        {"delay too large", R"({"op":"ping","delayMs":1e30})", "\"delayMs\" must be " + number, false},
        {"delay negative", R"({"op":"ping","delayMs":-1})", "\"delayMs\" must be " + number, false},
        {"delay with a fraction", R"({"op":"ping","delayMs":2.5})", "\"delayMs\" must be " + number, false},
        {"negative property id", R"({"op":"read","device":"FAKE","item":"FAKE\\Root","ids":[-1]})",
         "\"ids\" must list property ids", false},
        {"ids an object", R"({"op":"read","device":"FAKE","item":"FAKE\\Root","ids":{"a":1}})",
         "\"ids\" must be a list", false},
        {"values of numbers", R"({"op":"write","device":"FAKE","item":"FAKE\\Root\\Child","values":[1,2]})",
         "\"values\" must list objects", false},
        {"value id a text",
         R"({"op":"write","device":"FAKE","item":"FAKE\\Root\\Child","values":[{"id":"x","type":"VT_I4","value":1}]})",
         "\"values\" must list objects", false},
        {"value type a number",
         R"({"op":"write","device":"FAKE","item":"FAKE\\Root\\Child","values":[{"id":50000,"type":3,"value":1}]})",
         "\"values\" must list objects", false},
        {"values empty", R"({"op":"write","device":"FAKE","item":"FAKE\\Root\\Child","values":[]})",
         "no values to write", false},
        {"flags a text", R"({"op":"capabilities","device":"FAKE","flags":"x"})",
         "\"flags\" must be " + number, false},
        {"command a number", R"({"op":"command","device":"FAKE","item":"FAKE\\Root","command":7})",
         "\"command\" must be a text", false},
        {"unknown operation", R"({"op":"fly"})", "unknown operation: fly", false},
        {"not JSON", "hello", "the request cannot be read", false},
        {"a list, not an object", "[1,2]", "the request cannot be read", false},
        {"nested 30,000 deep", "{\"op\":" + std::string(30000, '[') + std::string(30000, ']') + "}",
         "the request cannot be read", false},
        // Longer than a request may be: answered, then the connection ends.
        {"nested 100,000 deep", "{\"op\":" + std::string(100000, '[') + std::string(100000, ']') + "}",
         "the request is longer than 65536 bytes", true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        Connection connection(m_service);
        ASSERT_TRUE(connection.IsOpen());
        const Json::Value answer = connection.Ask(c.line);
        EXPECT_EQ(answer["ok"], false) << answer.toStyledString();
        EXPECT_TRUE(Has(answer, c.error)) << answer.toStyledString();
        EXPECT_EQ(answer["hr"], "0x80070057");
        if (c.closes)
            EXPECT_TRUE(connection.Ended());
        else
            EXPECT_TRUE(connection.Ask(R"({"op":"status"})")["ok"].asBool()) << "the connection goes on";
    }
    ExpectServing();
    EXPECT_TRUE(other.Ask(R"({"op":"items","device":"FAKE"})")["ok"].asBool());
}

TEST_F(ServiceInput, TransferAnswersOfTheWrongShapeEndTheAcquisitionWithAnError)
{
    StartService();
    const struct
    {
        const char* name;
        bool atStatus; // answered to the file's first status message, not to its stream event
        const char* sent;
        const char* error;
    } cases[] = {
        {"answer an object", false, R"({"answer":{}})", "\"answer\" must be a text"},
        {"descriptor a text", false, R"({"answer":"ok","descriptor":"yes"})",
         "\"descriptor\" must be true or false"},
        {"unasked a text", false, R"({"answer":"ok","unasked":"x"})", "\"unasked\" must be true or false"},
        {"answer unknown", false, R"({"answer":"maybe"})", "\"answer\" must be one of \"ok\", \"skip\""},
        {"unasked, not a cancel", false, R"({"answer":"ok","unasked":true})", "sent an answer unasked"},
        {"not JSON", false, "fine", "not a JSON object"},
        {"a list", false, "[\"ok\"]", "not a JSON object"},
        {"skip for a status", true, R"({"answer":"skip"})", "\"answer\" must be one of \"ok\", \"cancel\""},
        {"answer a number", true, R"({"answer":1})", "\"answer\" must be a text"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        Connection connection(m_service);
        ASSERT_TRUE(connection.StartAcquisition());
        if (c.atStatus)
        {
            connection.Send(R"({"answer":"ok"})");
            ASSERT_EQ(connection.LineAfterData(), "S 1 0 4 1");
        }
        const Json::Value answer = connection.Ask(c.sent);
        EXPECT_EQ(answer["ok"], false) << answer.toStyledString();
        EXPECT_TRUE(Has(answer, c.error)) << answer.toStyledString();
        EXPECT_TRUE(answer["hr"].isString());
        EXPECT_EQ(answer["files"], 1);
        EXPECT_TRUE(connection.Ask(R"({"op":"status"})")["ok"].asBool()) << "the connection goes on";
    }
    ExpectServing();
    // A well-behaved acquisition still goes through.
    Connection connection(m_service);
    ASSERT_TRUE(connection.StartAcquisition());
    connection.Send(R"({"answer":"ok"})");
    ASSERT_EQ(connection.LineAfterData(), "S 1 0 4 1");
    connection.Send(R"({"answer":"ok"})");
    // The middle message's progress leaves with the last data.
    ASSERT_EQ(connection.LineAfterData(), "S 1 50 4 0");
    ASSERT_EQ(connection.LineAfterData(), "S 1 100 4 1");
    connection.Send(R"({"answer":"ok"})");
    const Json::Value answer = connection.ReadAnswer();
    EXPECT_EQ(answer["ok"], true) << answer.toStyledString();
}

// An application that never answers a status message holds the device only
// for the answer time-out; another client's request then goes through.
TEST_F(ServiceInput, AnApplicationThatDoesNotAnswerLetsTheDeviceGo)
{
    StartService();
    Connection silent(m_service);
    ASSERT_TRUE(silent.StartAcquisition());
    silent.Send(R"({"answer":"ok"})");
    ASSERT_EQ(silent.LineAfterData(), "S 1 0 4 1"); // and no answer comes

    Connection other(m_service);
    std::future<Json::Value> items =
        std::async(std::launch::async, [&] { return other.Ask(R"({"op":"items","device":"FAKE"})"); });
    const bool served = items.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    if (!served)
        silent.Close(); // lets the service go on, so that the test ends
    ASSERT_TRUE(served) << "the other client waited on the silent one";
    EXPECT_TRUE(items.get()["ok"].asBool());

    const Json::Value answer = silent.ReadAnswer();
    EXPECT_EQ(answer["ok"], false);
    EXPECT_TRUE(Has(answer, "the application did not answer within 5000 ms")) << answer.toStyledString();
    EXPECT_TRUE(silent.Ended()) << "a late answer would be taken for a request";
    ExpectServing();
}

TEST_F(ServiceInput, ConnectionsOverTheLimitAreRefusedWithoutAThreadEach)
{
    StartService({"--max-connections", "3"});
    std::vector<std::unique_ptr<Connection>> served;
    for (int i = 0; i < 3; ++i)
    {
        served.push_back(std::make_unique<Connection>(m_service));
        ASSERT_TRUE(served.back()->Ask(R"({"op":"status"})")["ok"].asBool());
    }
    const int threads = m_service.Threads();
    ASSERT_GT(threads, 0);
    for (int i = 0; i < 20; ++i)
    {
        SCOPED_TRACE(i);
        Connection refused(m_service);
        const Json::Value answer = refused.ReadAnswer();
        EXPECT_EQ(answer["ok"], false);
        EXPECT_TRUE(Has(answer, "serves 3 connections already")) << answer.toStyledString();
        EXPECT_EQ(answer["hr"], "0x80210006");
        EXPECT_TRUE(refused.Ended());
    }
    EXPECT_LE(m_service.Threads(), threads);
    // The client library passes the refusal on, and the application shows
    // it as the service's reason, not as some other cause of its code.
    WiaClient client;
    ASSERT_TRUE(m_service.Connect(client));
    EXPECT_TRUE(Has(client.Call("status"), "serves 3 connections already"));
    const std::string scans = kvntest::MakeTempDir("refused-scans");
    for (const std::vector<std::string>& command :
         {std::vector<std::string>{"devices"},
          std::vector<std::string>{"acquire", "FAKE", "FAKE\\Root", scans}})
    {
        SCOPED_TRACE(command.front());
        std::string output;
        EXPECT_EQ(1, m_service.App(command, output));
        EXPECT_NE(std::string::npos, output.find("serves 3 connections already; try again later")) << output;
        EXPECT_EQ(std::string::npos, output.find("another acquisition")) << output;
    }
    // A connection that ends makes room for the next.
    served.front()->Close();
    EXPECT_TRUE(WaitFor(
        [&]
        {
            Connection next(m_service);
            return next.Ask(R"({"op":"status"})")["ok"].asBool();
        }));
    EXPECT_TRUE(served.back()->Ask(R"({"op":"status"})")["ok"].asBool());
}

TEST_F(ServiceInput, ALineOverTheLimitEndsItsConnectionAndIdleConnectionsAreClosed)
{
    StartService({"--idle-timeout", "1"});
    {
        // Far more than a request may hold, never ended: the service stops
        // reading at the limit, answers and closes.
        Connection flooding(m_service);
        const std::string chunk(1 << 20, 'x');
        for (int i = 0; i < 8; ++i)
        {
            if (::send(flooding.Fd(), chunk.data(), chunk.size(), MSG_NOSIGNAL) <= 0)
                break;
        }
        const Json::Value answer = flooding.ReadAnswer();
        EXPECT_TRUE(Has(answer, "the request is longer than 65536 bytes")) << answer.toStyledString();
        EXPECT_TRUE(flooding.Ended());
    }
    Connection idle(m_service);
    ASSERT_TRUE(idle.Ask(R"({"op":"items","device":"FAKE"})")["ok"].asBool());
    EXPECT_TRUE(idle.Ended());
    EXPECT_TRUE(
        WaitFor([&] { return m_service.TraceHas("A connection sent no request for 1 s and was closed"); }));
    ExpectServing();
}

TEST_F(ServiceInput, SigtermEndsTheServiceWhileAPingWaits)
{
    StartService();
    Connection waiting(m_service);
    waiting.Send(R"({"op":"ping","delayMs":600000})");
    ASSERT_TRUE(WaitFor([&] { return m_service.TraceHas("Ping, answering in 600000 ms"); }));
    EXPECT_TRUE(m_service.Stop()) << "the wait ends with the service";
    EXPECT_EQ(m_service.ExitStatus(), 0);
}

// Starts the service program with args in a configuration directory of its
// own, root; its output and error output go to out and err beside root.
pid_t StartProgram(const std::vector<std::string>& args, const std::string& root)
{
    const pid_t pid = ::fork();
    if (pid == 0)
    {
        ::setenv("SYSTEMDRIVE", root.c_str(), 1);
        ::setenv("KVN_REGISTRY_FILE", (root + "/registry").c_str(), 1);
        const int outFd = ::open((root + "/../out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int errFd = ::open((root + "/../err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(outFd, 1);
        ::dup2(errFd, 2);
        std::vector<const char*> argv = {KVN_WIA_SERVICE};
        for (const std::string& arg : args)
            argv.push_back(arg.c_str());
        argv.push_back(nullptr);
        ::execv(KVN_WIA_SERVICE, const_cast<char* const*>(argv.data()));
        ::_exit(127);
    }
    return pid;
}

// Ends a service program started as above that still runs (status -1)
// with SIGTERM, and gives its wait status; one that does not end on it
// fails the test and is killed.
void StopProgram(pid_t pid, int& status)
{
    if (status != -1)
        return;
    ::kill(pid, SIGTERM);
    if (!WaitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }))
    {
        ADD_FAILURE() << "the service did not end on SIGTERM";
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
}

// Runs the service program as above; its exit code, output and error output.
int RunProgram(const std::vector<std::string>& args, const std::string& root, std::string& out,
               std::string& err)
{
    const pid_t pid = StartProgram(args, root);
    int status = 0;
    if (!WaitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }))
    {
        ::kill(pid, SIGKILL); // still running: a program that should have ended
        ::waitpid(pid, &status, 0);
        status = -1;
    }
    out = kvntest::ReadFile(root + "/../out");
    err = kvntest::ReadFile(root + "/../err");
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ServiceCommandLine, HelpGoesToOutputAndABadCommandLineIsNamed)
{
    for (const char* help : {"--help", "-h"})
    {
        SCOPED_TRACE(help);
        const std::string root = kvntest::MakeTempDir("help") + "/root";
        ::mkdir(root.c_str(), 0700);
        std::string out;
        std::string err;
        EXPECT_EQ(RunProgram({"--socket", root + "/never.sock", help}, root, out, err), 0);
        EXPECT_EQ(out.rfind("usage: kvnwiaservice", 0), 0u) << out;
        for (const char* option :
             {"--socket", "--log", "--ready-file", "--max-connections", "--idle-timeout"})
            EXPECT_NE(out.find(option), std::string::npos) << option;
        EXPECT_EQ(err, "");
        // Nothing made: no configuration directory, trace or socket.
        EXPECT_FALSE(kvntest::FileExists(root + "/registry"));
        EXPECT_FALSE(kvntest::FileExists(root + "/ProgramData"));
        EXPECT_FALSE(kvntest::FileExists(root + "/never.sock"));
    }
    const struct
    {
        std::vector<std::string> args;
        const char* said;
    } bad[] = {
        {{"--bogus"}, "unknown argument --bogus"},
        {{"serve"}, "unknown argument serve"},
        {{"--socket"}, "--socket needs a value"},
        {{"--max-connections", "0"}, "--max-connections must be a whole number from 1 to 1024, not 0"},
        {{"--max-connections", "4x"}, "--max-connections must be a whole number from 1 to 1024, not 4x"},
        {{"--idle-timeout", "-1"},
         "--idle-timeout must be a whole number of seconds from 1 to 86400, not -1"},
    };
    for (const auto& c : bad)
    {
        SCOPED_TRACE(c.said);
        const std::string root = kvntest::MakeTempDir("badargs") + "/root";
        ::mkdir(root.c_str(), 0700);
        std::string out;
        std::string err;
        EXPECT_EQ(RunProgram(c.args, root, out, err), 2);
        EXPECT_EQ(out, "");
        EXPECT_EQ(err.rfind(std::string("kvnwiaservice: ") + c.said + "\n", 0), 0u) << err;
        EXPECT_FALSE(kvntest::FileExists(root + "/ProgramData"));
    }
}

// A configuration directory that does not exist yet, nor the folders above
// it (a new SYSTEMDRIVE, a user who only registered a device), is made,
// owner-only, and the service listens in it.
TEST(ServiceCommandLine, AMissingConfigurationDirectoryIsMade)
{
    const std::string scratch = kvntest::MakeTempDir("newdrive");
    const std::string root = scratch + "/drive";
    const std::string config = root + "/ProgramData/Kavenna";
    const pid_t pid = StartProgram({"--ready-file", scratch + "/ready"}, root);
    int status = -1;
    const auto ended = [&] { return ::waitpid(pid, &status, WNOHANG) == pid; };
    const bool ready = WaitFor([&] { return kvntest::FileExists(scratch + "/ready") || ended(); });
    EXPECT_TRUE(ready && status == -1) << kvntest::ReadFile(scratch + "/err");
    struct stat info;
    ASSERT_EQ(::stat(config.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    ASSERT_EQ(::lstat((config + "/wiaservice.sock").c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_TRUE(kvntest::FileExists(config + "/Logs/wiaservice.log"));

    StopProgram(pid, status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << kvntest::ReadFile(scratch + "/err");
}

// Root's service on a configuration directory another user decides (a
// folder of theirs, with a link of theirs at its Logs; or a link of theirs
// in its place, to a folder of root's) does not run: nothing of root's is
// made there, and nothing is written, replaced or removed through the links
// in root's folder.
TEST(ServiceCommandLine, RootDoesNotRunOnAConfigurationDirectoryAnotherUserDecides)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root, to give folders to another user";
    for (const bool linkedConfig : {false, true})
    {
        SCOPED_TRACE(linkedConfig ? "the configuration directory is a link of the user's"
                                  : "the user's Logs is a link");
        const std::string scratch = kvntest::MakeTempDir("foreignconfig");
        const std::string drive = scratch + "/drive";
        const std::string config = drive + "/ProgramData/Kavenna";
        const std::string roots = kvntest::MakeTempDir("rootsfolder");
        kvntest::WriteFile(roots + "/wiaservice.sock", "root's file\n");
        kvntest::WriteFile(roots + "/wiaservice.sock.lock", "root's lock\n");
        kvntest::WriteFile(roots + "/wiaservice.log", "root's trace\n");
        for (const std::string& folder : {drive, drive + "/ProgramData"})
            ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
        ASSERT_EQ(::chown(drive.c_str(), 65534, 65534), 0);
        ASSERT_EQ(::chown((drive + "/ProgramData").c_str(), 65534, 65534), 0);
        const std::string link = linkedConfig ? config : config + "/Logs";
        if (!linkedConfig)
        {
            ASSERT_EQ(::mkdir(config.c_str(), 0755), 0);
            ASSERT_EQ(::chown(config.c_str(), 65534, 65534), 0);
        }
        ASSERT_EQ(::symlink(roots.c_str(), link.c_str()), 0);
        ASSERT_EQ(::lchown(link.c_str(), 65534, 65534), 0);
        const std::string rootsBefore = kvntest::RunCommand("ls -l --time-style=+ '" + roots + "'").out;

        const pid_t pid = StartProgram({"--ready-file", scratch + "/ready"}, drive);
        int status = -1;
        const bool ended = WaitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; });
        StopProgram(pid, status);
        EXPECT_TRUE(ended) << "the service runs there";
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
        const std::string err = kvntest::ReadFile(scratch + "/err");
        EXPECT_NE(err.find("is not a folder of this user's"), std::string::npos) << err;
        EXPECT_EQ(kvntest::RunCommand("ls -l --time-style=+ '" + roots + "'").out, rootsBefore)
            << "root's folder was changed";
        EXPECT_EQ(kvntest::RunCommand("find '" + drive + "' ! -user 65534").out, "")
            << "root made files in the user's folder";
    }
}

// The ready file is made where none is; a link in its place is not written
// through, so that the file it names keeps what it holds.
TEST(ServiceCommandLine, TheReadyFileIsNeverWrittenThroughALink)
{
    const std::string scratch = kvntest::MakeTempDir("readylink");
    const std::string root = scratch + "/drive";
    ::mkdir(root.c_str(), 0700);
    const std::string other = scratch + "/other";
    kvntest::WriteFile(other, "someone else's\n");
    ASSERT_EQ(::symlink(other.c_str(), (scratch + "/ready").c_str()), 0);
    const std::string socket = scratch + "/wia.sock";
    const pid_t pid = StartProgram({"--socket", socket, "--ready-file", scratch + "/ready"}, root);
    // Serving: an answer comes only after the ready file's turn.
    int status = -1;
    EXPECT_TRUE(WaitFor(
        [&]
        {
            WiaClient client;
            std::string error;
            return (client.Connect(socket, error) && client.Call("status")["ok"].asBool()) ||
                   ::waitpid(pid, &status, WNOHANG) == pid;
        }));
    EXPECT_EQ(status, -1) << kvntest::ReadFile(scratch + "/err");
    StopProgram(pid, status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << kvntest::ReadFile(scratch + "/err");
    EXPECT_EQ(kvntest::ReadFile(other), "someone else's\n");
}

// A service that cannot take its place says why and ends with status 1,
// leaving no socket behind: its folder could not be made, its socket path is
// too long for a socket, or another service holds the socket's lock (taken
// before the socket is made, so that of two started at once one listens).
TEST(ServiceCommandLine, AServiceThatCannotListenSaysWhy)
{
    struct Case
    {
        const char* label;
        std::function<void(const std::string& root, std::vector<std::string>& args, std::string& says)>
            prepare;
    };
    kvnplatform::RunLock held;
    const Case cases[] = {
        {"a file where the configuration's folder goes",
         [](const std::string& root, std::vector<std::string>&, std::string& says)
         {
             kvntest::WriteFile(root + "/ProgramData", "");
             says = "cannot make the folder " + root + "/ProgramData/Kavenna for the socket: " + root +
                    "/ProgramData is not a folder";
         }},
        {"a socket path too long",
         [](const std::string& root, std::vector<std::string>& args, std::string& says)
         {
             const std::string path = root + "/" + std::string(120, 's') + ".sock";
             args = {"--socket", path};
             says = "socket path too long (at most 107 bytes): " + path;
         }},
        {"a socket's folder that is not there",
         [](const std::string& root, std::vector<std::string>& args, std::string& says)
         {
             args = {"--socket", root + "/gone/wia.sock"};
             says = "the folder " + root + "/gone of the socket " + root + "/gone/wia.sock is not there";
         }},
        {"another service's lock",
         [&held](const std::string& root, std::vector<std::string>& args, std::string& says)
         {
             ASSERT_TRUE(held.Acquire(wxString::FromUTF8(root + "/wia.sock.lock")));
             args = {"--socket", root + "/wia.sock"};
             says = "another imaging service is running at " + root + "/wia.sock";
         }},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.label);
        const std::string root = kvntest::MakeTempDir("nolisten") + "/root";
        ::mkdir(root.c_str(), 0700);
        std::vector<std::string> args;
        std::string says;
        c.prepare(root, args, says);
        std::string out;
        std::string err;
        EXPECT_EQ(RunProgram(args, root, out, err), 1) << err;
        EXPECT_NE(err.find("kvnwiaservice: " + says + "\n"), std::string::npos) << err;
        EXPECT_FALSE(kvntest::FileExists(root + "/wia.sock"));
        EXPECT_FALSE(kvntest::FileExists(root + "/ProgramData/Kavenna/wiaservice.sock"));
    }

    // A drive in which this user may not make the configuration's folder.
    const std::string scratch = kvntest::MakeTempDir("readonlydrive");
    const std::string root = scratch + "/root";
    ::mkdir(root.c_str(), 0755);
    for (const char* name : {"/out", "/err"})
    {
        kvntest::WriteFile(scratch + name, "");
        ::chmod((scratch + name).c_str(), 0666);
    }
    const int status = kvntest::RunWithoutTheRightToWrite(root,
                                                          [&]
                                                          {
                                                              std::string out;
                                                              std::string err;
                                                              return RunProgram({}, root, out, err);
                                                          });
    const std::string err = kvntest::ReadFile(scratch + "/err");
    EXPECT_EQ(status, 1) << err;
    EXPECT_NE(err.find("kvnwiaservice: cannot make the folder " + root +
                       "/ProgramData/Kavenna for the socket: " + root + ": "),
              std::string::npos)
        << err;
    EXPECT_FALSE(kvntest::FileExists(root + "/ProgramData"));
}

// The trace is written only to a regular file of the service's own: a FIFO,
// a link or a second name of another file in its place is neither written
// nor waited on, and the service still starts and ends on SIGTERM.
TEST(ServiceCommandLine, ATraceThatIsNoFileOfItsOwnIsLeftAlone)
{
    struct Case
    {
        const char* label;
        std::function<void(const std::string& log, const std::string& other)> place;
    };
    const Case cases[] = {
        {"a FIFO",
         [](const std::string& log, const std::string&) { ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0); }},
        {"a symbolic link", [](const std::string& log, const std::string& other)
         { ASSERT_EQ(::symlink(other.c_str(), log.c_str()), 0); }},
        {"a hard link", [](const std::string& log, const std::string& other)
         { ASSERT_EQ(::link(other.c_str(), log.c_str()), 0); }},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.label);
        const std::string scratch = kvntest::MakeTempDir("tracefifo");
        const std::string root = scratch + "/drive";
        const std::string logs = root + "/ProgramData/Kavenna/Logs";
        for (const std::string& folder : {root, root + "/ProgramData", root + "/ProgramData/Kavenna", logs})
            ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0) << folder;
        const std::string other = scratch + "/other";
        kvntest::WriteFile(other, "someone else's\n");
        c.place(logs + "/wiaservice.log", other);

        const pid_t pid = StartProgram({"--ready-file", scratch + "/ready"}, root);
        int status = -1;
        const auto ended = [&] { return ::waitpid(pid, &status, WNOHANG) == pid; };
        EXPECT_TRUE(WaitFor([&] { return kvntest::FileExists(scratch + "/ready") || ended(); }));
        EXPECT_EQ(status, -1) << kvntest::ReadFile(scratch + "/err");
        StopProgram(pid, status);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << kvntest::ReadFile(scratch + "/err");
        EXPECT_NE(
            kvntest::ReadFile(scratch + "/err").find("cannot write the trace to " + logs + "/wiaservice.log"),
            std::string::npos);
        EXPECT_EQ(kvntest::ReadFile(other), "someone else's\n");
    }
}

} // namespace
