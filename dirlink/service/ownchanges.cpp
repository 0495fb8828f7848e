#include "dirlink/service/ownchanges.h"

#include <chrono>
#include <deque>
#include <map>
#include <mutex>

namespace OwnChanges
{

namespace
{

using Clock = std::chrono::steady_clock;
// Long enough for the watcher to deliver the change, short enough that a
// user's later delete of the same path is not swallowed.
constexpr std::chrono::seconds kKeepFor{20};

struct Noted
{
    Clock::time_point expires;
    unsigned long serial; // tells apart notes of the same path
};

std::mutex g_mutex;
std::multimap<wxString, Noted> g_paths;
// Every note in the order made, which is also the order they expire in: a
// bulk download makes thousands, and only the expired ones are looked at.
std::deque<std::pair<wxString, Noted>> g_order;
unsigned long g_serial = 0;

void DropExpired(Clock::time_point now)
{
    while (!g_order.empty() && g_order.front().second.expires < now)
    {
        const auto& oldest = g_order.front();
        auto range = g_paths.equal_range(oldest.first);
        for (auto it = range.first; it != range.second; ++it)
        {
            if (it->second.serial == oldest.second.serial)
            {
                g_paths.erase(it);
                break;
            }
        }
        g_order.pop_front();
    }
}

} // namespace

void Note(const wxString& path)
{
    const auto now = Clock::now();
    std::lock_guard<std::mutex> lock(g_mutex);
    DropExpired(now);
    const Noted noted{now + kKeepFor, ++g_serial};
    g_paths.emplace(path, noted);
    g_order.emplace_back(path, noted);
}

bool Take(const wxString& path)
{
    const auto now = Clock::now();
    std::lock_guard<std::mutex> lock(g_mutex);
    DropExpired(now);
    // The oldest note of the path goes; its entry in g_order is skipped
    // when it expires.
    auto it = g_paths.find(path);
    if (it == g_paths.end())
        return false;
    g_paths.erase(it);
    return true;
}

} // namespace OwnChanges
