#include "platform/stopsignals.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

namespace stopsignals
{
namespace
{

// Read and written in the handler, on any thread: lock-free atomics only.
std::atomic<int> g_first{0};
std::atomic<unsigned> g_later{0};
std::atomic<int> g_wakeWrite{-1};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<unsigned>::is_always_lock_free,
              "used in a signal handler");
int g_wakeRead = -1;

extern "C" void OnStopSignal(int signal)
{
    const int savedErrno = errno;
    int none = 0;
    if (g_first.compare_exchange_strong(none, signal))
    {
        // One byte, once: the pipe never fills, and stays readable.
        const int fd = g_wakeWrite.load();
        if (fd >= 0)
        {
            const char byte = static_cast<char>(signal);
            const ssize_t ignored = ::write(fd, &byte, 1);
            (void)ignored;
        }
    }
    else
    {
        g_later.fetch_add(1);
    }
    errno = savedErrno;
}

} // namespace

bool Install()
{
    static std::once_flag once;
    std::call_once(once,
                   []
                   {
                       int fds[2];
                       if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
                           return;
                       g_wakeRead = fds[0];
                       g_wakeWrite = fds[1];
                   });
    if (g_wakeRead < 0)
        return false;
    // Calls the handler interrupted go on; the loop learns of the signal
    // through the pipe.
    HandleSignalsUnlessIgnored(kSignals, OnStopSignal);
    return true;
}

int Uninstall()
{
    for (const int signal : kSignals)
    {
        struct sigaction current
        {
        };
        if (::sigaction(signal, nullptr, &current) == 0 && current.sa_handler == OnStopSignal)
        {
            struct sigaction action
            {
            };
            action.sa_handler = SIG_DFL;
            sigemptyset(&action.sa_mask);
            ::sigaction(signal, &action, nullptr);
        }
    }
    char drained[16];
    while (g_wakeRead >= 0 && ::read(g_wakeRead, drained, sizeof drained) > 0)
    {
    }
    g_later = 0;
    return g_first.exchange(0);
}

int First()
{
    return g_first.load();
}

unsigned Later()
{
    return g_later.load();
}

int WakeFd()
{
    return g_wakeRead;
}

bool Wait(int timeoutMs)
{
    if (First())
        return true;
    if (g_wakeRead < 0)
        return false;
    pollfd watch{g_wakeRead, POLLIN, 0};
    while (::poll(&watch, 1, timeoutMs) < 0 && errno == EINTR)
    {
        // A handler ran; the pipe tells whether it was a stop signal.
    }
    return First() != 0;
}

void EndBy(int signal)
{
    // The other stop signals keep the handler, which ignores them now.
    struct sigaction action
    {
    };
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal, &action, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(signal);
    // Only where the signal does not end a process (never for these).
    ::_exit(128 + signal);
}

const char* Name(int signal)
{
    switch (signal)
    {
    case SIGHUP:
        return "SIGHUP";
    case SIGINT:
        return "SIGINT";
    case SIGTERM:
        return "SIGTERM";
    default:
        return "signal";
    }
}

sigset_t NotIgnored()
{
    sigset_t set;
    sigemptyset(&set);
    for (const int signal : kSignals)
        if (!IsSignalIgnored(signal))
            sigaddset(&set, signal);
    return set;
}

} // namespace stopsignals

bool IsSignalIgnored(int signal)
{
    struct sigaction current
    {
    };
    return ::sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}
