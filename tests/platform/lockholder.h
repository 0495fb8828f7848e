#pragma once

// Processes for tests of waits on locks: one that holds a lock until the test
// lets it go, and one that waits with its standard error going to the test.

#include "platform/atomicfile.h"
#include "tests/support/testenv.h"

#include <csignal>
#include <cstddef>
#include <functional>
#include <string>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kvntest
{

// A child process that runs take (true: it holds the lock) and keeps what it
// took until the test releases it or the test's end ends it.
class LockHolderProcess
{
public:
    explicit LockHolderProcess(const std::function<bool()>& take)
    {
        int up[2];
        if (::pipe(up) != 0 || ::pipe(m_down) != 0)
            return;
        m_pid = ::fork();
        if (m_pid == 0)
        {
            ::close(up[0]);
            ::close(m_down[1]);
            const char held = take() ? 'L' : 'N';
            char command = 0;
            if (::write(up[1], &held, 1) != 1 || ::read(m_down[0], &command, 1) < 0)
                ::_exit(2);
            ::_exit(0);
        }
        ::close(up[1]);
        ::close(m_down[0]);
        char held = 0;
        m_holding = m_pid > 0 && ::read(up[0], &held, 1) == 1 && held == 'L';
        ::close(up[0]);
    }
    // Holds path's update lock, as another program saving that file does.
    explicit LockHolderProcess(const std::string& path)
        : LockHolderProcess(std::function<bool()>(
              // The lock lives as long as the child, which never returns.
              [path] { return (new kvnplatform::FileUpdateLock(path))->Held(); }))
    {
    }
    ~LockHolderProcess() { Release(); }
    LockHolderProcess(const LockHolderProcess&) = delete;
    LockHolderProcess& operator=(const LockHolderProcess&) = delete;

    bool Holding() const { return m_holding; }
    pid_t Pid() const { return m_pid; }
    // The child lets go and ends.
    void Release()
    {
        if (m_pid <= 0)
            return;
        // A byte, not the pipe's end: processes forked meanwhile share it.
        const char release = 'r';
        if (::write(m_down[1], &release, 1) != 1)
            ::kill(m_pid, SIGKILL);
        ::close(m_down[1]);
        ::waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }

private:
    pid_t m_pid = -1;
    int m_down[2] = {-1, -1};
    bool m_holding = false;
};

// A child process that runs body, its standard error going to the test; the
// child's exit code is body's answer.
class StandardErrorChild
{
public:
    explicit StandardErrorChild(const std::function<int()>& body)
    {
        int err[2];
        if (::pipe(err) != 0)
            return;
        m_pid = ::fork();
        if (m_pid == 0)
        {
            ::dup2(err[1], STDERR_FILENO);
            ::_exit(body());
        }
        ::close(err[1]);
        m_err = err[0];
        ::fcntl(m_err, F_SETFL, O_NONBLOCK);
    }
    ~StandardErrorChild()
    {
        if (m_pid > 0)
        {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        if (m_err >= 0)
            ::close(m_err);
    }
    StandardErrorChild(const StandardErrorChild&) = delete;
    StandardErrorChild& operator=(const StandardErrorChild&) = delete;

    // Whether its standard error holds text within timeoutMs.
    bool Says(const std::string& text, int timeoutMs)
    {
        return PollUntil(
            [&]
            {
                char buffer[256];
                ssize_t n;
                while ((n = ::read(m_err, buffer, sizeof buffer)) > 0)
                    m_said.append(buffer, static_cast<std::size_t>(n));
                return m_said.find(text) != std::string::npos;
            },
            timeoutMs);
    }
    pid_t Pid() const { return m_pid; }
    // What it wrote so far, as Says() read it.
    const std::string& Said() const { return m_said; }
    // Waits for its end: its exit code, -1 when it did not exit.
    int ExitCode()
    {
        int status = 0;
        if (m_pid <= 0 || ::waitpid(m_pid, &status, 0) != m_pid)
            return -1;
        m_pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t m_pid = -1;
    int m_err = -1;
    std::string m_said;
};

} // namespace kvntest
