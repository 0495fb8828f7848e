// The simulator's log: one line per event on standard error, with the time
// and the level, e.g. "2026-12-16 23:10:00.123 info  control: job 7 added".

#pragma once

#include <string>

namespace torvosim
{

enum class LogLevel
{
    Debug = 0,
    Info = 1,
    Warning = 2,
    Error = 3
};

void SetLogLevel(LogLevel level);
bool ParseLogLevel(const std::string& text, LogLevel& level);
void Log(LogLevel level, const std::string& message);
inline void LogDebug(const std::string& m)
{
    Log(LogLevel::Debug, m);
}
inline void LogInfo(const std::string& m)
{
    Log(LogLevel::Info, m);
}
inline void LogWarning(const std::string& m)
{
    Log(LogLevel::Warning, m);
}
inline void LogError(const std::string& m)
{
    Log(LogLevel::Error, m);
}

} // namespace torvosim
