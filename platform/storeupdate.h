#pragma once

// The one way a file that several processes rewrite (a store: the machine
// registry, the settings, the preferences) is read and changed.
//
// Reading never changes the file: a read that finds it damaged says so and
// leaves it where it is. An update takes the store's FileUpdateLock, reads the
// file again as it is now, applies this process's own operations to that and
// replaces the file whole, so that what another process saved meanwhile stays
// unless this process changed the same thing. A file that cannot be read whole
// is never written over: either the update is refused, or a copy of it is kept
// aside first (once per damage, a few copies at most, with the original's mode
// and owner), as the store chooses.

#include "platform/atomicfile.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <sys/types.h>

namespace kvnplatform
{

enum class StoreReadState
{
    Read,    // bytes hold the whole file
    Missing, // there is no file: the store's defaults
    Damaged, // a regular file that cannot be read whole (too large, a failed read), or
             // whose bytes the store cannot take as its own: why says what is wrong
    Refused, // something other than a regular file, or a file that may not be read:
             // never moved, never replaced
};

// Reads the whole regular file at path, at most maxBytes, without following a
// link at its name and without waiting on a FIFO there. Changes nothing on
// disk. why tells the cause for Damaged and Refused.
StoreReadState ReadStoreFile(const std::string& path, std::size_t maxBytes, std::string& bytes,
                             std::string& why);

// The copies of path kept aside, oldest first.
std::vector<std::string> KeptAsideCopies(const std::string& path);

// How many copies of a damaged file are kept at most; the oldest goes first.
constexpr std::size_t kMaxKeptAsideCopies = 3;

// Keeps a copy of the file at path beside it ("<name>.unreadable-<date>-<time>",
// a number added when that name is taken) with the original's mode, and its
// owner and group as far as this process may set them. A copy with the same
// bytes already kept is not made again: keptAs then names it. At most
// kMaxKeptAsideCopies stay; the oldest of them go. The file itself stays.
// False, with why naming the cause, when no copy could be made.
bool KeepCopyAside(const std::string& path, std::string& keptAs, std::string& why);

// What the store's part of an update does.
struct StoreUpdateSteps
{
    // Reads the file as it is now into the store's state (most stores through
    // ReadStoreFile). On Missing and Damaged it leaves the store's defaults.
    std::function<StoreReadState(std::string& why)> read;
    // Applies this process's own operations to what read left and gives the
    // file's new bytes; returns false with nothing written when the file
    // would stay as it is (unchanged set) or when the change is refused
    // (error set).
    std::function<bool(std::string& bytes, bool& unchanged, std::string& error)> apply;
    // Optional: once apply gave bytes, told whether they replaced the file,
    // still under the lock (a store with files of its own beside the file
    // removes those the new file no longer names, or those the failed write
    // would have named).
    std::function<void(bool replaced)> done;
};

// Takes a store's own lock for one update, waiting for another holder as
// wait says: what holds it until it is destroyed, or null with cause saying
// why in words, naming the lock.
using StoreLockTaker = std::function<std::shared_ptr<void>(const LockWait& wait, std::string& cause)>;

struct StoreUpdateOptions
{
    // A damaged file is kept aside before it is replaced; otherwise the
    // update is refused and the file stays as it is.
    bool keepDamagedAside = true;
    // The mode of a new file (less the umask).
    mode_t mode = 0666;
    // The new file keeps the replaced file's mode, owner and group; without
    // it, it always gets mode.
    bool keepAccess = true;
    // The file as messages name it, where the path the update works through
    // is another (a name through a folder's descriptor); empty: the path.
    std::string shownAs;
    // How a wait for another holder of the lock is told and bounded (a
    // window passes one it can cancel).
    LockWait wait;
    // The store's own lock, for a store that has one; empty: path's
    // FileUpdateLock.
    StoreLockTaker lock;
};

struct StoreUpdateResult
{
    bool ok = false;      // the file holds this process's operations (or needed none)
    bool written = false; // the file was replaced
    bool damaged = false; // the file was found damaged
    std::string keptAs;   // where a copy of the damaged file is kept
    std::string error;    // why not, or what was damaged; names the file
};

// Under path's FileUpdateLock: read, apply, replace. Messages start with
// what (such as "the settings file") and name the file. The folder must exist.
StoreUpdateResult UpdateStore(const std::string& path, const std::string& what, const StoreUpdateSteps& steps,
                              const StoreUpdateOptions& options = {});

} // namespace kvnplatform
