/*
 * Filters messages by level and writes each one to standard error as a single stamped line. The
 * level sits in an atomic because Log reads it without taking the mutex. Log builds the whole line
 * first and holds the mutex only for the write, so threads can't mix their text within a line.
 */
#include "torvosim/simlog.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

namespace torvosim
{

namespace
{
std::atomic<int> g_level{static_cast<int>(LogLevel::Info)};
std::mutex g_mutex;
} // namespace

void SetLogLevel(LogLevel level)
{
    g_level = static_cast<int>(level);
}

bool ParseLogLevel(const std::string& text, LogLevel& level)
{
    // Names match exactly and in lower case; on any other text level keeps its old value.
    if (text == "debug")
        level = LogLevel::Debug;
    else if (text == "info")
        level = LogLevel::Info;
    else if (text == "warning")
        level = LogLevel::Warning;
    else if (text == "error")
        level = LogLevel::Error;
    else
        return false;
    return true;
}

void Log(LogLevel level, const std::string& message)
{
    if (static_cast<int>(level) < g_level)
        return;
    // Indexed by the LogLevel value, so the order must follow the enum.
    static const char* const names[] = {"debug", "info ", "warn ", "error"};
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const int millis = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
    // Texts from clients end up here: one line per entry, whatever they hold.
    std::string line;
    line.reserve(message.size());
    for (unsigned char c : message)
    {
        // A newline in a message comes out as the four characters \x0a. Bytes from 0x80 up pass
        // unchanged, which keeps UTF-8 text readable.
        if (c < 0x20 || c == 0x7f)
        {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            line += escaped;
        }
        else
            line += static_cast<char>(c);
    }
    std::lock_guard<std::mutex> lock(g_mutex);
    std::fprintf(stderr, "%s.%03d %s %s\n", stamp, millis, names[static_cast<int>(level)], line.c_str());
    std::fflush(stderr);
}

} // namespace torvosim
