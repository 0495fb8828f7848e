#pragma once

// The plug-in's file cache: one fresh folder per download under
// "KVNPluginCache" in the configuration directory, readable by the user
// alone, and the order in which its page files become images.

#include "plugin/kvnplugin.h"

#include <wx/string.h>

#include <vector>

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
// under the cache root and returns the path of its requested file. An empty
// filePath when no folder could be made.
KVNPLUGIN_API CacheFilePath MakeCacheFilePath();

// The ".cache" files (letter case ignored) directly in folder, in page
// order: the page number before the extension counts as a number (image2
// before image10); a file without a number comes first, others by name.
KVNPLUGIN_API std::vector<wxString> ListCacheFiles(const wxString& folder);

// The page number in a cache file's name ("image12.cache" gives 12), 0 for none.
KVNPLUGIN_API long PageNumberOf(const wxString& fileName);

} // namespace kvn
