#pragma once

// Gives the signals that stop a command-line program a handler of the
// program's own (or their default back), leaving alone any the caller had set
// to be ignored: a program started with a signal ignored keeps it ignored.
// While the handler runs, the other signals of the list wait.

#include <cstddef>
#include <signal.h>

// Whether the signal is set to be ignored (as a program started in the
// background by a shell without job control finds SIGINT).
inline bool IsSignalIgnored(int signal)
{
    struct sigaction current
    {
    };
    return ::sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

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

// The signals of the list that are not set to be ignored, for a program that
// blocks them and waits for them: a blocked signal is kept pending even when
// ignored, and the wait would take it.
template <std::size_t N>
sigset_t SignalsNotIgnored(const int (&signals)[N])
{
    sigset_t set;
    sigemptyset(&set);
    for (const int signal : signals)
        if (!IsSignalIgnored(signal))
            sigaddset(&set, signal);
    return set;
}
