// The stop signals' rule: the first one received decides how a program ends,
// later ones are only counted, the handler wakes the loop through its pipe
// and returns, and a signal ignored at the start stays ignored. Each case runs
// in a child process of its own, as the rule holds for a whole process.

#include "platform/stopsignals.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

// Runs body in a child process and returns its wait status; body's result is
// the child's exit status, and what it writes to its descriptor comes back
// in said.
int RunChild(const std::function<int(int)>& body, std::string& said)
{
    int fds[2];
    if (::pipe(fds) != 0)
        return -1;
    const pid_t pid = ::fork();
    if (pid == 0)
    {
        ::close(fds[0]);
        ::_exit(body(fds[1]));
    }
    ::close(fds[1]);
    said.clear();
    char buffer[256];
    ssize_t n;
    while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0)
        said.append(buffer, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR)
    {
    }
    return status;
}

void Say(int fd, const std::string& text)
{
    const ssize_t ignored = ::write(fd, text.data(), text.size());
    (void)ignored;
}

TEST(StopSignals, TheFirstDecidesHowTheProgramEndsAndLaterOnesAreOnlyCounted)
{
    struct Case
    {
        const char* name;
        std::vector<int> signals; // in the order received
    };
    const Case cases[] = {
        {"SIGTERM, then SIGHUP (a lower number)", {SIGTERM, SIGHUP}},
        {"SIGTERM, then SIGINT", {SIGTERM, SIGINT}},
        {"SIGINT, then SIGHUP and SIGTERM", {SIGINT, SIGHUP, SIGTERM}},
        {"SIGHUP alone", {SIGHUP}},
        {"SIGTERM twice, then SIGHUP", {SIGTERM, SIGTERM, SIGHUP}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::string said;
        const int status = RunChild(
            [&c](int out) -> int
            {
                if (!stopsignals::Install())
                    return 10;
                for (const int signal : c.signals)
                    ::raise(signal);
                // The handler returned: the process goes on, and its loop
                // finds the pipe readable.
                pollfd watch{stopsignals::WakeFd(), POLLIN, 0};
                if (::poll(&watch, 1, 0) != 1 || !stopsignals::Wait(0))
                    return 11;
                Say(out, std::to_string(stopsignals::Later()));
                ::close(out);
                stopsignals::EndBy(stopsignals::First());
            },
            said);
        ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
        EXPECT_EQ(c.signals.front(), WTERMSIG(status));
        EXPECT_EQ(std::to_string(c.signals.size() - 1), said) << "later signals counted";
    }
}

// A wait on the loop ends when a signal comes from another thread, the
// signal's own thread being busy elsewhere.
TEST(StopSignals, AWaitEndsWhenTheSignalComesOnAnotherThread)
{
    std::string said;
    const int status = RunChild(
        [](int)
        {
            if (!stopsignals::Install() || stopsignals::Wait(0))
                return 10;
            std::thread sender([] { ::kill(::getpid(), SIGINT); });
            const bool woken = stopsignals::Wait(60000);
            sender.join();
            return woken && stopsignals::First() == SIGINT ? 0 : 11;
        },
        said);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
}

// As a shell starts a program in the background: the ignored signal is
// neither handled nor counted, the others stop it as usual.
TEST(StopSignals, ASignalIgnoredAtTheStartStaysIgnored)
{
    for (const int ignored : stopsignals::kSignals)
    {
        SCOPED_TRACE(stopsignals::Name(ignored));
        std::string said;
        const int status = RunChild(
            [ignored](int)
            {
                ::signal(ignored, SIG_IGN);
                if (!stopsignals::Install() || !IsSignalIgnored(ignored))
                    return 10;
                ::raise(ignored);
                if (stopsignals::First() != 0 || stopsignals::Later() != 0)
                    return 11;
                const int other = ignored == SIGTERM ? SIGHUP : SIGTERM;
                if (IsSignalIgnored(other))
                    return 12;
                ::raise(other);
                return stopsignals::First() == other ? 0 : 13;
            },
            said);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(0, WEXITSTATUS(status));
    }
}

// A later stop signal arriving while the program ends by the first one does
// not end it by itself.
TEST(StopSignals, EndingByTheFirstIsNotOvertakenByALaterOne)
{
    std::string said;
    const int status = RunChild(
        [](int) -> int
        {
            stopsignals::Install();
            ::raise(SIGTERM);
            // Held back, a later SIGHUP is pending when the end begins: the
            // kernel hands out the lowest pending number first.
            sigset_t set;
            sigemptyset(&set);
            sigaddset(&set, SIGHUP);
            ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
            ::raise(SIGHUP);
            ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
            stopsignals::EndBy(stopsignals::First());
        },
        said);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(SIGTERM, WTERMSIG(status));
}

} // namespace
