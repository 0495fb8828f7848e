/*
 * Passes each shell notification to at most one installed observer, and drops it when there is
 * none.
 */
#include "platform/shellnotify.h"

#include <mutex>
#include <utility>

namespace kvnplatform
{

namespace
{

std::mutex g_observerGuard;
std::function<void(const ShellNotification&)> g_observer;

} // namespace

void ShellChangeNotify(const ShellNotification& notification)
{
    // The call runs on a copy, after the lock is released, so an observer may install another
    // without deadlock.
    std::function<void(const ShellNotification&)> observer;
    {
        std::lock_guard<std::mutex> lock(g_observerGuard);
        observer = g_observer;
    }
    if (observer)
        observer(notification);
}

void SetShellNotifyObserver(std::function<void(const ShellNotification&)> observer)
{
    std::lock_guard<std::mutex> lock(g_observerGuard);
    g_observer = std::move(observer);
}

} // namespace kvnplatform
