#pragma once

// The stop signals of every long-running program: SIGHUP, SIGINT and SIGTERM.
// The first one received decides how the program ends; later ones are noted
// and otherwise ignored. The handler only records the signal and writes a
// byte to a pipe that the program's main loop watches (async-signal-safe on
// any thread); everything else (clean-up, waking a toolkit) happens on that
// loop. A signal ignored when the program starts stays ignored, as a shell
// leaves SIGINT ignored for a program it starts in the background.

#include <cstddef>
#include <signal.h>

namespace stopsignals
{

constexpr int kSignals[] = {SIGHUP, SIGINT, SIGTERM};

// Installs the handler for each stop signal not ignored now. False when the
// wake-up pipe cannot be made.
bool Install();

// Gives the handled stop signals their default action back, so that one that
// comes from now on ends the program at once, and returns the first that came
// (0: none), which is forgotten with the later ones; the pipe is emptied.
int Uninstall();

// The first stop signal received; 0 while none has.
int First();

// How many stop signals came after the first (they changed nothing).
unsigned Later();

// A descriptor that becomes readable once the first stop signal came and
// then stays readable; -1 before Install.
int WakeFd();

// Waits up to timeoutMs (-1: without end) for the first stop signal; true
// once it came.
bool Wait(int timeoutMs);

// Ends the process by the signal's default action (so that its parent sees
// it killed by that signal), whatever other stop signals come meanwhile.
[[noreturn]] void EndBy(int signal);

// "SIGHUP", "SIGINT" or "SIGTERM"; "signal" for any other.
const char* Name(int signal);

// The stop signals not ignored at the start, for a program that blocks them
// and takes them with sigwait: a blocked signal is kept pending even when
// ignored, and the wait would take it.
sigset_t NotIgnored();

} // namespace stopsignals

// Whether the signal is set to be ignored.
bool IsSignalIgnored(int signal);

// Gives each signal of the list the handler (or SIG_DFL back), leaving alone
// any that is set to be ignored; while the handler runs, the others of the
// list wait. For a program that ends from its handler (a prompt that puts the
// terminal back and leaves at once).
template <std::size_t N>
void HandleSignalsUnlessIgnored(const int (&signals)[N], void (*handler)(int))
{
    struct sigaction action
    {
    };
    action.sa_handler = handler;
    // A handler that returns lets an interrupted call go on.
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (const int signal : signals)
        sigaddset(&action.sa_mask, signal);
    for (const int signal : signals)
        if (!IsSignalIgnored(signal))
            ::sigaction(signal, &action, nullptr);
}
