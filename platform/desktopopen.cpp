/*
 * Hands a target to the first taker present: an installed observer, the log file named in the
 * environment, or a spawned xdg-open. The observer sits in a process-wide hook, whose mutex guards
 * both setting and reading it.
 */
#include "platform/desktopopen.h"

#include "platform/processlist.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace kvnplatform
{

namespace
{

// Appends the target to the file named by KVN_DESKTOP_OPEN_LOG.
bool LogRequest(const char* logPath, const std::string& target)
{
    FILE* file = std::fopen(logPath, "a");
    if (!file)
        return false;
    const bool ok = std::fprintf(file, "%s\n", target.c_str()) > 0;
    // Buffered output may fail only when fclose flushes it; closing comes first in the test so
    // that a failed fprintf still releases the file.
    return std::fclose(file) == 0 && ok;
}

} // namespace

bool OpenWithDesktop(const wxString& target)
{
    if (target.empty() || target[0] == '-')
        return false;
    std::function<bool(const wxString&)> observer;
    {
        detail::DesktopOpenHook& hook = detail::DesktopOpenHookInstance();
        std::lock_guard<std::mutex> lock(hook.lock);
        // Copied so that the observer runs without the mutex and may itself call
        // SetDesktopOpenObserver without deadlock.
        observer = hook.observer;
    }
    if (observer)
        return observer(target);
    const std::string argument(target.utf8_str().data());
    if (const char* logPath = std::getenv("KVN_DESKTOP_OPEN_LOG"))
        return LogRequest(logPath, argument);

    const std::string program = "xdg-open";
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(argument.c_str()), nullptr};
    pid_t pid = -1;
    if (posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0)
        return false;
    // The caller does not wait for the application.
    ReapWhenEnded(pid);
    // Tells only that the opener was started; its exit status does not reach the caller.
    return true;
}

void SetDesktopOpenObserver(std::function<bool(const wxString& target)> observer)
{
    detail::DesktopOpenHook& hook = detail::DesktopOpenHookInstance();
    std::lock_guard<std::mutex> lock(hook.lock);
    hook.observer = std::move(observer);
}

} // namespace kvnplatform
