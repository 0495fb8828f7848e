#pragma once

// String resources of a module: each component library registers its table
// under its module handle when it is loaded, and LoadStringW reads from it.

#include "platform/com/comtypes.h"

struct StringResource
{
    UINT id;
    const wchar_t* text;
};

// The handle of the loaded module that holds address (its load address).
HINSTANCE ModuleHandleOf(const void* address);

// The table must outlive the registration; registering again replaces it.
void RegisterModuleStrings(HINSTANCE module, const StringResource* table, std::size_t count);
void UnregisterModuleStrings(HINSTANCE module);

// Copies string id of module into buffer, cut to bufferMax - 1 characters and
// terminated; returns the characters copied, 0 when there is no such string
// (buffer then holds the empty string) or the arguments are unusable.
int LoadStringW(HINSTANCE module, UINT id, LPWSTR buffer, int bufferMax);
