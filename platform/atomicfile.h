#pragma once

// Writing whole buffers, replacing a file's contents as a whole, and the lock
// that makes a read, a change and a replacement of one file one step.

#include <cstddef>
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
// gets a name of its own (the process, a counter and a random part), is
// created exclusively and never through a link, and is flushed to the disk
// before the rename; a link at path is replaced, not followed. mode is the
// new file's mode (less the umask). With exclusive, path gets the file only
// when nothing is there yet (fails with EEXIST otherwise).
// False on failure, with errno telling why: the old file is then kept and no
// temporary file is left behind.
bool WriteFileReplacing(const std::string& path, const std::string& bytes, mode_t mode = 0666,
                        bool exclusive = false);

// As WriteFileReplacing, and the new file keeps who may use the regular file
// it replaces: its permission bits, owner and group, as far as the writer may
// set them. A group the writer cannot give loses its permission bits, so that
// the file is never open to a group it was not open to. Where no regular file
// is replaced (none yet, or a link), the new file gets mode less the umask.
bool WriteFileReplacingKeepingAccess(const std::string& path, const std::string& bytes, mode_t mode = 0666);

// An exclusive lock on updates of the file at path, held from construction to
// destruction (or the end of the process). Every process that reads a file,
// changes what it read and writes it back with WriteFileReplacing takes it
// across all three, so that no process writes over a change it never read.
// The lock is a file of its own beside path (path + ".lock"), made when
// missing (mode 0600; made by root in another user's folder, it is given to
// that user), opened for writing without following a link and only when it
// is a regular file, so only those who may write it can hold it; path itself
// is never locked, since its replacement is a new file.
// Construction waits for another holder; a holder is always a live process,
// as the lock ends with it.
// Once held, the temporaries that WriteFileReplacing left beside path when
// a writer died before its rename are removed: the lock's holders are the
// only writers of path, so none of them is still being written.
class FileUpdateLock
{
public:
    explicit FileUpdateLock(const std::string& path);
    ~FileUpdateLock();
    FileUpdateLock(const FileUpdateLock&) = delete;
    FileUpdateLock& operator=(const FileUpdateLock&) = delete;

    // False when the lock file could not be opened or locked; Error() then
    // holds the errno that says why (ELOOP or EINVAL: a link or something
    // other than a regular file stands at the lock's name).
    bool Held() const { return m_fd >= 0; }
    int Error() const { return m_error; }
    // The lock file's path, for messages.
    const std::string& LockPath() const { return m_lockPath; }

private:
    std::string m_lockPath;
    int m_fd = -1;
    int m_error = 0;
};

// Removes what WriteFileReplacing left beside path when its writer ended
// before the rename (names of the form path.PID.N.XXXXXXXX.tmp). Only for a
// holder of path's FileUpdateLock, who knows that no such file is being
// written; FileUpdateLock calls it.
void RemoveLeftTemporaries(const std::string& path);

} // namespace kvnplatform
