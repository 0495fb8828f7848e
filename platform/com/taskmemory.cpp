/*
 * Wraps the C heap for both allocation families, with one shared pair of counters that lets a test
 * make chosen allocations return null.
 */
#include "platform/com/taskmemory.h"

#include <atomic>
#include <cstdlib>

namespace
{

std::atomic<int> g_skip{0};
std::atomic<int> g_failures{0};

// True when this allocation is to fail (test hook).
bool FailThisOne()
{
    // With skip 2 and count 1, two calls pass, the third fails and later ones go through again.
    if (g_failures.load() <= 0)
        return false;
    if (g_skip.load() > 0)
    {
        --g_skip;
        return false;
    }
    return --g_failures >= 0;
}

} // namespace

void* CoTaskMemAlloc(std::size_t size)
{
    if (FailThisOne())
        return nullptr;
    // A zero size asks for one byte, so that null means failure only.
    return std::malloc(size == 0 ? 1 : size);
}

void* CoTaskMemRealloc(void* p, std::size_t size)
{
    if (FailThisOne())
        return nullptr;
    return std::realloc(p, size == 0 ? 1 : size);
}

void CoTaskMemFree(void* p)
{
    std::free(p);
}

void* LocalAlloc(UINT flags, std::size_t size)
{
    if (FailThisOne())
        return nullptr;
    if (flags & LMEM_ZEROINIT)
        return std::calloc(1, size == 0 ? 1 : size);
    return std::malloc(size == 0 ? 1 : size);
}

void* LocalFree(void* p)
{
    std::free(p);
    return nullptr;
}

void SetTaskMemoryFailures(int skip, int count)
{
    g_skip = skip;
    g_failures = count;
}
