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

// Renames the file to a new name beside it ("<name>.unreadable-<date>-<time>",
// with a number added when that is taken), so that what replaces it does not
// destroy it. Returns the new path, or empty when it could not be moved.
KVNSERVICES_API wxString KeepAside(const wxString& path);

// Writes bytes to a temporary file beside path, flushes it and renames it over
// path, so that on failure the previous file is still there. The new file
// gets mode (before the umask).
KVNSERVICES_API bool WriteReplacing(const wxString& path, const std::string& bytes, mode_t mode = 0666);

} // namespace ConfigFile
