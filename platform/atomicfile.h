#pragma once

// Writing whole buffers, replacing a file's contents as a whole, and the lock
// that makes a read, a change and a replacement of one file one step.

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include <sys/types.h>

namespace kvnplatform
{

// Writes the whole buffer to a file descriptor: short writes go on where they
// stopped and interrupted ones are tried again. False (errno set) when not
// every byte was written.
bool WriteAll(int fd, const void* data, std::size_t length);

// Writes bytes into a new file beside path and renames it over path, so that
// a reader sees the old contents or the new ones, never a part. The new file
// gets a name of its own (the process, a counter and a random part, after
// path's name or, where that would not fit in 255 bytes, its start and a
// checksum), is created exclusively and never through a link, and is flushed
// to the disk before the rename, the folder after it; a link at path is
// replaced, not followed. Bytes beyond the file-size limit (ulimit -f) fail
// with EFBIG before anything is written; SIGXFSZ is never touched. mode is the
// new file's mode (less the umask). With exclusive, path gets the file only
// when nothing is there yet (fails with EEXIST otherwise).
// False on failure, with errno telling why: the old file is then kept and no
// temporary file is left behind.
bool WriteFileReplacing(const std::string& path, const std::string& bytes, mode_t mode = 0666,
                        bool exclusive = false);

// Gives the file at from the name to only when nothing has that name: a
// rename that never replaces; where the file system has none, a hard link
// and the removal of from; where it has neither (some FUSE and network
// mounts), an empty file made exclusively at to, and from renamed over it
// (on failure only that empty file is taken back). False with errno set,
// EEXIST when the name is taken; from is then where it was.
bool RenameNoReplace(const std::string& from, const std::string& to);

// Puts what was renamed into or out of path's folder on the disk, so that
// after a power loss the name holds the file it was given. False (errno set)
// when the folder could not be synced.
bool SyncFolderOf(const std::string& path);

// As WriteFileReplacing, and the new file keeps who may use the regular file
// it replaces: its permission bits, owner and group, as far as the writer may
// set them. A group the writer cannot give loses its permission bits, so that
// the file is never open to a group it was not open to. Where no regular file
// is replaced (none yet, or a link), the new file gets mode less the umask.
bool WriteFileReplacingKeepingAccess(const std::string& path, const std::string& bytes, mode_t mode = 0666);

// How a wait for a lock held by another process is told and bounded.
struct LockWait
{
    // The default deadline: long enough for any real update to end, short
    // enough that a stopped or hung holder does not hang its waiters for good.
    static constexpr std::chrono::milliseconds kDefaultGiveUpAfter{30000};

    // Told once, when the lock is still held by another after this long.
    std::chrono::milliseconds tellAfter{1000};
    // The wait ends without the lock (ETIMEDOUT) after this long.
    std::chrono::milliseconds giveUpAfter{kDefaultGiveUpAfter};
    // Told with the lock file and its holder (0 when it cannot be seen).
    // Empty: one line on standard error, "waiting for the lock ...".
    std::function<void(const std::string& lockPath, pid_t holder)> waiting;
    // Asked between tries; true ends the wait without the lock (ECANCELED),
    // so that a window can offer to stop waiting.
    std::function<bool()> cancelled;
};

// The lock file at lockPath, opened for writing, made when missing: only a
// regular file with one link and of the right owner (the folder's owner when
// root made it in another user's folder, else this user), mode 0600, opened
// without following a link and made, checked and given its owner through the
// folder's descriptor. A lock file of ours that others may read or write is
// made private again. -1 on failure, with error set and cause saying why in
// words (for instance "a FIFO stands at its name").
int OpenLockFile(const std::string& lockPath, int& error, std::string& cause);

// Takes an exclusive flock() on fd, waiting for another holder as wait says.
// 0 when held, else the errno: ETIMEDOUT when the deadline passed,
// ECANCELED when the wait was cancelled; holder then names the process that
// held the lock (0 when it could not be seen).
int TakeFileLock(int fd, const std::string& lockPath, const LockWait& wait, pid_t& holder);
// The same with the flock() operation given: LOCK_EX, or LOCK_SH to wait
// only for an exclusive holder.
int TakeFileLock(int fd, int operation, const std::string& lockPath, const LockWait& wait, pid_t& holder);

// The process that holds a lock on the file open at fd: the one the system
// lists as its taker while it holds it; where that one has ended but a
// process it forked still holds the lock through the open file they share,
// that live process, when this process may look into it (a bounded search
// of /proc); else the listed taker. 0 when none can be seen.
pid_t FileLockHolder(int fd);

// "process 1234 (name)", or "another process" when holder is 0; for this
// very process it says so.
std::string DescribeProcess(pid_t holder);

// An exclusive lock on updates of the file at path, held from construction to
// destruction (or the end of the process). Every process that reads a file,
// changes what it read and writes it back with WriteFileReplacing takes it
// across all three, so that no process writes over a change it never read.
// The lock is a file of its own beside path (path + ".lock"), opened as
// OpenLockFile does, so only those who may write it can hold it; path itself
// is never locked, since its replacement is a new file.
// A wait for another holder is told and bounded as LockWait says (the first
// constructor: a line on standard error after a second, given up after
// LockWait::kDefaultGiveUpAfter); a holder is always a live process, as the
// lock ends with it. A process forked by the holder never releases it.
// Once held, the temporaries that WriteFileReplacing left beside path when
// a writer died before its rename are removed: the lock's holders are the
// only writers of path, so none of them is still being written.
class FileUpdateLock
{
public:
    explicit FileUpdateLock(const std::string& path);
    FileUpdateLock(const std::string& path, const LockWait& wait);
    ~FileUpdateLock();
    FileUpdateLock(const FileUpdateLock&) = delete;
    FileUpdateLock& operator=(const FileUpdateLock&) = delete;

    // False when the lock file could not be opened or locked; Error() then
    // holds the errno that says why (ELOOP or EINVAL: a link or something
    // other than a regular file stands at the lock's name; EPERM: it is
    // another user's; ETIMEDOUT or ECANCELED: the wait ended, Holder() held it).
    bool Held() const { return m_fd >= 0; }
    int Error() const { return m_error; }
    // The process that held the lock when the wait ended; 0 when unknown.
    pid_t Holder() const { return m_holder; }
    // Why the lock is not held, in words, for messages.
    std::string Cause() const;
    // The lock file's path, for messages.
    const std::string& LockPath() const { return m_lockPath; }

private:
    std::string m_lockPath;
    int m_fd = -1;
    int m_error = 0;
    pid_t m_holder = 0;
    pid_t m_owner = 0; // the process that took the lock
    std::string m_cause;
};

// Removes what WriteFileReplacing left beside path when its writer ended
// before the rename (names of the form path.PID.N.XXXXXXXX.tmp). Only for a
// holder of path's FileUpdateLock, who knows that no such file is being
// written; FileUpdateLock calls it.
void RemoveLeftTemporaries(const std::string& path);

} // namespace kvnplatform
