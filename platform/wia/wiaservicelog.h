#pragma once

// The service log: every line the service and its drivers write through
// wiasDebugTrace and wiasDebugError, as
//   "17-12-2026 04:13:16 <Trace> [libKVNWIA2Plugin.so] text"
// to the log file when one is set, and to a bounded in-memory list that
// tests and the service's status answer read.

#include "platform/wia/wiaservice.h"

#include <string>
#include <vector>

// Opens (appends to) path; an empty path stops writing to a file.
WIASERVICE_API bool SetWiaServiceLogFile(const std::string& path);
// Writes the lines still buffered to the log file. The drivers' trace lines
// are buffered; error lines and the service's own lines are written at once,
// and the service flushes at the end of every request it answers.
WIASERVICE_API void FlushWiaServiceLog();
// Adds one line of the service's own.
WIASERVICE_API void WriteWiaServiceLog(bool error, const std::string& source, const std::string& text);
// The texts of the newest lines (without time and module), oldest first.
struct WiaLogLine
{
    bool error;
    std::string module;
    std::string text;
};
WIASERVICE_API std::vector<WiaLogLine> WiaServiceLogLines();
WIASERVICE_API void ClearWiaServiceLogLines();
