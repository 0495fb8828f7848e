#pragma once

// The plug-in's file cache: one fresh folder per download under
// "KVNPluginCache" in the configuration directory, readable by the user
// alone, and the order in which its page files become images. The process
// that made a download folder holds a lock on it until the folder goes, so
// that a later download clears what a process that ended without removing
// its folders (killed) left, and never a folder a running process uses.

#include "plugin/kvnplugin.h"

#include <wx/string.h>

#include <vector>

namespace kvnplatform
{
struct LockWait;
}

namespace kvn
{

struct CacheFilePath
{
    wxString filePath;   // "image.cache" in the download folder
    wxString folderName; // the download folder's name (a UUID)
};

// The cache root: the configuration directory and "KVNPluginCache".
KVNPLUGIN_API wxString CacheRoot();

// Makes a new download folder (mode 0700, never one that existed before)
// under the cache root, locked by this process, and returns the path of its
// requested file. An empty filePath when no folder could be made. Folders
// that no running process holds are removed first.
// Another process holding the cache root's lock (making or clearing folders)
// is waited for as wait says: told after a second (on standard error by
// default), given up at its deadline (LockWait's default) or its cancel,
// with an error in the log naming the holder and an empty filePath. The
// clearing, which can wait for a later download, is left for then when the
// lock is not had by the time the wait would be told; the log says so once.
KVNPLUGIN_API CacheFilePath MakeCacheFilePath();
KVNPLUGIN_API CacheFilePath MakeCacheFilePath(const kvnplatform::LockWait& wait);

// Removes the download folder (the folder of a MakeCacheFilePath file) with
// all it holds, and lets go of its lock.
KVNPLUGIN_API void RemoveCacheFolder(const wxString& folder);

// The download folder is gone (removed by whoever held its last file): its
// lock goes too.
KVNPLUGIN_API void ForgetCacheFolder(const wxString& folder);

// The ".cache" files (letter case ignored) directly in folder, in page
// order: the page number before the extension counts as a number (image2
// before image10); a file without a number comes first, others by name.
KVNPLUGIN_API std::vector<wxString> ListCacheFiles(const wxString& folder);

// The page number in a cache file's name ("image12.cache" gives 12), 0 for none.
KVNPLUGIN_API long PageNumberOf(const wxString& fileName);

} // namespace kvn
