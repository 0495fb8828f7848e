#pragma once

// A mutex with a name, shared by every process of the machine that opens the
// same name.
//
// It is an exclusive lock on a lock file in the configuration directory. Like
// a kernel mutex it is recursive for the thread that holds it, another thread
// of the same process waits like another process does, and the system
// releases it when its holder dies; the next holder then learns that the
// previous one abandoned it.

#include <wx/string.h>

#include <memory>

class named_mutex
{
public:
    // Opens (creating when needed) the mutex; IsOk() is false when that failed.
    explicit named_mutex(const wxString& name);
    virtual ~named_mutex();

    named_mutex(const named_mutex&) = delete;
    named_mutex& operator=(const named_mutex&) = delete;

    bool IsOk() const { return m_pShared != nullptr; }

    // Waits without a time limit. True when the mutex was acquired normally;
    // false when it could not be acquired or was acquired after its previous
    // holder died holding it (the caller owns it in that case too).
    bool lock();
    // Releases one level of ownership; does nothing for a thread that does
    // not hold the mutex.
    void unlock();

    // Where the lock files are kept (the configuration directory).
    static wxString LockDirectory();

    struct Shared; // per name and process

private:
    std::shared_ptr<Shared> m_pShared;
};
