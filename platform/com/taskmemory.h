#pragma once

// Memory handed between components: task memory (CoTaskMemAlloc, freed by
// whichever side receives it) and the local heap (LocalAlloc, used for the
// valid-value lists of properties). Both are thin wrappers over the C heap,
// kept apart so that each allocation is freed by its own family.

#include "platform/com/comtypes.h"

void* CoTaskMemAlloc(std::size_t size);
void* CoTaskMemRealloc(void* p, std::size_t size);
void CoTaskMemFree(void* p);

constexpr UINT LMEM_FIXED = 0x0000;
constexpr UINT LMEM_ZEROINIT = 0x0040;
constexpr UINT LPTR = LMEM_FIXED | LMEM_ZEROINIT;
// Returns null when memory is short; LMEM_ZEROINIT clears the block.
void* LocalAlloc(UINT flags, std::size_t size);
// Returns null on success, as its platform counterpart does.
void* LocalFree(void* p);

// Test hook: the next `count` allocations of either family fail, after
// `skip` allocations succeed. Used to exercise out-of-memory paths.
void SetTaskMemoryFailures(int skip, int count);
