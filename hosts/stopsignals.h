#pragma once

// Gives the signals that stop a command-line program a handler of the
// program's own (or their default back), leaving alone any the caller had set
// to be ignored: a program started with a signal ignored keeps it ignored.
// While the handler runs, the other signals of the list wait.

#include <cstddef>
#include <signal.h>

template <std::size_t N>
void HandleSignalsUnlessIgnored(const int (&signals)[N], void (*handler)(int))
{
    struct sigaction action
    {
    };
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    for (const int signal : signals)
        sigaddset(&action.sa_mask, signal);
    for (const int signal : signals)
    {
        struct sigaction previous
        {
        };
        if (::sigaction(signal, nullptr, &previous) == 0 && previous.sa_handler != SIG_IGN)
            ::sigaction(signal, &action, nullptr);
    }
}
