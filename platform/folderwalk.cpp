#include "platform/folderwalk.h"

#include "platform/username.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <grp.h>

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kvnplatform
{

FolderDescriptor& FolderDescriptor::operator=(FolderDescriptor&& other) noexcept
{
    if (this != &other)
    {
        Reset(other.m_fd);
        other.m_fd = -1;
    }
    return *this;
}

void FolderDescriptor::Reset(int fd)
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = fd;
}

std::string FolderDescriptor::Path() const
{
    return "/proc/self/fd/" + std::to_string(m_fd);
}

bool ReachedFolder::OfItsOwn() const
{
    return Reached() && handedOverAt.empty() && (owner == 0 || owner == ::geteuid());
}

namespace
{

// As many links as the system follows on one path.
constexpr int kMaxLinks = 40;

void SplitInto(const std::string& path, std::deque<std::string>& parts, bool atFront)
{
    std::deque<std::string> split;
    std::string::size_type start = 0;
    while (start <= path.size())
    {
        std::string::size_type end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        if (end > start)
            split.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    if (atFront)
        parts.insert(parts.begin(), split.begin(), split.end());
    else
        parts.insert(parts.end(), split.begin(), split.end());
}

std::string Join(const std::string& folder, const std::string& name)
{
    return folder == "/" ? "/" + name : folder + "/" + name;
}

std::string Above(const std::string& folder)
{
    const std::string::size_type slash = folder.rfind('/');
    return slash == 0 || slash == std::string::npos ? "/" : folder.substr(0, slash);
}

std::string GroupName(gid_t group)
{
    const struct group* entry = ::getgrgid(group);
    return entry != nullptr && entry->gr_name != nullptr ? std::string(entry->gr_name)
                                                         : std::to_string(group);
}

// Why a folder that the way goes through may be changed by others than its
// owner, who could then put a link or a folder of theirs in the way; empty
// when it may not. A sticky folder leaves each name to its owner, whom the
// step into it looks at. A folder of this user's own that its group may
// write is the user's choice, and counts for a user who is not root.
std::string SharedFolderProblem(const struct stat& folder, const std::string& shown)
{
    if ((folder.st_mode & S_ISVTX) != 0)
        return std::string();
    if ((folder.st_mode & S_IWOTH) != 0)
        return shown + " may be changed by every user (anyone may write it, and it is not sticky)";
    const uid_t self = ::geteuid();
    if ((folder.st_mode & S_IWGRP) != 0 && (self == 0 || folder.st_uid != self))
        return shown + " may be changed by the members of the group " + GroupName(folder.st_gid) +
               " (they may write it, and it is not sticky)";
    return std::string();
}

std::string Kind(const struct stat& info)
{
    return S_ISLNK(info.st_mode) ? "a link" : S_ISDIR(info.st_mode) ? "a folder" : "a file";
}

} // namespace

ReachedFolder ReachFolder(const std::string& given, MissingFolders missing, mode_t mode)
{
    ReachedFolder result;
    const auto fail = [&result](const std::string& why) -> ReachedFolder
    {
        result.folder.Reset();
        result.whole = false;
        result.problem = why;
        return std::move(result);
    };
    std::string path = given;
    if (path.empty())
        return fail("an empty path names no folder");
    if (path[0] != '/')
    {
        // The working folder's own way is walked too.
        char* cwd = ::getcwd(nullptr, 0);
        if (cwd == nullptr)
            return fail(given + " cannot be reached: the working folder has no path (" +
                        std::strerror(errno) + ")");
        path = std::string(cwd) + "/" + path;
        std::free(cwd);
    }
    const uid_t self = ::geteuid();
    std::deque<std::string> parts;
    SplitInto(path, parts, false);

    FolderDescriptor current(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat here;
    if (!current.IsOpen() || ::fstat(current.Get(), &here) != 0)
        return fail(std::string("/ cannot be opened: ") + std::strerror(errno));
    std::string walked = "/";
    // The user other than root and this one whose folders the way is in
    // from handedOverAt on: 0 while there is none.
    uid_t controller = 0;
    int links = 0;

    // A step onto an entry of the given owner: once the way is in a user's
    // hands, it stays in that user's folders.
    const auto step = [&](const struct stat& entry, const std::string& shown) -> std::string
    {
        if (controller != 0 && entry.st_uid != controller)
            return shown + " is " + Kind(entry) + " of the user " + ShownUserName(entry.st_uid) +
                   ", reached through " + result.handedOverAt + ", which the user " +
                   ShownUserName(controller) + " controls";
        if (controller == 0 && entry.st_uid != 0 && entry.st_uid != self)
        {
            controller = entry.st_uid;
            result.handedOverAt = shown;
        }
        return std::string();
    };

    while (!parts.empty())
    {
        const std::string name = parts.front();
        parts.pop_front();
        if (name == ".")
            continue;
        std::string why = SharedFolderProblem(here, walked);
        if (!why.empty())
            return fail(why);
        if (name == "..")
        {
            FolderDescriptor up(::openat(current.Get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
            struct stat info;
            if (!up.IsOpen() || ::fstat(up.Get(), &info) != 0)
                return fail(Join(walked, "..") + " cannot be reached: " + std::strerror(errno));
            if (!(why = step(info, Above(walked))).empty())
                return fail(why);
            current = std::move(up);
            here = info;
            walked = Above(walked);
            continue;
        }
        const std::string next = Join(walked, name);
        FolderDescriptor entry(::openat(current.Get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (!entry.IsOpen() && errno == ENOENT)
        {
            // Nothing is made in a folder another user controls: it would
            // be this user's there, where that user decides.
            if (missing == MissingFolders::Allow || (missing == MissingFolders::Make && controller != 0))
            {
                parts.push_front(name);
                break;
            }
            if (missing == MissingFolders::Refuse)
                return fail(next + " is not there");
            // Made where the descriptor is; one that another process made
            // meanwhile is looked at as any other.
            if (::mkdirat(current.Get(), name.c_str(), mode) != 0 && errno != EEXIST)
                return fail("cannot make the folder " + next + ": " + std::strerror(errno));
            entry.Reset(::openat(current.Get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        }
        struct stat info;
        if (!entry.IsOpen() || ::fstat(entry.Get(), &info) != 0)
            return fail(next + " cannot be reached: " + std::strerror(errno));
        if (!(why = step(info, next)).empty())
            return fail(why);
        if (S_ISLNK(info.st_mode))
        {
            if (++links > kMaxLinks)
                return fail(next + " cannot be reached: " + std::strerror(ELOOP));
            char target[PATH_MAX];
            const ssize_t length = ::readlinkat(entry.Get(), "", target, sizeof target);
            if (length <= 0 || static_cast<size_t>(length) >= sizeof target)
                return fail(next + " is a link that cannot be read");
            const std::string to(target, static_cast<size_t>(length));
            SplitInto(to, parts, true);
            if (to[0] == '/')
            {
                FolderDescriptor top(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
                struct stat topInfo;
                if (!top.IsOpen() || ::fstat(top.Get(), &topInfo) != 0)
                    return fail(std::string("/ cannot be opened: ") + std::strerror(errno));
                if (controller != 0 && topInfo.st_uid != controller)
                    return fail(next + " is a link to " + to + ", outside the folders of the user " +
                                ShownUserName(controller) + ", who controls " + result.handedOverAt);
                current = std::move(top);
                here = topInfo;
                walked = "/";
            }
            continue;
        }
        if (!S_ISDIR(info.st_mode))
            return fail(next + " is not a folder");
        current = std::move(entry);
        here = info;
        walked = next;
    }
    const std::string why = SharedFolderProblem(here, walked);
    if (!why.empty())
        return fail(why);
    result.whole = parts.empty();
    result.owner = controller != 0 ? controller : here.st_uid;
    result.folder = std::move(current);
    return result;
}

} // namespace kvnplatform
