#pragma once

// The processes of the current user, found by executable name, and a polite
// way to end one of them.
//
// A found process is held by a process handle (a pidfd where the system has
// them), so that signals reach that process and never another one that took
// its number after it ended.

#include <wx/string.h>

#include <sys/types.h>

#include <vector>

namespace kvnplatform
{

class ProcessHandle
{
public:
    ProcessHandle() = default;
    ~ProcessHandle();
    ProcessHandle(ProcessHandle&& other) noexcept;
    ProcessHandle& operator=(ProcessHandle&& other) noexcept;
    ProcessHandle(const ProcessHandle&) = delete;
    ProcessHandle& operator=(const ProcessHandle&) = delete;

    // Opens a process of the current user by number; !IsOk() when there is
    // none or it belongs to another user.
    static ProcessHandle Open(pid_t pid);
    // Opens a process of any user by number: to be named, and signalled
    // where this user may (MaySignal).
    static ProcessHandle OpenOfAnyUser(pid_t pid);

    bool IsOk() const { return m_pid > 0; }
    pid_t GetPid() const { return m_pid; }
    // The user the process runs as.
    uid_t GetOwner() const { return m_owner; }

    // True while the process runs (a zombie has ended).
    bool IsRunning() const;
    bool Signal(int signal) const;
    // False when the system refuses this user the right to signal the
    // process (another user's, and this user is not root).
    bool MaySignal() const;
    // Waits up to timeoutMs for the process to end; true when it has.
    bool WaitForExit(int timeoutMs) const;

    // Asks the process to end (SIGTERM), waits up to graceMs, and only then
    // kills it. True when it has ended.
    bool Close(int graceMs) const;

private:
    static ProcessHandle Open(pid_t pid, bool ofAnyUser);

    pid_t m_pid = 0;
    int m_fd = -1;
    unsigned long long m_startTime = 0;
    uid_t m_owner = 0;
};

// A lock that marks a running process: taken on a file by the process and
// released by the system when the process ends, however it ends. Others
// ask whether it is taken, and by whom, without taking it.
class RunLock
{
public:
    RunLock() = default;
    ~RunLock() { Release(); }
    RunLock(const RunLock&) = delete;
    RunLock& operator=(const RunLock&) = delete;

    // Takes the lock on the file at path (created when missing) and writes
    // this process into it. False when someone else holds it, or the file
    // cannot be opened (a link, a folder that is not there).
    bool Acquire(const wxString& path);
    void Release();

    // Whether someone holds the lock on the file at path; a missing file is
    // held by nobody and is not created. The holder, opened, when the file
    // names a process that still is the one that wrote it, and that is seen
    // to hold the lock. Where this user may not look at the process's open
    // files, the named process is taken as it is when it is one of this
    // user's, and when it is another user's only if this user may not signal
    // it either (it is then only named): a note anyone who may write the
    // file could forge never gets another user's process signalled. When
    // the note names no holder, the holder is the process (lowest number
    // first) that this user sees holding the lock, if any: several share it
    // when one inherited the open file from another.
    static bool IsTaken(const wxString& path, ProcessHandle* holder = nullptr);

private:
    int m_fd = -1;
};

// The start time (clock ticks after boot) and state letter of a process;
// false when it cannot be read.
bool ReadProcessStat(pid_t pid, unsigned long long& startTime, char& state);

// The executable's base name of a process ("" when unreadable).
wxString ExecutableBaseName(pid_t pid);

// The processes of the current user whose executable's base name equals name
// ignoring case, lowest number first; the caller's own process is left out.
std::vector<pid_t> FindProcessesByName(const wxString& name);

// The first of them, opened; !IsOk() when none.
ProcessHandle FindProcessByName(const wxString& name);

} // namespace kvnplatform

namespace kvnplatform
{

// Starts a program from an argument vector (argv[0] an absolute path, no
// shell), detached from the caller: its own session, reaped when it ends.
// False when it cannot be started.
bool LaunchDetached(const std::vector<wxString>& argv);

// Waits for a child process on a thread of its own and reaps it when it ends,
// so that no zombie stays behind; the caller does not wait.
void ReapWhenEnded(pid_t pid);

} // namespace kvnplatform
