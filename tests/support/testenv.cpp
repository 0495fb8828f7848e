/*
 * Gives tests a scratch folder, file and log helpers, a look at processes and threads through
 * /proc, and forked children that run a body under other conditions. TestRoot() makes the folder
 * on first use, and MakeTempDir and RunCommand put what they create below it. A body run in a
 * child ends in _exit with its answer as the exit code, so the child never returns into the test
 * runner, and only the low eight bits of the answer reach the parent through waitpid.
 */
#include "tests/support/testenv.h"

#include <netdb.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <csignal>
#include <fcntl.h>
#include <linux/fs.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kvntest
{

const std::string& TestRoot()
{
    // Set once, by the first call: a later change of TMPDIR does not move the root. If the folder
    // cannot be made, the exception leaves the static unset and the next call tries again.
    static const std::string root = []
    {
        const char* base = std::getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/kvntest-XXXXXX";
        if (!mkdtemp(tmpl.data()))
            throw std::runtime_error("cannot create the test folder");
        return tmpl;
    }();
    return root;
}

std::string MakeTempDir(const std::string& hint)
{
    // Shared by all hints, so "a" asked for twice gives a-1 and a-2. A forked child starts from a
    // copy of the count: parent and child using the same hint would reach the same name, and the
    // second mkdir would throw.
    static std::atomic<int> counter{0};
    const std::string dir = TestRoot() + "/" + hint + "-" + std::to_string(++counter);
    if (mkdir(dir.c_str(), 0755) != 0)
        throw std::runtime_error("cannot create " + dir);
    return dir;
}

void WriteFile(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    // A file that cannot be opened gives an empty string, the same as an empty file; callers that
    // must tell them apart ask FileExists.
    ss << in.rdbuf();
    return ss.str();
}

bool FileExists(const std::string& path)
{
    struct stat st;
    // Follows links and accepts folders too; a link whose target is missing counts as absent.
    return ::stat(path.c_str(), &st) == 0;
}

bool ResolverKnowsLocalhost()
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* found = nullptr;
    if (getaddrinfo("localhost", nullptr, &hints, &found) != 0)
        return false;
    freeaddrinfo(found);
    return true;
}

std::vector<std::string> LogLines(const std::string& folder,
                                  const std::function<bool(const std::string&)>& match)
{
    std::vector<std::string> lines;
    std::error_code error;
    // The error_code forms make a missing folder an empty result instead of an exception. An error
    // on the way ends the walk with the lines found so far.
    for (auto it = std::filesystem::recursive_directory_iterator(folder, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error))
    {
        // Only the direct parent counts: x/Logs/a.log is read, x/Logs/old/a.log is not.
        if (!it->is_regular_file() || it->path().parent_path().filename() != "Logs")
            continue;
        std::istringstream text(ReadFile(it->path().string()));
        for (std::string line; std::getline(text, line);)
            if (match(line))
                lines.push_back(line);
    }
    return lines;
}

bool PollUntil(const std::function<bool()>& condition, int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition())
    {
        // One more look after the deadline, since the condition may have come true during the last
        // sleep. With a timeout of 0 it is therefore asked twice before the answer is false.
        if (std::chrono::steady_clock::now() >= deadline)
            return condition();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

CommandResult RunCommand(const std::string& commandLine)
{
    CommandResult result;
    // popen carries one stream only, so stderr goes through a file, in a new folder for each call.
    const std::string errPath = MakeTempDir("stderr") + "/err.txt";
    FILE* pipe = ::popen((commandLine + " 2>'" + errPath + "'").c_str(), "r");
    if (!pipe)
        return result;
    char buffer[4096];
    size_t n;
    // Read to the end before pclose: a command with much output would otherwise block on a full
    // pipe or fail writing to a closed one.
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        result.out.append(buffer, n);
    const int status = ::pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.err = ReadFile(errPath);
    return result;
}

namespace
{

char StateIn(const std::string& statPath)
{
    std::ifstream in(statPath);
    std::string text;
    if (!in || !std::getline(in, text))
        return 0;
    // The name in parentheses may hold anything: the state follows the last ')'.
    const size_t close = text.rfind(')');
    // In "42 (a) b) S 1" the last ')' is at index 8 and the state at index 10, past the space. A
    // line that stops short of it gives 0, like a missing process.
    return close != std::string::npos && close + 2 < text.size() ? text[close + 2] : 0;
}

} // namespace

char ProcessState(pid_t pid)
{
    return StateIn("/proc/" + std::to_string(pid) + "/stat");
}

bool ProcessGone(pid_t pid)
{
    const char state = ProcessState(pid);
    return state == 0 || state == 'Z';
}

bool ThreadIsBlocked(pid_t tid)
{
    // Looking below /proc/self/task limits this to threads of this process. An id of 0, as from a
    // thread that has not yet stored its own, is simply not blocked.
    return tid > 0 && StateIn("/proc/self/task/" + std::to_string(tid) + "/stat") == 'S';
}

bool ThreadWaitsIn(pid_t tid, long call)
{
    if (tid <= 0 || !ThreadIsBlocked(tid))
        return false;
    // "NUMBER ARGS..." while in a system call, "running" or "-1 ..." otherwise.
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    return in >> number && number == call;
}

FileSizeLimit::FileSizeLimit(unsigned long bytes)
{
    // Ignored before the limit drops: by default this signal ends the process at the first write
    // past it.
    m_previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{};
    ::getrlimit(RLIMIT_FSIZE, &limit);
    m_previousSoft = limit.rlim_cur;
    // Only the soft limit is lowered. The hard one stays, so that the destructor may raise the
    // soft limit again without privileges.
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
}

FileSizeLimit::~FileSizeLimit()
{
    rlimit limit{};
    ::getrlimit(RLIMIT_FSIZE, &limit);
    limit.rlim_cur = m_previousSoft;
    ::setrlimit(RLIMIT_FSIZE, &limit);
    // Restored last, so the low limit is never in force with the old handler. Nested limits must
    // end in reverse order, as each puts back what it found.
    std::signal(SIGXFSZ, m_previousHandler);
}

int RunAsAnotherUser(const std::function<int()>& body)
{
    const pid_t child = ::fork();
    if (child == 0)
    {
        // The group goes first: once setuid has given up root, setgid would be refused.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(3);
        ::_exit(body());
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

std::function<void()> RepeatAsAnotherUser(const std::function<void()>& step)
{
    int stop[2];
    if (::pipe2(stop, O_CLOEXEC) != 0)
        return [] {};
    const pid_t child = ::fork();
    if (child == 0)
    {
        ::close(stop[1]);
        ::fcntl(stop[0], F_SETFL, O_NONBLOCK);
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(3);
        // The read is the loop's stop test: EAGAIN while the parent holds its end, 0 once that is
        // closed. This needs the non-blocking mode, and the child's own copy of the writing end
        // closed, or the end of the pipe would never show.
        char byte;
        // The end of the pipe, when the parent closes it, ends the loop.
        for (int i = 0; i < 5000000 && ::read(stop[0], &byte, 1) < 0 && errno == EAGAIN; ++i)
            step();
        ::_exit(0);
    }
    ::close(stop[0]);
    // To be called once: the descriptor is held by number, and a second call could close a file
    // opened since. The close comes before the wait, which would otherwise last until the step
    // bound.
    return [child, end = stop[1]]
    {
        ::close(end);
        if (child > 0)
            ::waitpid(child, nullptr, 0);
    };
}

int ExchangeNames(const std::string& a, const std::string& b)
{
    return static_cast<int>(
        ::syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE));
}

std::vector<int> RunInChildren(int count,
                               const std::function<int(int i, const std::function<void()>& together)>& body)
{
    // Two pipes make the barrier: each child writes a byte to ready on arrival, and the parent
    // lets all go at once by closing go, which never carries data. The parent must close go before
    // it waits for the children, who are blocked reading it.
    int ready[2];
    int go[2];
    if (::pipe(ready) != 0)
        return std::vector<int>(static_cast<size_t>(count), -1);
    if (::pipe(go) != 0)
    {
        ::close(ready[0]);
        ::close(ready[1]);
        return std::vector<int>(static_cast<size_t>(count), -1);
    }
    std::vector<pid_t> children;
    for (int i = 0; i < count; ++i)
    {
        const pid_t child = ::fork();
        if (child == 0)
        {
            ::close(ready[0]);
            ::close(go[1]);
            // To be called at most once per child: a second byte would be counted as another
            // child's arrival.
            const auto together = [&]()
            {
                const char here = 'r';
                if (::write(ready[1], &here, 1) != 1)
                    ::_exit(4);
                char byte;
                // Everyone goes on when the parent closes the pipe.
                while (::read(go[0], &byte, 1) < 0 && errno == EINTR)
                {
                }
            };
            ::_exit(body(i, together));
        }
        if (child > 0)
            children.push_back(child);
    }
    ::close(ready[1]);
    ::close(go[0]);
    // Until every child has arrived, or ended (its end of the pipe closes with
    // it), or a minute has passed.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    for (int arrived = 0; arrived < static_cast<int>(children.size());)
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        pollfd wait{ready[0], POLLIN, 0};
        const int polled = ::poll(&wait, 1, static_cast<int>(left.count()));
        // The time left is worked out anew from the deadline, so signals do not lengthen the wait.
        if (polled < 0 && errno == EINTR)
            continue;
        char byte;
        if (polled <= 0 || ::read(ready[0], &byte, 1) != 1)
            break;
        ++arrived;
    }
    ::close(go[1]);
    ::close(ready[0]);
    std::vector<int> results;
    for (const pid_t child : children)
    {
        int status = 0;
        results.push_back(::waitpid(child, &status, 0) == child && WIFEXITED(status) ? WEXITSTATUS(status)
                                                                                     : -1);
    }
    // A failed fork has no entry in children: with a count of 3 and one failure, this adds one -1
    // after the two real codes.
    results.resize(static_cast<size_t>(count), -1);
    return results;
}

void LetAnotherUserRead(const std::string& folder)
{
    const std::string& root = TestRoot();
    // Cuts one name at a time: for root/a-1/b it opens b, a-1 and then root, which mkdtemp made
    // for its owner alone. A folder outside the root is left untouched.
    for (std::string path = folder; path.size() >= root.size() && path.compare(0, root.size(), root) == 0;
         path.resize(path.rfind('/')))
    {
        ::chmod(path.c_str(), 0755);
        if (path.size() == root.size())
            break;
    }
}

int RunWithoutTheRightToWrite(const std::string& folder, const std::function<int()>& body)
{
    int result = -1;
    // Permission bits do not hold root back, so as root a read-only folder would prove nothing and
    // the body needs another user.
    if (::geteuid() == 0)
    {
        // Let the other user reach the folder, but not write in it.
        LetAnotherUserRead(folder);
        result = RunAsAnotherUser(body);
    }
    else
    {
        ::chmod(folder.c_str(), 0555);
        const pid_t child = ::fork();
        if (child == 0)
            ::_exit(body());
        int status = 0;
        if (child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status))
            result = WEXITSTATUS(status);
    }
    ::chmod(folder.c_str(), 0755);
    return result;
}

} // namespace kvntest
