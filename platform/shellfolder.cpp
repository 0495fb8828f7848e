/*
 * Writes a folder's icon choice into its Desktop.ini through the profile-string functions, and
 * answers questions about the shell with fixed values, so callers get the same version numbers
 * whatever machine they run on. Nothing is kept between calls.
 */
#include "platform/shellfolder.h"

#include "platform/desktopini.h"

#include <wx/filename.h>

#include <cstdlib>

namespace kvnplatform
{

namespace
{

constexpr long kErrorPathNotFound = 3;
constexpr long kErrorWriteFault = 29;

} // namespace

long SetFolderCustomSettings(const FolderCustomSettings& settings, const wxString& folder, uint32_t mode)
{
    if (!wxFileName::DirExists(folder))
        return kErrorPathNotFound;
    if ((settings.mask & FolderCustomIconFile) == 0)
        return 0;
    const wxString ini = wxFileName(folder, wxS("Desktop.ini")).GetFullPath();
    const wxString section = wxS(".ShellClassInfo");
    // IconFile goes first and a failure there skips IconIndex; a failure of the second leaves the
    // new IconFile in place.
    if (!WriteProfileString(section, wxS("IconFile"), settings.iconFile, ini) ||
        !WriteProfileString(section, wxS("IconIndex"), wxString::Format("%d", settings.iconIndex), ini))
        return kErrorWriteFault;
    return 0;
}

uint32_t GetShellVersion()
{
    // The shell of a current system: 10.0.
    return 10u << 16;
}

int GetSystemMajorVersion()
{
    return 10;
}

wxString GetSystemDirectory()
{
    const char* drive = std::getenv("SYSTEMDRIVE");
    wxString root = drive ? wxString::FromUTF8(drive) : wxString();
    // "C:/" and "C:" both give "C:/Windows/System32"; an unset variable gives "/Windows/System32".
    if (root.EndsWith(wxS("/")))
        root.RemoveLast();
    return root + wxS("/Windows/System32");
}

int GetSystemImageIndex(const wxString& path)
{
    // One generic icon for every existing file.
    return wxFileName::Exists(path) ? 0 : -1;
}

} // namespace kvnplatform
