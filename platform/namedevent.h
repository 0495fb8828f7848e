#pragma once

// Machine-wide named auto-reset events: one process signals, another waits.
//
// An event is a POSIX named semaphore kept at 0 or 1. The name is scoped by
// the SYSTEMDRIVE of the process, so that separate installations (and test
// processes with their own SYSTEMDRIVE) do not see each other's events.

#include <string>

namespace kvnplatform
{

class NamedEvent
{
public:
    // Opens the event, creating it not signalled when it does not exist.
    explicit NamedEvent(const std::string& name);
    ~NamedEvent();
    NamedEvent(const NamedEvent&) = delete;
    NamedEvent& operator=(const NamedEvent&) = delete;

    bool IsOk() const;

    // Signals the event; signalling an already signalled event changes nothing.
    bool Set();

    // Waits until the event is signalled and resets it. A negative time-out
    // waits without limit. False on time-out or error.
    bool Wait(int timeoutMs);

    // Removes the event's name from the system (waiters keep their handle).
    static void Unlink(const std::string& name);

    // The system name an event name maps to (exposed for diagnosis).
    static std::string SystemName(const std::string& name);

private:
    void* m_sem;
};

} // namespace kvnplatform
