#pragma once

// Reaching a folder through descriptors: the path is walked from the file
// system's root (or the working folder) one part at a time, each part opened
// without following a link, and trust is decided on what the opened
// descriptor shows, never on a second look at the name. A link is followed
// only where following it is safe, and everything afterwards is done
// relative to the folder's descriptor, so that no one may swap a part of the
// way between the check and the use.
//
// Trust: root and this process's user are trusted. A step into a folder or a
// link of another user puts the rest of the way in that user's hands: from
// there on every part must be that user's too (a step from one user's folder
// into another user's, or back into root's, is refused), so that a way a
// user controls never leads outside that user's folders. A folder that
// anyone may change (writable by others and not sticky; for root, or for a
// folder of another user's, writable by its group too) is refused, since
// anyone could put a link in the way.

#include <string>

#include <sys/types.h>

namespace kvnplatform
{

// An owned descriptor, closed when it goes.
class FolderDescriptor
{
public:
    FolderDescriptor() = default;
    explicit FolderDescriptor(int fd) : m_fd(fd) {}
    ~FolderDescriptor() { Reset(); }
    FolderDescriptor(FolderDescriptor&& other) noexcept : m_fd(other.m_fd) { other.m_fd = -1; }
    FolderDescriptor& operator=(FolderDescriptor&& other) noexcept;
    FolderDescriptor(const FolderDescriptor&) = delete;
    FolderDescriptor& operator=(const FolderDescriptor&) = delete;

    int Get() const { return m_fd; }
    bool IsOpen() const { return m_fd >= 0; }
    void Reset(int fd = -1);

    // A path that names the very folder the descriptor holds, for calls
    // that take only paths: "/proc/self/fd/N". A name below it is resolved
    // in that folder, wherever its path may lead by now.
    std::string Path() const;

private:
    int m_fd = -1;
};

// What to do with parts of the path that are not there.
enum class MissingFolders
{
    Refuse, // the walk fails
    Allow,  // the walk stops at the last folder that is there
    Make,   // made through the descriptor of the folder above (mkdirat);
            // as Allow where another user controls the way
};

struct ReachedFolder
{
    // The folder (opened O_PATH): the whole path's, or with Allow the last
    // one that is there. Closed when the walk failed.
    FolderDescriptor folder;
    // Whether the whole path was reached.
    bool whole = false;
    // The user the folder is of: the user who controls the way when it
    // passed through a folder or a link of a user other than root and this
    // process's user, else the folder's owner.
    uid_t owner = 0;
    // Where the way passed into that other user's hands: the first part of
    // it that is theirs (a folder or a link). Empty when the way is of root
    // and this process's user alone.
    std::string handedOverAt;
    // Why the folder was not reached, naming the part and the cause (the
    // real owner, or the system's error); empty when it was.
    std::string problem;

    bool Reached() const { return problem.empty() && folder.IsOpen(); }
    // Reached, and no user but root and this process's user decides the way.
    bool OfItsOwn() const;
};

// Walks to the folder at path (relative: from the working folder). Folders
// made by the walk get mode (less the umask).
ReachedFolder ReachFolder(const std::string& path, MissingFolders missing = MissingFolders::Refuse,
                          mode_t mode = 0755);

} // namespace kvnplatform
