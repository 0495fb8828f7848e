#pragma once

// Small local files read whole (settings, preferences): a bounded read, the
// keeping aside of a file that cannot be read, and a write that replaces the
// file only once the new one is complete.

#include "kvnservices/kvnservicesapi.h"

#include <wx/string.h>

#include <cstdint>
#include <string>
#include <sys/types.h>

namespace ConfigFile
{

// The most any of these files may hold: far above what they ever need, far
// below what could stall the reader.
constexpr std::uint64_t kMaxBytes = 4u << 20;

enum class ReadResult
{
    Ok,
    Missing,
    TooLarge,
    Failed
};

// Reads the whole file into bytes (untouched unless Ok). A file above limit
// is not read at all.
KVNSERVICES_API ReadResult ReadWhole(const wxString& path, std::string& bytes,
                                     std::uint64_t limit = kMaxBytes);

// Keeps a copy of a file that cannot be read beside it
// ("<name>.unreadable-<date>-<time>", with a number added when that is
// taken), so that what replaces it does not destroy it: once per damage (a
// copy with the same bytes is not made again), with the file's mode, and a
// few copies at most, the oldest going first. The file itself stays where it
// is. Returns the copy's path, or empty when no copy could be made.
KVNSERVICES_API wxString KeepAside(const wxString& path);

// Writes bytes to a temporary file beside path, flushes it and renames it over
// path, so that on failure the previous file is still there. The new file
// gets mode (before the umask).
KVNSERVICES_API bool WriteReplacing(const wxString& path, const std::string& bytes, mode_t mode = 0666);

} // namespace ConfigFile
