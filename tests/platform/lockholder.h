#pragma once

// A child process that holds a file's update lock for a test, as another
// program saving that file does, until the test tells it to let go.

#include "platform/atomicfile.h"

#include <csignal>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace kvntest
{

// A child process that holds path's lock until told to let go.
class LockHolderProcess
{
public:
    explicit LockHolderProcess(const std::string& path)
    {
        int up[2];
        if (::pipe(up) != 0 || ::pipe(m_down) != 0)
            return;
        m_pid = ::fork();
        if (m_pid == 0)
        {
            ::close(up[0]);
            ::close(m_down[1]);
            kvnplatform::FileUpdateLock lock(path);
            const char held = lock.Held() ? 'L' : 'N';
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
    ~LockHolderProcess() { Release(); }
    bool Holding() const { return m_holding; }
    pid_t Pid() const { return m_pid; }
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

} // namespace kvntest
