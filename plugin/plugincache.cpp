#include "plugin/plugincache.h"

#include "kvnservices/kvnlogger.h"
#include "kvnservices/kvnservicesutil.h"
#include "platform/atomicfile.h"
#include "platform/leftovers.h"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <wx/dir.h>
#include <wx/filename.h>

namespace kvn
{

namespace
{

const int kAttempts = 8;

// True when path is a real folder (not a link) of this user with mode 0700.
bool IsPrivateFolder(const wxString& path)
{
    struct stat info = {};
    if (lstat(path.fn_str(), &info) != 0)
        return false;
    return S_ISDIR(info.st_mode) && info.st_uid == geteuid() && (info.st_mode & 0777) == 0700;
}

// The download folders this process made and still has, by name, each with
// the descriptor that holds its lock.
std::mutex g_heldLock;
std::map<wxString, int> g_held;

// Why a wait for the cache root's lock ended without it.
std::string WhyNotHad(int error, pid_t holder)
{
    switch (error)
    {
    case ETIMEDOUT:
        return "it is held by " + kvnplatform::DescribeProcess(holder) + "; given up after waiting";
    case ECANCELED:
        return "it is held by " + kvnplatform::DescribeProcess(holder) + "; the wait was cancelled";
    default:
        return std::strerror(error);
    }
}

// Removes the download folders under the cache root (open at root, named
// rootPath) that no process holds. A maker takes the root's lock shared from
// making a folder to locking it, this exclusive: a folder is never taken
// between the two. Another holder of the root's lock is waited for until
// the wait would be told, not beyond: what it leaves goes at a later
// download, and the log says so once.
void RemoveFoldersNobodyHolds(int root, const wxString& rootPath, const kvnplatform::LockWait& wait)
{
    kvnplatform::LockWait untilTold = wait;
    untilTold.giveUpAfter = std::min(wait.tellAfter, wait.giveUpAfter);
    untilTold.tellAfter = untilTold.giveUpAfter;
    untilTold.waiting = [](const std::string&, pid_t) {};
    pid_t holder = 0;
    const int error = kvnplatform::TakeFileLock(root, LOCK_EX, rootPath.utf8_string(), untilTold, holder);
    if (error != 0)
    {
        KVN_LOG_WARNING << "Left clearing the cache folder " << rootPath
                        << " for later: " << WhyNotHad(error, holder);
        return;
    }
    const int listed = ::openat(root, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* dir = listed >= 0 ? ::fdopendir(listed) : nullptr;
    if (!dir && listed >= 0)
        ::close(listed);
    std::vector<std::string> free;
    while (dir)
    {
        const dirent* entry = ::readdir(dir);
        if (!entry)
            break;
        const std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        const int folder = ::openat(root, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (folder < 0)
            continue;
        // This process's own folders are held through another descriptor,
        // which the lock tells apart as well.
        if (::flock(folder, LOCK_EX | LOCK_NB) == 0)
            free.push_back(name);
        ::close(folder);
    }
    if (dir)
        ::closedir(dir);
    for (const std::string& name : free)
    {
        if (kvnplatform::RemoveEntryAt(root, name))
            KVN_LOG_INFO << "Removed the download folder " << wxString::FromUTF8(name)
                         << " that an ended process left";
    }
    ::flock(root, LOCK_UN);
}

} // namespace

wxString CacheRoot()
{
    wxString root = KVNServicesUtil::GetConfigDirectory();
    if (!root.empty() && !wxFileName::IsPathSeparator(root.Last()))
        root += wxFILE_SEP_PATH;
    return root + wxS("KVNPluginCache");
}

CacheFilePath MakeCacheFilePath()
{
    return MakeCacheFilePath(kvnplatform::LockWait());
}

CacheFilePath MakeCacheFilePath(const kvnplatform::LockWait& wait)
{
    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    CacheFilePath result;
    const wxString root = CacheRoot();
    if (mkdir(root.fn_str(), 0700) != 0 && errno != EEXIST)
    {
        KVN_LOG_ERROR << "Cannot create the cache folder " << root << ": " << std::strerror(errno);
        return result;
    }
    const int rootFd = ::open(root.fn_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (rootFd < 0)
    {
        KVN_LOG_ERROR << "Cannot open the cache folder " << root << ": " << std::strerror(errno);
        return result;
    }
    RemoveFoldersNobodyHolds(rootFd, root, wait);
    // One wait in all: what the clearing waited counts.
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    kvnplatform::LockWait rest = wait;
    rest.giveUpAfter = std::max(wait.giveUpAfter - spent, std::chrono::milliseconds(0));
    rest.tellAfter = std::max(wait.tellAfter - spent, std::chrono::milliseconds(0));
    pid_t holder = 0;
    const int error = kvnplatform::TakeFileLock(rootFd, LOCK_SH, root.utf8_string(), rest, holder);
    if (error != 0)
    {
        KVN_LOG_ERROR << "Cannot use the cache folder " << root << ": " << WhyNotHad(error, holder);
        ::close(rootFd);
        return result;
    }
    static boost::uuids::random_generator generator;
    for (int attempt = 0; attempt < kAttempts; ++attempt)
    {
        const wxString name = wxString::FromAscii(boost::uuids::to_string(generator()).c_str());
        const wxString folder = root + wxFILE_SEP_PATH + name;
        // mkdir fails on anything already there, a link included: the
        // folder is always this download's own.
        if (mkdirat(rootFd, name.utf8_str(), 0700) != 0)
        {
            if (errno == EEXIST)
                continue;
            KVN_LOG_ERROR << "Cannot create the download folder " << folder << ": " << std::strerror(errno);
            break;
        }
        const int held = ::openat(rootFd, name.utf8_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (held < 0 || ::flock(held, LOCK_EX | LOCK_NB) != 0)
        {
            KVN_LOG_ERROR << "Cannot lock the download folder " << folder << ": " << std::strerror(errno);
            if (held >= 0)
                ::close(held);
            unlinkat(rootFd, name.utf8_str(), AT_REMOVEDIR);
            break;
        }
        // The process's umask may have taken bits away, never added any.
        fchmod(held, 0700);
        if (!IsPrivateFolder(folder))
        {
            KVN_LOG_ERROR << "The download folder " << folder << " is not private";
            ::close(held);
            break;
        }
        {
            std::lock_guard<std::mutex> lock(g_heldLock);
            g_held[name] = held;
        }
        result.filePath = folder + wxFILE_SEP_PATH + wxS("image.cache");
        result.folderName = name;
        break;
    }
    if (result.filePath.empty())
        KVN_LOG_ERROR << "No new download folder under " << root;
    ::flock(rootFd, LOCK_UN);
    ::close(rootFd);
    return result;
}

void RemoveCacheFolder(const wxString& folder)
{
    const wxFileName path(folder);
    const int parent = ::open(path.GetPath().fn_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parent >= 0)
    {
        kvnplatform::RemoveEntryAt(parent, path.GetFullName().utf8_string());
        ::close(parent);
    }
    ForgetCacheFolder(folder);
}

void ForgetCacheFolder(const wxString& folder)
{
    std::lock_guard<std::mutex> lock(g_heldLock);
    const auto held = g_held.find(wxFileName(folder).GetFullName());
    if (held == g_held.end())
        return;
    ::close(held->second);
    g_held.erase(held);
}

long PageNumberOf(const wxString& fileName)
{
    const wxString base = wxFileName(fileName).GetName();
    size_t start = base.length();
    while (start > 0 && wxIsdigit(base[start - 1]))
        --start;
    unsigned long number = 0;
    if (start == base.length() || !base.Mid(start).ToULong(&number, 10))
        return 0;
    return static_cast<long>(number);
}

std::vector<wxString> ListCacheFiles(const wxString& folder)
{
    std::vector<wxString> names;
    wxDir dir;
    if (!wxDir::Exists(folder) || !dir.Open(folder))
        return names;
    wxString name;
    for (bool more = dir.GetFirst(&name, wxEmptyString, wxDIR_FILES); more; more = dir.GetNext(&name))
    {
        if (wxFileName(name).GetExt().CmpNoCase(wxS("cache")) == 0)
            names.push_back(name);
    }
    std::sort(names.begin(), names.end(),
              [](const wxString& a, const wxString& b)
              {
                  const long pageA = PageNumberOf(a);
                  const long pageB = PageNumberOf(b);
                  if (pageA != pageB)
                      return pageA < pageB;
                  return a < b;
              });
    return names;
}

} // namespace kvn
