#pragma once

// Reading and writing single values of an INI file such as a folder's
// Desktop.ini. Section and key names match ignoring case; every other line of
// the file (comments, other sections and keys, their order) is kept as it was.

#include "platform/atomicfile.h"

#include <wx/string.h>

namespace kvnplatform
{

// An exclusive lock on changes of the Desktop.ini in a folder: every writer
// that reads the file, changes it and writes it back holds it across all
// three, so that none writes over a change it never read. The lock is on the
// folder itself (an open descriptor of it, kept by the caller), since a lock
// file beside Desktop.ini would be left in every folder that has one.
// Construction waits for another holder as a FileUpdateLock does: told on
// standard error after a second and given up after LockWait's default
// deadline, or as wait says; anyone who may read the folder can hold it.
class FolderIniLock
{
public:
    explicit FolderIniLock(int folderFd);
    FolderIniLock(int folderFd, const LockWait& wait);
    ~FolderIniLock();
    FolderIniLock(const FolderIniLock&) = delete;
    FolderIniLock& operator=(const FolderIniLock&) = delete;

    bool Held() const { return m_held; }
    // The process that held the folder when the wait ended; 0 when unknown.
    pid_t Holder() const { return m_holder; }

private:
    int m_fd;
    bool m_held = false;
    pid_t m_holder = 0;
};

// Largest INI file read; a larger one is neither read nor rewritten.
constexpr long long kMaxProfileFileSize = 1024 * 1024;

// Whether the file exists and is larger than kMaxProfileFileSize.
bool IsProfileFileTooLarge(const wxString& path);

// Why the INI file at path cannot be read and rewritten as text: empty when
// it can or is not there. A file is text in UTF-8, or in UTF-8 or UTF-16
// (either byte order) after its byte-order mark; a rewrite keeps the encoding.
wxString ProfileFileRefusal(const wxString& path);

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
