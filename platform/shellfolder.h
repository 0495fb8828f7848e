#pragma once

// The shell's folder customisation and the facts about the shell that the
// folder icon code asks for.

#include <wx/string.h>

#include <cstdint>

namespace kvnplatform
{

enum : uint32_t
{
    FolderCustomIconFile = 0x10, // FCSM_ICONFILE
    FolderCustomForceWrite = 2,  // FCS_FORCEWRITE
};

struct FolderCustomSettings
{
    uint32_t mask = 0;
    wxString iconFile;
    int iconIndex = 0;
};

// Writes the requested settings into the folder's Desktop.ini (section
// ".ShellClassInfo", keys IconFile and IconIndex). Returns 0 on success, a
// non-zero error otherwise.
long SetFolderCustomSettings(const FolderCustomSettings& settings, const wxString& folder, uint32_t mode);

// The shell library's version as major << 16 | minor.
uint32_t GetShellVersion();

// The system's major version.
int GetSystemMajorVersion();

// The system folder that holds the shell library (no trailing separator).
wxString GetSystemDirectory();

// The system image-list index of a file's icon; -1 when the file is unknown.
int GetSystemImageIndex(const wxString& path);

} // namespace kvnplatform
