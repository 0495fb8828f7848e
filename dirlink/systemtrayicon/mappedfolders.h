#pragma once

// The mapped folders the tray menu lists, read from the mapping file with a
// reader of its own: only servers and folders are read, never a password
// file.

#include "platform/atomicfile.h"

#include <wx/string.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

class named_mutex;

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

// Fills buffer with up to size bytes of the text; returns how many it gave,
// 0 at the end, a negative number when the text cannot be read.
using MappingTextSource = std::function<long(char* buffer, std::size_t size)>;

// Reads the folders of mapping-file text (root "Dirlink") in file order,
// each folder text once (the first mapping wins), and stops reading as soon
// as it has kMaxListedFolders of them and meets one more. Returns false, with
// no entries, when the text is not a mapping file: another root, text that
// is no XML before the list is complete, or a failed read.
bool ParseMappingFile(const MappingTextSource& source, MappedFolderList& entries);
// The same for text in memory.
bool ParseMappingText(const std::string& text, MappedFolderList& entries);

// Reads the mapping file at path while holding mutex, only as far as the
// listed folders go. A missing, unreadable or malformed file gives no
// entries; the mutex is released in every case. Another process holding the
// mutex is waited for as wait says; when the mutex is not taken, notTaken
// (when given) says why, naming the holder.
MappedFolderList ReadMappedFolders(const wxString& path, named_mutex& mutex,
                                   const kvnplatform::LockWait& wait = kvnplatform::LockWait(),
                                   std::string* notTaken = nullptr);

// The menu text of a folder: its last component without the extension, or
// the whole path when that is empty; '&' is doubled so that it shows as is.
wxString FolderMenuLabel(const wxString& folder);
