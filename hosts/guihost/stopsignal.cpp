#include "hosts/guihost/stopsignal.h"

#include "hosts/stopsignals.h"

#include <wx/app.h>

#include <atomic>
#include <csignal>

namespace guihost
{

const int kStopSignals[3] = {SIGINT, SIGTERM, SIGHUP};

namespace
{

using Handler = void (*)(int);

// Read and written in signal handlers, on any thread: lock-free atomics only.
std::atomic<int> g_first{0};
// The toolkit's own handler, which wakes its event loop; null while the
// loop is not to be woken.
std::atomic<Handler> g_wakeLoop{nullptr};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<Handler>::is_always_lock_free,
              "used in a signal handler");

// On the event loop only.
Handler g_onStop = nullptr;
bool g_told = false;

// The handler of every stop signal. The toolkit's handler is not safe
// against a second signal while it runs (on this thread or another): it
// runs for the first one only.
void OnStopSignal(int signal)
{
    int none = 0;
    if (!g_first.compare_exchange_strong(none, signal))
        return;
    if (const Handler wake = g_wakeLoop.load())
        wake(signal);
}

// On the event loop, once the toolkit has been woken. A signal that reached
// the toolkit's handler in the moment it was installed counts as well.
void OnStopOnEventLoop(int signal)
{
    int none = 0;
    g_first.compare_exchange_strong(none, signal);
    if (g_told || !g_onStop)
        return;
    g_told = true;
    g_onStop(g_first.load());
}

} // namespace

void NoteFirstStopSignal()
{
    HandleSignalsUnlessIgnored(kStopSignals, OnStopSignal);
}

void CallOnStopFromEventLoop(void (*onStop)(int))
{
    g_onStop = onStop;
    g_told = false;
    NoteFirstStopSignal();
    // The toolkit wakes its loop from a handler of its own, which it installs
    // with the signal: that handler is kept to be called from ours, and ours
    // goes back in place at once.
    Handler toolkit = nullptr;
    for (const int signal : kStopSignals)
    {
        if (IsSignalIgnored(signal))
            continue;
        struct sigaction ours
        {
        };
        ::sigaction(signal, nullptr, &ours);
        wxTheApp->SetSignalHandler(signal, OnStopOnEventLoop);
        struct sigaction its
        {
        };
        ::sigaction(signal, nullptr, &its);
        ::sigaction(signal, &ours, nullptr);
        toolkit = its.sa_handler;
    }
    g_wakeLoop = toolkit;
}

void StopCallingFromEventLoop()
{
    g_wakeLoop = nullptr;
    g_onStop = nullptr;
}

int FirstStopSignal()
{
    return g_first.load();
}

int EndStopSignalHandling()
{
    g_wakeLoop = nullptr;
    HandleSignalsUnlessIgnored(kStopSignals, SIG_DFL);
    g_onStop = nullptr;
    g_told = false;
    return g_first.exchange(0);
}

} // namespace guihost
