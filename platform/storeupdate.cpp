/*
 * Changes a store file as one locked cycle: UpdateStore takes the lock, has the caller's steps
 * read the file and produce the new bytes, then replaces it. A damaged file is replaced only when
 * the options allow it, and then only after KeepCopyAside has a copy of it under a dated name
 * beside it. ReadStoreFile sorts what it finds into the states that steer UpdateStore. The copies'
 * names are the only record of their age, so KeptAsideCopies parses them to order the copies and
 * to let old ones go.
 */
#include "platform/storeupdate.h"

#include "platform/atomicfile.h"
#include "platform/textconv.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kvnplatform
{

namespace
{

const char* const kKeptInfix = ".unreadable-";

std::string FolderOf(const std::string& path)
{
    const std::string::size_type slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string NameOf(const std::string& path)
{
    const std::string::size_type slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A kept copy's age from its name: the stamp ("YYYYmmdd-HHMMSS") and the
// number added when that name was taken (0 without one). False for a name
// this module never makes.
bool AgeOfKeptName(const std::string& suffix, std::string& stamp, long& number)
{
    if (suffix.size() < 15 || suffix[8] != '-')
        return false;
    for (std::size_t i = 0; i < 15; ++i)
        if (i != 8 && (suffix[i] < '0' || suffix[i] > '9'))
            return false;
    stamp = suffix.substr(0, 15);
    number = 0;
    if (suffix.size() == 15)
        return true;
    // One to four digits may follow the second dash: "20240131-120000-12" has 18 characters and
    // gives 12. The limit of 20 characters also keeps number at 9999 or less, so it cannot
    // overflow.
    if (suffix[15] != '-' || suffix.size() == 16 || suffix.size() > 20)
        return false;
    for (std::size_t i = 16; i < suffix.size(); ++i)
    {
        if (suffix[i] < '0' || suffix[i] > '9')
            return false;
        number = number * 10 + (suffix[i] - '0');
    }
    return true;
}

// Reads up to size bytes at offset at, as many as there are: fewer only at
// the file's end. -1 (errno set) on failure.
ssize_t ReadAt(int fd, char* buffer, std::size_t size, off_t at)
{
    // pread leaves the descriptor's own offset alone, so KeepCopyAside can compare one open file
    // with several copies and then still copy it from the start.
    std::size_t got = 0;
    while (got < size)
    {
        const ssize_t n = ::pread(fd, buffer + got, size - got, at + static_cast<off_t>(got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

// Whether the regular files open at a and b hold the same bytes.
bool SameBytes(int a, int b)
{
    char bufferA[65536], bufferB[65536];
    for (off_t at = 0;;)
    {
        const ssize_t gotA = ReadAt(a, bufferA, sizeof bufferA, at);
        const ssize_t gotB = ReadAt(b, bufferB, sizeof bufferB, at);
        // Unequal counts mean different lengths, as ReadAt falls short only at the end; testing
        // them first also keeps memcmp within what both buffers hold.
        if (gotA < 0 || gotA != gotB || std::memcmp(bufferA, bufferB, static_cast<std::size_t>(gotA)) != 0)
            return false;
        if (gotA == 0)
            return true;
        at += gotA;
    }
}

// Copies the file open at from into the new file open at to.
bool CopyBytes(int from, int to)
{
    char buffer[65536];
    for (off_t at = 0;;)
    {
        const ssize_t got = ReadAt(from, buffer, sizeof buffer, at);
        if (got <= 0)
            return got == 0;
        if (!WriteAll(to, buffer, static_cast<std::size_t>(got)))
            return false;
        at += got;
    }
}

std::string Cause(int error)
{
    return std::strerror(error);
}

} // namespace

// Refused means that no content was read, Damaged that reading failed or passed maxBytes. bytes is
// swapped in only at the end, so the caller's string is untouched for any result but Read.
StoreReadState ReadStoreFile(const std::string& path, std::size_t maxBytes, std::string& bytes,
                             std::string& why)
{
    // O_NONBLOCK: a FIFO in the file's place must not hang the open.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
    {
        if (errno == ENOENT)
            return StoreReadState::Missing;
        why = Cause(errno);
        return StoreReadState::Refused;
    }
    struct stat info;
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))
    {
        why = ::fstat(fd, &info) != 0 ? Cause(errno)
              : S_ISDIR(info.st_mode) ? "it is a folder"
                                      : "it is not a regular file";
        ::close(fd);
        return StoreReadState::Refused;
    }
    std::string text;
    // One byte more than the limit tells a file that is larger, or grew.
    char buffer[65536];
    // With maxBytes 100, a file of exactly 100 bytes goes round again and meets the end, so it is
    // read; one of 101 leaves the loop with too much text and is damaged. A huge file costs at
    // most one buffer beyond the limit.
    while (text.size() <= maxBytes)
    {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
        {
            why = Cause(errno);
            ::close(fd);
            return StoreReadState::Damaged;
        }
        if (got == 0)
            break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    if (text.size() > maxBytes)
    {
        why = "it is larger than " + std::to_string(maxBytes) + " bytes";
        return StoreReadState::Damaged;
    }
    bytes.swap(text);
    return StoreReadState::Read;
}

// Lists the copies oldest first, an order KeepCopyAside relies on when it removes some. A folder
// that cannot be opened gives an empty list, and names that merely begin with the prefix are
// passed over.
std::vector<std::string> KeptAsideCopies(const std::string& path)
{
    struct Kept
    {
        std::string stamp;
        long number;
        std::string path;
    };
    std::vector<Kept> kept;
    const std::string folder = FolderOf(path);
    const std::string prefix = NameOf(path) + kKeptInfix;
    if (DIR* dir = ::opendir(folder.c_str()))
    {
        while (const dirent* entry = ::readdir(dir))
        {
            const std::string name = entry->d_name;
            Kept each;
            if (name.compare(0, prefix.size(), prefix) == 0 &&
                AgeOfKeptName(name.substr(prefix.size()), each.stamp, each.number))
            {
                each.path = (folder == "/" ? "" : folder) + "/" + name;
                kept.push_back(std::move(each));
            }
        }
        ::closedir(dir);
    }
    // The stamp's fixed width lets text order stand for time order. The number is compared as a
    // number: within one second 10 follows 9, where the names as text would put "-10" first.
    std::sort(kept.begin(), kept.end(),
              [](const Kept& a, const Kept& b)
              { return a.stamp != b.stamp ? a.stamp < b.stamp : a.number < b.number; });
    std::vector<std::string> paths;
    for (Kept& each : kept)
        paths.push_back(std::move(each.path));
    return paths;
}

// Succeeds with keptAs naming either an earlier copy with the same bytes or a new one. On failure
// a half-made copy is unlinked; the original is only read.
bool KeepCopyAside(const std::string& path, std::string& keptAs, std::string& why)
{
    const int from = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (from < 0)
    {
        why = Cause(errno);
        return false;
    }
    struct stat info;
    if (::fstat(from, &info) != 0 || !S_ISREG(info.st_mode))
    {
        why = "it is not a regular file";
        ::close(from);
        return false;
    }

    // The same damage is kept once.
    std::vector<std::string> kept = KeptAsideCopies(path);
    for (const std::string& each : kept)
    {
        const int other = ::open(each.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (other < 0)
            continue;
        const bool same = SameBytes(from, other);
        ::close(other);
        if (same)
        {
            ::close(from);
            keptAs = each;
            return true;
        }
    }

    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    const std::string base = path + kKeptInfix + stamp;
    // A new copy's name sorts after every copy of the same second, also
    // after one whose earlier neighbour has gone.
    long first = 0;
    // If copies without a number and with 2 remain for this second, first becomes 3: taking the
    // free 1 would make the newest copy sort before an older one.
    for (const std::string& each : kept)
    {
        std::string eachStamp;
        long number = 0;
        if (AgeOfKeptName(NameOf(each).substr(NameOf(path).size() + std::strlen(kKeptInfix)), eachStamp,
                          number) &&
            eachStamp == stamp)
            first = std::max(first, number + 1);
    }
    int to = -1;
    std::string candidate;
    // O_EXCL settles the race for a name: when another process made it meanwhile, EEXIST moves on
    // to the next number. Any other error is unlikely to depend on the number, so it ends the
    // search.
    for (long n = first; n < first + 1000 && to < 0; ++n)
    {
        candidate = n == 0 ? base : base + "-" + std::to_string(n);
        // Never through a link, never over a file there: an earlier copy stays.
        to = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (to < 0 && errno != EEXIST)
            break;
    }
    if (to < 0)
    {
        why = "no copy can be made beside it: " + Cause(errno);
        ::close(from);
        return false;
    }
    // The bytes first, under 0600; then the original's owner and mode, so
    // that the copy is never open to more than the file was.
    if (::geteuid() == 0 && ::fchown(to, info.st_uid, info.st_gid) != 0)
        info.st_mode &= ~static_cast<mode_t>(077);
    // The mode is set only after the bytes are written, and the flush comes last so that it covers
    // both. Where root could not give the copy its owner, 0640 has become 0600 by now, so a wrong
    // group gains nothing.
    bool ok = CopyBytes(from, to) && ::fchmod(to, info.st_mode & 07777) == 0 && ::fsync(to) == 0;
    const int error = errno;
    ::close(from);
    if (::close(to) != 0)
        ok = false;
    if (!ok)
    {
        ::unlink(candidate.c_str());
        why = "no copy can be made beside it: " + Cause(error);
        return false;
    }
    keptAs = candidate;

    // A few copies at most: the oldest go.
    kept = KeptAsideCopies(path);
    std::size_t left = kept.size();
    // A copy that cannot be removed still counts, so the next oldest is tried in its place: with 5
    // copies and a limit of 3, two removals must succeed before the loop stops early.
    for (std::size_t i = 0; i < kept.size() && left > kMaxKeptAsideCopies; ++i)
        if (kept[i] != candidate && ::unlink(kept[i].c_str()) == 0)
            --left;
    return true;
}

// The lock is held from before the read until the return, so no other holder of it can change the
// store between read and write. Once apply has succeeded, done, when given, is called once with
// whether the file was replaced; earlier returns do not call it.
StoreUpdateResult UpdateStore(const std::string& path, const std::string& what, const StoreUpdateSteps& steps,
                              const StoreUpdateOptions& options)
{
    StoreUpdateResult result;
    const std::string shown = ShownOnOneLine(options.shownAs.empty() ? path : options.shownAs);
    const std::string cannot = "cannot write " + what + " " + shown + ": ";
    std::shared_ptr<void> held;
    std::string notHeld;
    if (options.lock)
    {
        held = options.lock(options.wait, notHeld);
    }
    else
    {
        auto lock = std::make_shared<FileUpdateLock>(path, options.wait);
        if (lock->Held())
            held = lock;
        else
            notHeld = "its lock " +
                      // The lock is named beside the file as the user knows it.
                      ShownOnOneLine(options.shownAs.empty() ? lock->LockPath() : options.shownAs + ".lock") +
                      " cannot be taken: " + lock->Cause();
    }
    if (!held)
    {
        result.error = cannot + notHeld;
        return result;
    }
    std::string why;
    switch (steps.read(why))
    {
    case StoreReadState::Read:
    case StoreReadState::Missing:
        break;
    case StoreReadState::Refused:
        result.error = cannot + why;
        return result;
    case StoreReadState::Damaged:
        result.damaged = true;
        if (!options.keepDamagedAside)
        {
            result.error = cannot + why;
            return result;
        }
        break;
    }
    std::string bytes;
    bool unchanged = false;
    std::string refused;
    if (!steps.apply(bytes, unchanged, refused))
    {
        // apply returning false is no failure when it set unchanged: ok is then true though
        // nothing was written. For a damaged store ok comes with an error text as well, so a
        // caller must not take a filled error for failure.
        result.ok = unchanged;
        if (!unchanged)
            result.error = cannot + refused;
        else if (result.damaged)
            result.error = what + " " + shown + " is damaged (" + why + ")";
        return result;
    }
    if (result.damaged)
    {
        std::string notKept;
        if (!KeepCopyAside(path, result.keptAs, notKept))
        {
            if (steps.done)
                steps.done(false);
            result.error = cannot + why + "; it is not written over, as " + notKept;
            return result;
        }
    }
    const bool replaced = options.keepAccess ? WriteFileReplacingKeepingAccess(path, bytes, options.mode)
                                             : WriteFileReplacing(path, bytes, options.mode);
    // Taken before done runs, whose calls may change errno.
    const int writeError = errno;
    if (steps.done)
        steps.done(replaced);
    if (!replaced)
    {
        result.error = cannot + Cause(writeError);
        return result;
    }
    result.ok = true;
    result.written = true;
    if (result.damaged)
        result.error = what + " " + shown + " was damaged (" + why + "); a copy is kept as " +
                       ShownOnOneLine(result.keptAs);
    return result;
}

} // namespace kvnplatform
