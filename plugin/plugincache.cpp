#include "plugin/plugincache.h"

#include "kvnservices/kvnlogger.h"
#include "kvnservices/kvnservicesutil.h"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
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
    CacheFilePath result;
    const wxString root = CacheRoot();
    if (mkdir(root.fn_str(), 0700) != 0 && errno != EEXIST)
    {
        KVN_LOG_ERROR << "Cannot create the cache folder " << root << ": " << std::strerror(errno);
        return result;
    }
    static boost::uuids::random_generator generator;
    for (int attempt = 0; attempt < kAttempts; ++attempt)
    {
        const wxString name = wxString::FromAscii(boost::uuids::to_string(generator()).c_str());
        const wxString folder = root + wxFILE_SEP_PATH + name;
        // mkdir fails on anything already there, a link included: the
        // folder is always this download's own.
        if (mkdir(folder.fn_str(), 0700) != 0)
        {
            if (errno == EEXIST)
                continue;
            KVN_LOG_ERROR << "Cannot create the download folder " << folder << ": " << std::strerror(errno);
            return result;
        }
        // The process's umask may have taken bits away, never added any.
        chmod(folder.fn_str(), 0700);
        if (!IsPrivateFolder(folder))
        {
            KVN_LOG_ERROR << "The download folder " << folder << " is not private";
            return result;
        }
        result.filePath = folder + wxFILE_SEP_PATH + wxS("image.cache");
        result.folderName = name;
        return result;
    }
    KVN_LOG_ERROR << "No new download folder under " << root;
    return result;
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
