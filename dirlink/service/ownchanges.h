#pragma once

// Paths the engine itself is about to create, replace, rename or remove in
// watched folders. The folder watcher consumes these, so that the engine's
// own work is never taken for a user deleting a job's file.

#include <wx/string.h>

namespace OwnChanges
{

// Records that the engine changes this path now.
void Note(const wxString& path);

// True (and forgets it) when the path was recorded recently.
bool Take(const wxString& path);

} // namespace OwnChanges
