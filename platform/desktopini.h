#pragma once

// Reading and writing single values of an INI file such as a folder's
// Desktop.ini. Section and key names match ignoring case; every other line of
// the file (comments, other sections and keys, their order) is kept as it was.

#include <wx/string.h>

namespace kvnplatform
{

// Largest INI file read; a larger one is neither read nor rewritten.
constexpr long long kMaxProfileFileSize = 1024 * 1024;

// Whether the file exists and is larger than kMaxProfileFileSize.
bool IsProfileFileTooLarge(const wxString& path);

// Sets key=value in [section], adding the section or key when missing and
// creating the file when needed. The file is written whole beside its name
// and renamed over it; a link at the name is replaced, never followed. False
// when the file is read-only, too large, not a file or cannot be written.
bool WriteProfileString(const wxString& section, const wxString& key, const wxString& value,
                        const wxString& path);

// The value of key in [section], or defaultValue when the file, the section
// or the key is missing (a link at the file's name is not followed). At most maxChars characters are returned.
wxString GetProfileString(const wxString& section, const wxString& key, const wxString& defaultValue,
                          const wxString& path, size_t maxChars = 400);

} // namespace kvnplatform
