// Runs the imaging service as a process for a test, with the driver
// registered in a registry file of the test's own, and runs the imaging
// application against it.

#pragma once

#include "hosts/wiaservice/wiaclient.h"
#include "hosts/wiaservice/wiadeviceregistry.h"
#include "tests/support/testenv.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace wiatest
{

// Waits for condition until the deadline.
template <class Condition>
bool WaitFor(Condition condition, int timeoutMs = 20000)
{
    return kvntest::PollUntil(condition, timeoutMs);
}

// Owns at most one child process at a time. A positive m_pid means a child that has not been
// reaped yet, -1 means none; Running, Stop and Kill all rely on this.
class ServiceProcess
{
public:
    ServiceProcess()
    {
        // The environment variable set below acts on the whole test process: registrations made
        // here use it, and the service and the application inherit it when they are forked. An
        // object of this class must therefore exist before Register is called.
        m_folder = kvntest::MakeTempDir("wiaservice");
        m_socket = m_folder + "/wia.sock";
        m_log = m_folder + "/trace.log";
        ::setenv("KVN_REGISTRY_FILE", (m_folder + "/registry").c_str(), 1);
    }
    ~ServiceProcess() { Kill(); }

    static void RegisterDriver()
    {
        Register("KVN0000", "Kavenna Scanner", KVN_WIA_DRIVER, "{7C2D94A1-3E6F-4B50-8A1D-5F09C6E2B7D4}",
                 "kvn://current-server");
    }

#ifdef KVN_WIA_FAKE_DRIVER
    // The tests' own small driver as the device "FAKE" (fakedriver.cpp).
    static void RegisterFakeDriver()
    {
        Register("FAKE", "Fake Scanner", KVN_WIA_FAKE_DRIVER, "{4B56FA4E-0001-0002-0102-030405060708}",
                 "fake");
    }
#endif

    static void Register(const char* id, const char* name, const char* library, const char* clsid,
                         const char* port)
    {
        // The braces zero the fields that are not assigned below.
        WiaDeviceRegistration device{};
        device.deviceId = id;
        device.friendlyName = name;
        device.driverLibrary = library;
        GuidFromString(clsid, device.driverClsid);
        device.uiExtensionClsid = GUID_NULL;
        device.portName = port;
        ASSERT_TRUE(wiaregistry::WriteDevice(device));
    }

    // extra: more of the service's options.
    bool Start(const std::vector<std::string>& extra = {})
    {
        // A ready file left by an earlier start would end the wait below before the new service is
        // up.
        const std::string ready = m_folder + "/ready";
        ::unlink(ready.c_str());
        std::vector<std::string> args = {KVN_WIA_SERVICE, "--socket",     m_socket, "--log",
                                         m_log,           "--ready-file", ready};
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<char*> argv;
        // The pointers are taken only once args is complete, since a later insertion could move
        // the strings and leave argv pointing at freed memory.
        for (std::string& arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        m_pid = ::fork();
        if (m_pid == 0)
        {
            // Appending keeps the output of an earlier start in the same folder. SetUp reads this
            // file when a start fails.
            const int out = ::open((m_folder + "/stderr").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            ::dup2(out, 1);
            ::dup2(out, 2);
            ::execv(KVN_WIA_SERVICE, argv.data());
            ::_exit(127);
        }
        // The wait ends on the ready file or on the child's death, whichever comes first, and the
        // last Running tells the two apart. A service that exits at once, or a failed execv with
        // code 127, gives false without using up the 20 seconds.
        return m_pid > 0 && WaitFor([&] { return kvntest::FileExists(ready) || !Running(); }) && Running();
    }

    // Does more than ask: the call that finds the child ended also reaps it, stores its wait
    // status and clears m_pid. waitpid with WNOHANG returns 0 while the child lives, so this does
    // not block.
    bool Running()
    {
        if (m_pid <= 0)
            return false;
        int status = 0;
        if (::waitpid(m_pid, &status, WNOHANG) == m_pid)
        {
            m_exitStatus = status;
            m_pid = -1;
            return false;
        }
        return true;
    }

    // SIGTERM and wait for the exit; false when it did not end in time.
    bool Stop()
    {
        if (m_pid <= 0)
            return true;
        ::kill(m_pid, SIGTERM);
        // Polling Running also collects the exit status. After a timeout m_pid is still set, so
        // Kill can finish the job.
        return WaitFor([&] { return !Running(); });
    }

    void Kill()
    {
        if (m_pid <= 0)
            return;
        ::kill(m_pid, SIGKILL);
        // Waits without a limit, as SIGKILL cannot be caught, and leaves no zombie behind. This
        // status is not stored, so ExitStatus keeps its earlier value.
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        m_pid = -1;
    }

    // The application program's output and exit code.
    int App(const std::vector<std::string>& args, std::string& output)
    {
        // One file serves all calls and is truncated by each, so output holds the latest run only.
        // It takes in stdout and stderr together, which is why tests find error texts there.
        const std::string outPath = m_folder + "/app.out";
        const pid_t pid = ::fork();
        if (pid == 0)
        {
            const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(out, 1);
            ::dup2(out, 2);
            std::vector<const char*> argv = {KVN_WIA_APP, "--socket", m_socket.c_str()};
            for (const std::string& arg : args)
                argv.push_back(arg.c_str());
            argv.push_back(nullptr);
            ::execv(KVN_WIA_APP, const_cast<char* const*>(argv.data()));
            ::_exit(127);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        output = kvntest::ReadFile(outPath);
        // -1 stands for an end by signal; 127 means the program could not be executed.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    bool Connect(WiaClient& client)
    {
        std::string error;
        const bool ok = client.Connect(m_socket, error);
        // Records the reason on failure, while the returned value lets the caller stop its test
        // with ASSERT_TRUE.
        EXPECT_TRUE(ok) << error;
        return ok;
    }

    // A connection of its own to the service's socket, for lines the client
    // library would never send; -1 when it cannot connect.
    int RawConnect() const
    {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // snprintf keeps the path within sun_path and ends it with a zero byte.
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", m_socket.c_str());
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        {
            ::close(fd);
            return -1;
        }
        // The caller owns the descriptor and has to close it.
        return fd;
    }

    // A thread count of the service process.
    int Threads() const
    {
        const std::string status = kvntest::ReadFile("/proc/" + std::to_string(m_pid) + "/status");
        const std::size_t at = status.find("Threads:");
        // Skips the 8 characters of "Threads:"; atoi passes over the blank that follows, so
        // "Threads:\t5" gives 5. Without such a line the result is -1.
        return at == std::string::npos ? -1 : std::atoi(status.c_str() + at + 8);
    }

    std::string Trace() const
    {
        // Read afresh on each call, so polling TraceHas sees lines the service has written since.
        return kvntest::ReadFile(m_log);
    }
    bool TraceHas(const std::string& text) const
    {
        return Trace().find(text) != std::string::npos;
    }
    std::size_t TraceCount(const std::string& text) const
    {
        const std::string trace = Trace();
        std::size_t n = 0;
        // Moves on by one character, so overlapping matches count too: "aa" occurs twice in "aaa".
        for (std::size_t at = trace.find(text); at != std::string::npos; at = trace.find(text, at + 1))
            ++n;
        return n;
    }
    bool Maps(const std::string& library) const
    {
        // The kernel lists each mapped file by path, so a library shows up here once the process
        // has loaded it, even if that happened after the start.
        return kvntest::ReadFile("/proc/" + std::to_string(m_pid) + "/maps").find(library) !=
               std::string::npos;
    }

    pid_t Pid() const
    {
        return m_pid;
    }
    const std::string& Socket() const
    {
        return m_socket;
    }
    const std::string& Folder() const
    {
        return m_folder;
    }
    int ExitStatus() const
    {
        // The raw wait status, not the exit code: an exit with code 1 reads as 256 on Linux.
        // Running is what fills it in.
        return m_exitStatus;
    }

private:
    std::string m_folder;
    std::string m_socket;
    std::string m_log;
    pid_t m_pid = -1;
    int m_exitStatus = 0;
};

} // namespace wiatest
