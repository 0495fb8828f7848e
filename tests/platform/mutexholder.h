#pragma once

// A child process that holds a named mutex for a test: it takes the mutex,
// reports that it holds it, and keeps it until the test tells it to release
// it or to die while holding it.

#include "platform/namedmutex.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

namespace kvntest
{

class MutexHolderProcess
{
public:
    explicit MutexHolderProcess(const wxString& name)
    {
        int up[2];
        int down[2];
        if (::pipe(up) != 0 || ::pipe(down) != 0)
            return;
        m_pid = ::fork();
        if (m_pid == 0)
        {
            ::close(up[0]);
            ::close(down[1]);
            named_mutex mutex(name);
            const char held = mutex.lock() ? 'L' : 'A';
            if (::write(up[1], &held, 1) != 1)
                ::_exit(2);
            char command = 0;
            if (::read(down[0], &command, 1) != 1 || command == 'd')
                ::_exit(3); // dies holding the mutex
            mutex.unlock();
            ::_exit(0);
        }
        ::close(up[1]);
        ::close(down[0]);
        m_toChild = down[1];
        char held = 0;
        m_holding = m_pid > 0 && ::read(up[0], &held, 1) == 1;
        ::close(up[0]);
    }

    ~MutexHolderProcess()
    {
        if (m_toChild >= 0)
            ::close(m_toChild); // a child still waiting dies holding the mutex
        if (m_pid > 0)
            ::waitpid(m_pid, nullptr, 0);
    }

    MutexHolderProcess(const MutexHolderProcess&) = delete;
    MutexHolderProcess& operator=(const MutexHolderProcess&) = delete;

    // True once the child holds the mutex.
    bool Holding() const { return m_holding; }
    // The child's process id.
    pid_t Pid() const { return m_pid; }

    // The child releases the mutex and ends; returns its exit status.
    int Release() { return Finish('r'); }
    // The child ends without releasing; returns its exit status.
    int Die() { return Finish('d'); }

private:
    int Finish(char command)
    {
        if (m_toChild < 0 || m_pid <= 0)
            return -1;
        const bool sent = ::write(m_toChild, &command, 1) == 1;
        ::close(m_toChild);
        m_toChild = -1;
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        m_pid = -1;
        return sent && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    pid_t m_pid = -1;
    int m_toChild = -1;
    bool m_holding = false;
};

} // namespace kvntest
