#include "dirlink/service/ownchanges.h"

#include <chrono>
#include <map>
#include <mutex>

namespace OwnChanges {

namespace {

using Clock = std::chrono::steady_clock;
// Long enough for the watcher to deliver the change, short enough that a
// user's later delete of the same path is not swallowed.
constexpr std::chrono::seconds kKeepFor{20};

std::mutex g_mutex;
std::multimap<wxString, Clock::time_point> g_paths;

void DropExpired(Clock::time_point now)
{
    for (auto it = g_paths.begin(); it != g_paths.end();)
        it = (it->second < now) ? g_paths.erase(it) : std::next(it);
}

} // namespace

void Note(const wxString& path)
{
    const auto now = Clock::now();
    std::lock_guard<std::mutex> lock(g_mutex);
    DropExpired(now);
    g_paths.emplace(path, now + kKeepFor);
}

bool Take(const wxString& path)
{
    const auto now = Clock::now();
    std::lock_guard<std::mutex> lock(g_mutex);
    DropExpired(now);
    auto it = g_paths.find(path);
    if (it == g_paths.end())
        return false;
    g_paths.erase(it);
    return true;
}

} // namespace OwnChanges
