/*
 * Names files and folders after the process that makes them, and removes those whose process has
 * ended. OwnProcessMark supplies the mark for new names; the clean-up reads it back with
 * ReadMarkAndCounter and asks MakerMayRun before it touches an entry. Both public clean-up
 * functions share RemoveEntriesOfEndedMakers, which works relative to one open directory, and
 * folders are emptied by the recursive RemoveEntryAt. Where it is unclear whether a maker still
 * runs, the entry stays.
 */
#include "platform/leftovers.h"

#include "platform/processlist.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kvnplatform
{

std::string OwnProcessMark()
{
    unsigned long long start = 0;
    char state = 0;
    // A start left at 0 gives "PID-0", which MakerMayRun takes as not known, so that the process
    // number alone decides.
    ReadProcessStat(::getpid(), start, state);
    return std::to_string(::getpid()) + "-" + std::to_string(start);
}

namespace
{

bool ReadNumber(const std::string& text, std::size_t& pos, unsigned long long& value)
{
    std::size_t end = pos;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9' && end - pos < 20)
        ++end;
    // A run of more than 20 digits is refused, not cut. A 20-digit value too large for the type
    // becomes the largest one in strtoull.
    if (end == pos || (end < text.size() && text[end] >= '0' && text[end] <= '9'))
        return false;
    value = std::strtoull(text.substr(pos, end - pos).c_str(), nullptr, 10);
    pos = end;
    return true;
}

} // namespace

bool ReadProcessMark(const std::string& text, std::size_t& pos, pid_t& pid, unsigned long long& start)
{
    std::size_t at = pos;
    unsigned long long number = 0;
    // Zero is refused because kill would take it as the caller's process group, and larger numbers
    // would not fit pid_t.
    if (!ReadNumber(text, at, number) || number == 0 || number > 0x7fffffffULL)
        return false;
    pid = static_cast<pid_t>(number);
    start = 0;
    std::size_t after = at;
    if (after < text.size() && text[after] == '-')
    {
        ++after;
        unsigned long long value = 0;
        // In "4711-98765-3" pos ends at 10, on the second dash; in "4711-x" it ends at 4, on the
        // first, and start stays 0.
        if (ReadNumber(text, after, value))
        {
            start = value;
            at = after;
        }
    }
    pos = at;
    return true;
}

bool MakerMayRun(pid_t pid, unsigned long long start)
{
    if (pid <= 0)
        return false;
    // Signal 0 only tests for the process. Another error, such as EPERM for another user's
    // process, does not mean that it has ended.
    if (::kill(pid, 0) != 0 && errno == ESRCH)
        return false;
    unsigned long long started = 0;
    char state = 0;
    if (!ReadProcessStat(pid, started, state))
        return true;
    // A zombie has ended; a number taken again is another process.
    return state != 'Z' && (start == 0 || started == start);
}

namespace
{

// "PID-START-N", or an older "PID-N" (start 0), and nothing after it.
bool ReadMarkAndCounter(const std::string& name, std::size_t at, pid_t& pid, unsigned long long& start)
{
    const std::size_t begin = at;
    if (!ReadProcessMark(name, at, pid, start))
        return false;
    if (at == name.size())
    {
        // "PID-N": what was read as the start is the counter.
        start = 0;
        // A bare "PID" also ends here and is refused, as it has no counter.
        return name.find('-', begin) != std::string::npos;
    }
    unsigned long long counter = 0;
    return name[at] == '-' && ReadNumber(name, ++at, counter) && at == name.size();
}

} // namespace

namespace
{

enum class EntryKind
{
    File,
    OwnFolder,
};

int RemoveEntriesOfEndedMakers(const std::string& folder,
                               const std::function<std::size_t(const std::string&)>& markAt, EntryKind kind,
                               const std::function<void(const std::string&)>& removed)
{
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* dir = fd >= 0 ? ::fdopendir(fd) : nullptr;
    if (!dir)
    {
        if (fd >= 0)
            ::close(fd);
        return 0;
    }
    int count = 0;
    while (const dirent* entry = ::readdir(dir))
    {
        const std::string name = entry->d_name;
        const std::size_t at = markAt(name);
        pid_t pid = 0;
        unsigned long long start = 0;
        struct stat info
        {
        };
        // The checks go from the name to the process to the entry itself. AT_SYMLINK_NOFOLLOW
        // makes a link show as a link, which neither kind accepts.
        if (at == std::string::npos || !ReadMarkAndCounter(name, at, pid, start) || MakerMayRun(pid, start) ||
            ::fstatat(::dirfd(dir), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        // A folder in a place several users share may be another user's.
        const bool wanted = kind == EntryKind::File ? S_ISREG(info.st_mode)
                                                    : S_ISDIR(info.st_mode) && info.st_uid == ::geteuid();
        if (!wanted)
            continue;
        if (kind == EntryKind::File ? ::unlinkat(::dirfd(dir), name.c_str(), 0) == 0
                                    : RemoveEntryAt(::dirfd(dir), name))
        {
            ++count;
            if (removed)
                removed(name);
        }
    }
    ::closedir(dir);
    return count;
}

} // namespace

int RemoveFilesOfEndedMakers(const std::string& folder,
                             const std::function<std::size_t(const std::string&)>& markAt,
                             const std::function<void(const std::string&)>& removed)
{
    return RemoveEntriesOfEndedMakers(folder, markAt, EntryKind::File, removed);
}

int RemoveFoldersOfEndedMakers(const std::string& parent, const std::string& prefix)
{
    return RemoveEntriesOfEndedMakers(
        parent,
        [&](const std::string& name)
        {
            return name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0
                       ? prefix.size()
                       : std::string::npos;
        },
        EntryKind::OwnFolder, nullptr);
}

std::string MakeFolderOfOwnProcess(const std::string& parent, const std::string& prefix)
{
    const std::string base = parent + "/" + prefix + OwnProcessMark() + "-";
    // A folder of this very mark can be there only from before a restart of
    // the machine; it is left as it is.
    for (unsigned counter = 0; counter < 100; ++counter)
    {
        const std::string path = base + std::to_string(counter);
        // mkdir tests and takes the name in one step, so two threads cannot get the same folder.
        // Only EEXIST leads to the next counter.
        if (::mkdir(path.c_str(), 0700) == 0)
            return path;
        if (errno != EEXIST)
            break;
    }
    return std::string();
}

std::string PartFileNameFor(const std::string& name, unsigned counter)
{
    return "." + name + ".part-" + OwnProcessMark() + "-" + std::to_string(counter);
}

std::size_t PartFileMarkAt(const std::string& name)
{
    static const std::string kPart = ".part-";
    // The last ".part-" counts, as the name before it may contain one too. In
    // ".a.txt.part-4711-98765-0" it is at 6 and the result is 12.
    const std::size_t part = name.rfind(kPart);
    // A hidden name with something before the part's mark.
    if (name.empty() || name[0] != '.' || part == std::string::npos || part < 2)
        return std::string::npos;
    return part + kPart.size();
}

bool RemoveEntryAt(int dirfd, const std::string& name)
{
    // Without flags unlinkat removes a link itself, not its target, and refuses a folder with
    // EISDIR on Linux or EPERM by POSIX.
    if (::unlinkat(dirfd, name.c_str(), 0) == 0 || errno == ENOENT)
        return true;
    if (errno != EISDIR && errno != EPERM)
        return false;
    // O_NOFOLLOW makes the open fail if a link has taken the folder's place since.
    const int folder = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0)
        return false;
    DIR* dir = ::fdopendir(folder);
    if (!dir)
    {
        ::close(folder);
        return false;
    }
    bool all = true;
    while (const dirent* entry = ::readdir(dir))
    {
        const std::string child = entry->d_name;
        // The call stands before "&& all" so that the other entries are still removed after one
        // failure. Following ".." would lead out of the folder.
        if (child != "." && child != "..")
            all = RemoveEntryAt(::dirfd(dir), child) && all;
    }
    ::closedir(dir);
    return all && (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT);
}

} // namespace kvnplatform
