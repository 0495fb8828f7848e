#pragma once

// A mutex with a name, shared by every process of the machine that opens the
// same name.
//
// It is an exclusive lock on a lock file in the configuration directory. Like
// a kernel mutex it is recursive for the thread that holds it, another thread
// of the same process waits like another process does, and the system
// releases it when its holder dies; the next holder then learns that the
// previous one abandoned it. The lock file is taken as kvnplatform::
// OpenLockFile takes one (a regular file of the folder's user, mode 0600,
// never through a link), and a wait for another process is told and bounded
// as for a FileUpdateLock.

#include "platform/atomicfile.h"

#include <wx/string.h>

#include <memory>
#include <string>

class named_mutex
{
public:
    // Opens (creating when needed) the mutex; IsOk() is false when that failed.
    explicit named_mutex(const wxString& name);
    virtual ~named_mutex();

    named_mutex(const named_mutex&) = delete;
    named_mutex& operator=(const named_mutex&) = delete;

    bool IsOk() const { return m_pShared != nullptr; }
    // The lock file's path; empty when !IsOk().
    std::string LockPath() const;

    enum class Taken
    {
        Normally,
        Abandoned, // its previous holder died holding it; owned all the same
        No,        // not owned: the lock file cannot be used, or the wait ended
    };
    // Takes the mutex. Another thread of this process that owns it is waited
    // for as another process is, under one deadline for the whole wait: told
    // once (naming this process as the holder), ended by the deadline or a
    // cancel. With No, cause (when given) says why in words, naming the lock
    // file and the holder.
    Taken take(const kvnplatform::LockWait& wait, std::string* cause = nullptr);

    // take() with the default wait: true when the mutex was acquired
    // normally; false when it could not be acquired or was acquired after
    // its previous holder died holding it (the caller owns it in that case
    // too).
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

// Holds a named mutex for one scope, when it can be taken: a caller that
// finds it not owned does not do what the mutex guards, and tells Cause().
class NamedMutexHold
{
public:
    explicit NamedMutexHold(named_mutex& mutex, const kvnplatform::LockWait& wait = kvnplatform::LockWait())
        : m_mutex(mutex), m_owned(mutex.take(wait, &m_cause) != named_mutex::Taken::No)
    {
    }
    ~NamedMutexHold()
    {
        if (m_owned)
            m_mutex.unlock();
    }
    NamedMutexHold(const NamedMutexHold&) = delete;
    NamedMutexHold& operator=(const NamedMutexHold&) = delete;

    bool Owned() const { return m_owned; }
    // Why it is not owned, naming the lock file.
    const std::string& Cause() const { return m_cause; }

private:
    named_mutex& m_mutex;
    std::string m_cause;
    bool m_owned;
};
