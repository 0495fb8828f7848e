/*
 * One process-wide atomic count; Lock and Unlock return the value after their change.
 */
#include "wiauiextension/modulelock.h"

#include <atomic>

namespace modulelock
{

namespace
{
std::atomic<LONG> g_count{0};
}

LONG Lock()
{
    return ++g_count;
}

LONG Unlock()
{
    return --g_count;
}

LONG Count()
{
    return g_count.load();
}

} // namespace modulelock
