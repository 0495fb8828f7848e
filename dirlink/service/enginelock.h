#pragma once

// One folder engine per configuration directory: the running engine holds
// the lock of this file (a lock the system releases when the process ends,
// platform/processlist.h), and whoever starts or stops engines asks it.

#include <wx/string.h>

// The engine's lock file for a configuration directory given with its
// trailing separator: in the engine folder, "Dirlink".
inline wxString EngineLockFile(const wxString& configFolder)
{
    return configFolder + wxS("Dirlink/Engine.lock");
}
