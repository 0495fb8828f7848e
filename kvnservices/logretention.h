#pragma once

// Retention of log files: what the log folder keeps when a process ends.
// Internal to the suite; exported for its diagnosis tools and tests.

#include "kvnservices/kvnservicesapi.h"

#include <wx/string.h>

#include <chrono>
#include <cstdint>

namespace kvn::logging
{

// True when fileName (no folder) is a log file of that name:
// <logFileName>_YYYY_MM_DD_hh_mm_ss_NNNNN.log (five or more counter digits).
KVNSERVICES_API bool IsLogFileName(const wxString& fileName, const wxString& logFileName);

// Deletes the older log files of logFileName in folder. Newest first (by the
// start time in the name, then the counter), files are kept while the running
// total stays below sizeLimit and their index below countLimit; the file at
// which the walk stops stays, and so do the rest of its run (same stem).
// Files that another process is still writing are never deleted, nor any
// file that is not a log file of that name.
KVNSERVICES_API void PruneLogFiles(const wxString& folder, const wxString& logFileName,
                                   std::uint64_t sizeLimit, std::uint32_t countLimit);

// Marks a log file as being written by this process until released (or the
// process ends), so that other processes' pruning leaves it alone.
class KVNSERVICES_API LogFileClaim
{
public:
    // Pruning holds a file's lock only for a moment: a holder that keeps it
    // longer is not waited for beyond this.
    static constexpr std::chrono::milliseconds kGiveUpAfter{1000};

    LogFileClaim() = default;
    ~LogFileClaim();
    LogFileClaim(const LogFileClaim&) = delete;
    LogFileClaim& operator=(const LogFileClaim&) = delete;

    // Claims the log file at path. A file of this user's is made readable by
    // its owner alone first: whoever may open it may lock it and so hold up
    // the claim. A process holding it locked is waited for up to giveUpAfter;
    // then the claim is given up with one line on standard error naming that
    // process, and the log is written on unclaimed (a log never stops its
    // program). True when claimed.
    bool Claim(const wxString& path, std::chrono::milliseconds giveUpAfter = kGiveUpAfter);
    void Release();

private:
    int m_fd = -1;
};

} // namespace kvn::logging
