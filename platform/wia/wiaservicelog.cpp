/*
 * Gathers log lines from drivers and service in one process-wide state: a bounded list in memory
 * and, once a path is set, a buffered file. The printf-style entry points format their text, find
 * the module's name and go through Write, as the service's own entry point does. One mutex guards
 * both destinations; it is not recursive, so no function here may call another locking one while
 * holding it.
 */
#include "platform/wia/wiaservicelog.h"

#include "platform/com/traceformat.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <deque>
#include <dlfcn.h>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

constexpr std::size_t kKeptLines = 20000;

struct LogState
{
    std::mutex mutex;
    // Null while no file is set; lines then go to the list alone.
    std::FILE* file = nullptr;
    std::deque<WiaLogLine> lines;
};

LogState& State()
{
    static LogState* state = new LogState(); // lives to the end: drivers log while unloading
    return *state;
}

// The handle is used as an address inside the library: "/usr/lib/libX.so" gives "libX.so", and a
// null or unknown address gives "service".
std::string ModuleName(HINSTANCE module)
{
    Dl_info info;
    if (module && ::dladdr(module, &info) != 0 && info.dli_fname)
    {
        std::string name = info.dli_fname;
        const std::size_t slash = name.rfind('/');
        return slash == std::string::npos ? name : name.substr(slash + 1);
    }
    return "service";
}

void Write(bool error, const std::string& module, const std::string& text)
{
    LogState& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.lines.push_back({error, module, text});
    if (state.lines.size() > kKeptLines)
        state.lines.pop_front();
    if (state.file)
    {
        char stamp[32];
        const std::time_t now = std::time(nullptr);
        std::tm local;
        localtime_r(&now, &local);
        std::strftime(stamp, sizeof(stamp), "%d-%m-%Y %H:%M:%S", &local);
        std::fprintf(state.file, "%s <%s> [%s] %s\n", stamp, error ? "Error" : "Trace", module.c_str(),
                     text.c_str());
        // The flush also carries out trace lines buffered earlier, so the file keeps its order.
        if (error)
            std::fflush(state.file);
    }
}

} // namespace

bool SetWiaServiceLogFile(const std::string& path)
{
    LogState& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    // The old file is closed before the new one is tried, so after a failure no file is written at
    // all.
    if (state.file)
        std::fclose(state.file);
    state.file = nullptr;
    if (path.empty())
        return true;
    // Only a regular file of its own is written: never through a link, nor
    // waited on (a FIFO put in its place).
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
    if (fd < 0)
        return false;
    struct stat info;
    const int flags = ::fcntl(fd, F_GETFL);
    // A link count of 1 rules out a file that also has another name. O_NONBLOCK served only the
    // open and is cleared before stdio takes over.
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_nlink == 1 && flags >= 0 &&
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0)
        state.file = ::fdopen(fd, "a");
    // Reached by a refused file and a failed fdopen alike; after success the stream owns the
    // descriptor.
    if (!state.file)
    {
        ::close(fd);
        return false;
    }
    // Has to precede the first output on the stream; the buffer is 65536 bytes.
    std::setvbuf(state.file, nullptr, _IOFBF, 1 << 16);
    return true;
}

void FlushWiaServiceLog()
{
    LogState& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (state.file)
        std::fflush(state.file);
}

void WriteWiaServiceLog(bool error, const std::string& source, const std::string& text)
{
    // The service's own lines are few and tell where it stands: at once.
    Write(error, source, text);
    // Locks again, which works because Write has already let go of the mutex.
    FlushWiaServiceLog();
}

std::vector<WiaLogLine> WiaServiceLogLines()
{
    LogState& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    return std::vector<WiaLogLine>(state.lines.begin(), state.lines.end());
}

// Empties the list in memory only; the file keeps its lines.
void ClearWiaServiceLogLines()
{
    LogState& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.lines.clear();
}

void wiasDebugTrace(HINSTANCE module, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const std::string text = FormatTraceV(format, args);
    va_end(args);
    Write(false, ModuleName(module), text);
}

void wiasDebugError(HINSTANCE module, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const std::string text = FormatTraceV(format, args);
    va_end(args);
    Write(true, ModuleName(module), text);
}
