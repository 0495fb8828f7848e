#pragma once

#include <functional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace kvntest
{

// The private folder this test process runs in (SYSTEMDRIVE points here, so
// the configuration directory is <root>/ProgramData/Kavenna/).
const std::string& TestRoot();

// A fresh, empty folder below TestRoot() for one test.
std::string MakeTempDir(const std::string& hint);

// Writes and reads whole files as bytes.
void WriteFile(const std::string& path, const std::string& bytes);
std::string ReadFile(const std::string& path);
bool FileExists(const std::string& path);

// The lines of the suite's log files (those in a folder named Logs) below
// folder, such as a configuration directory, that match.
std::vector<std::string> LogLines(const std::string& folder,
                                  const std::function<bool(const std::string&)>& match);

// True when this machine's resolver turns "localhost" into an address: a
// bare root without /etc/hosts and without a name server does not.
bool ResolverKnowsLocalhost();

// Asks the condition every few milliseconds until it holds or timeoutMs has
// passed; its last answer. For tests without a window's event loop (those
// wait with the GUI test kit's WaitFor, which keeps the loop running).
bool PollUntil(const std::function<bool()>& condition, int timeoutMs);

// What a command line run by the shell wrote and how it ended: status is
// its exit code, -1 when it did not exit.
struct CommandResult
{
    int status = -1;
    std::string out;
    std::string err;
};
CommandResult RunCommand(const std::string& commandLine);

// The state letter of a process (/proc/<pid>/stat: 'R', 'S', 'D', 'Z'...);
// 0 when there is no such process.
char ProcessState(pid_t pid);
// True once the process has ended: gone, or a zombie not yet reaped.
bool ProcessGone(pid_t pid);
// True while a thread of this process (by its kernel id, gettid()) sleeps,
// that is, waits blocked in a call.
bool ThreadIsBlocked(pid_t tid);
// True while that thread sleeps in the system call numbered `call` (SYS_futex,
// SYS_flock...): where a lock or a condition holds it, not only that it
// sleeps somewhere.
bool ThreadWaitsIn(pid_t tid, long call);

// While it lives, no file of this process grows beyond `bytes`: a write past
// that fails with EFBIG (the signal it would raise is ignored meanwhile). For
// tests of what a failed write leaves behind.
class FileSizeLimit
{
public:
    explicit FileSizeLimit(unsigned long bytes);
    ~FileSizeLimit();
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    unsigned long m_previousSoft;
    void (*m_previousHandler)(int);
};

// Runs body in a forked child as another user (uid and gid 65534), which needs
// root; the child's exit code is body's answer. Returns the exit code, -1 when
// the child did not end normally, 3 when it could not change its user.
int RunAsAnotherUser(const std::function<int()>& body);
// Lets another user reach folder, a folder below TestRoot(), and read it: the
// folders from TestRoot() down to it are opened for reading (0755).
void LetAnotherUserRead(const std::string& folder);
// Runs body in a forked child that may read the folder but not change it: as
// root, another user (the folders from TestRoot() down to it are opened for
// reading); otherwise this user with the folder made read-only for the child's
// run. Returns as RunAsAnotherUser.
int RunWithoutTheRightToWrite(const std::string& folder, const std::function<int()>& body);

// Runs step() over and over in a forked child as another user (uid and gid
// 65534), which needs root, until the returned function is called (it ends
// the loop and waits for the child) or a bound of some million steps is
// reached: a user racing what the test does meanwhile.
std::function<void()> RepeatAsAnotherUser(const std::function<void()>& step);
// Exchanges two names at once (renameat2 with RENAME_EXCHANGE); 0, or -1
// with errno.
int ExchangeNames(const std::string& a, const std::string& b);

// Runs body(i) in `count` forked children, i from 0. Each child calls the
// together() it is given where all must have arrived before any goes on (as
// processes that have all read a file before any writes it); a child that
// ends before arriving lets the others go on after at most a minute. The
// children's exit codes (body's answers), -1 for one that did not end normally.
std::vector<int> RunInChildren(int count,
                               const std::function<int(int i, const std::function<void()>& together)>& body);

} // namespace kvntest
