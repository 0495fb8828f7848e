#pragma once

// Two processes that share one run lock, as an engine that forked would: a
// parent takes the lock, and its child, holding it through the open file it
// inherited, names itself in the lock's note. Both are killed at the end.

#include "platform/processlist.h"

#include <wx/string.h>

#include <csignal>
#include <string>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kvntest
{

class SharedRunLock
{
public:
    explicit SharedRunLock(const std::string& file)
    {
        int ready[2];
        if (::pipe(ready) != 0)
            return;
        m_parent = ::fork();
        if (m_parent == 0)
        {
            ::close(ready[0]);
            kvnplatform::RunLock mine;
            if (!mine.Acquire(wxString::FromUTF8(file)))
                ::_exit(1);
            const pid_t child = ::fork();
            if (child == 0)
            {
                unsigned long long startTime = 0;
                char state = 0;
                kvnplatform::ReadProcessStat(::getpid(), startTime, state);
                const std::string note = std::to_string(::getpid()) + " " + std::to_string(startTime) + "\n";
                const int fd = ::open(file.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
                const pid_t self = ::getpid();
                if (fd < 0 || ::write(fd, note.data(), note.size()) != static_cast<ssize_t>(note.size()) ||
                    ::write(ready[1], &self, sizeof self) != sizeof self)
                    ::_exit(1);
                ::close(fd);
                for (;;)
                    ::pause();
            }
            // Reaps the child when it ends, so that it is gone, not a zombie.
            if (child > 0)
                ::waitpid(child, nullptr, 0);
            for (;;)
                ::pause();
        }
        ::close(ready[1]);
        if (m_parent > 0 && ::read(ready[0], &m_child, sizeof m_child) != sizeof m_child)
            m_child = 0;
        ::close(ready[0]);
    }

    ~SharedRunLock()
    {
        if (m_child > 0)
            ::kill(m_child, SIGKILL);
        if (m_parent > 0)
        {
            ::kill(m_parent, SIGKILL);
            ::waitpid(m_parent, nullptr, 0);
        }
    }

    SharedRunLock(const SharedRunLock&) = delete;
    SharedRunLock& operator=(const SharedRunLock&) = delete;

    // True once both hold the lock and the note names the child.
    bool Holding() const { return m_parent > 0 && m_child > 0; }
    pid_t Parent() const { return m_parent; }
    pid_t Child() const { return m_child; }
    // True once the parent, the test's own child, has ended (reaps it).
    bool ParentEnded()
    {
        if (m_parent <= 0)
            return true;
        if (::waitpid(m_parent, nullptr, WNOHANG) != m_parent)
            return false;
        m_parent = 0;
        return true;
    }

private:
    pid_t m_parent = 0;
    pid_t m_child = 0;
};

} // namespace kvntest
