#pragma once

// Keeps an error that repeats (a server that stays away, a listing that keeps
// failing) from growing the log without end: a message of one kind is let
// through once per interval, and the next one that is let through tells how
// many were held back in between.

#include <wx/string.h>

#include <chrono>
#include <map>
#include <mutex>

class LogThrottle
{
public:
    explicit LogThrottle(std::chrono::milliseconds interval) : m_interval(interval) {}

    // Whether a message of this kind may be logged now. When it may, `held`
    // is the number of messages of the kind held back since the last one.
    bool Allow(const wxString& kind, int& held);

    // Forgets a kind: its next message goes through at once (the condition
    // it reported has ended).
    void Forget(const wxString& kind);

    // The text to append to a message that was let through after others
    // were held back; empty when none were.
    static wxString HeldNote(int held);

    // The engine's throttle for repeated errors (one minute).
    static LogThrottle& Errors();

private:
    using Clock = std::chrono::steady_clock;
    struct Entry
    {
        Clock::time_point last;
        int held = 0;
    };

    std::chrono::milliseconds m_interval;
    std::mutex m_mutex;
    std::map<wxString, Entry> m_entries;
};

// Logs `message` (a chain of << operands) at `level` unless a message of
// `kind` went out within the last minute.
#define KVN_LOG_REPEATED(level, kind, message)                                                               \
    do                                                                                                       \
    {                                                                                                        \
        int kvnHeld = 0;                                                                                     \
        if (LogThrottle::Errors().Allow((kind), kvnHeld))                                                    \
            KVN_LOG_AT(level) << message << LogThrottle::HeldNote(kvnHeld);                                  \
    } while (0)
