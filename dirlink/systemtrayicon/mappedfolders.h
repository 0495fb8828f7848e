#pragma once

// The mapped folders the tray menu lists, read from the mapping file with a
// reader of its own: only servers and folders are read, never a password
// file.

#include <wx/string.h>

#include <cstddef>
#include <vector>

class named_mutex;
class wxXmlDocument;

struct MappedFolderEntry
{
    wxString displayName;
    wxString mailboxName;
    wxString folder;
    long folderStatus = 0;
    long serverStatus = 0;
};

using MappedFolderList = std::vector<MappedFolderEntry>;

// Folder items take the command ids from kFirstFolderCommand on; the range
// ends below the menu's own commands, which bounds the list.
constexpr int kFirstFolderCommand = 4000;
constexpr int kLastFolderCommand = 4999;
constexpr std::size_t kMaxListedFolders = kLastFolderCommand - kFirstFolderCommand + 1;

// The mutex every reader and writer of the mapping file holds.
extern const wxChar kMappingMutexName[];

// The mapping file: the configuration directory's "Dirlink" folder (created
// when missing) and "KVN_Dirlink.xml".
wxString MappingFilePath();

// Appends the folders of a loaded mapping file (root "Dirlink") in file
// order, each folder text once (the first mapping wins), at most
// kMaxListedFolders in all. Returns false when the root is not "Dirlink".
bool ParseMappingFile(const wxXmlDocument& document, MappedFolderList& entries);

// Reads the mapping file at path while holding mutex. A missing, unreadable
// or malformed file gives no entries; the mutex is released in every case.
MappedFolderList ReadMappedFolders(const wxString& path, named_mutex& mutex);

// The menu text of a folder: its last component without the extension, or
// the whole path when that is empty; '&' is doubled so that it shows as is.
wxString FolderMenuLabel(const wxString& folder);
