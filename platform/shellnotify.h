#pragma once

// Change notifications for the shell, so that open folder windows redraw. No
// shell listens here; tests can observe what was sent.

#include <wx/string.h>

#include <cstdint>
#include <functional>

namespace kvnplatform
{

enum : long
{
    ShellEventAttributes = 0x800,      // SHCNE_ATTRIBUTES
    ShellEventUpdateImage = 0x8000,    // SHCNE_UPDATEIMAGE
    ShellEventMkDir = 0x8,             // SHCNE_MKDIR
    ShellEventUpdateDir = 0x1000,      // SHCNE_UPDATEDIR
    ShellEventAssocChanged = 0x8000000 // SHCNE_ASSOCCHANGED
};

enum : uint32_t
{
    ShellItemIdList = 0x0, // SHCNF_IDLIST (no items)
    ShellItemNumber = 0x3, // SHCNF_DWORD
    ShellItemPath = 0x5,   // SHCNF_PATHW
    ShellItemFlush = 0x1000,
};

struct ShellNotification
{
    long eventId = 0;
    uint32_t flags = 0;
    wxString path;   // with ShellItemPath
    long number = 0; // with ShellItemNumber
};

void ShellChangeNotify(const ShellNotification& notification);

// Installs the function that sees every notification (an empty one removes
// it). For tests.
void SetShellNotifyObserver(std::function<void(const ShellNotification&)> observer);

} // namespace kvnplatform
