#pragma once

// The marker file KVNDLWATCH_100804659.txt in the engine folder: re-creating
// it tells the folder engine to read the mapping file again. Written by the
// mapping library and the mapping tool once the mapping file is complete.

#include <wx/string.h>

extern const char* const kDirlinkMarkerFileName;

// Deletes the marker in folder (a link is removed, never followed), then
// creates it anew, empty, exclusively and without following a link. False,
// with errno's reason logged, when either step fails.
bool RecreateMarkerFile(const wxString& folder);

// The same in the engine folder (created when missing).
bool RecreateMarkerFile();
