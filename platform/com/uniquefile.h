#pragma once

// Unique file names in a folder: "<folder>/<prefix><4 hex digits>.tmp",
// created empty (owner-only) so that the name is taken when it is returned.

#include "platform/com/comtypes.h"

#include <string>

// unique 0 picks the number and creates the file; another value only forms
// the name from it. Returns the number used, 0 on failure (the folder is
// missing or not writable, or every number is taken).
UINT GetTempFileNameW(LPCWSTR folder, LPCWSTR prefix, UINT unique, LPWSTR fileName /* MAX_PATH */);
std::string MakeUniqueFile(const std::string& folder, const std::string& prefix);
