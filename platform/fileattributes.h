#pragma once

// File attributes in the form the suite uses them. Read-only is the absence of
// every write bit; the system and hidden attributes have no representation
// here: setting them succeeds on an existing file and changes nothing.

#include <wx/string.h>

#include <cstdint>

namespace kvnplatform
{

enum : uint32_t
{
    FileAttributeReadOnly = 0x1,
    FileAttributeHidden = 0x2,
    FileAttributeSystem = 0x4,
    FileAttributeDirectory = 0x10,
    FileAttributeNormal = 0x80,
    InvalidFileAttributes = 0xFFFFFFFF,
};

// InvalidFileAttributes when the path does not exist.
uint32_t GetFileAttributes(const wxString& path);

// Sets the read-only state from attributes (FileAttributeNormal clears it).
// Clearing read-only gives the owner write access back. False when the path
// does not exist or cannot be changed.
bool SetFileAttributes(const wxString& path, uint32_t attributes);

} // namespace kvnplatform
