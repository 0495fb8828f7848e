#pragma once

// Per-user settings of an application: the user's own configuration file
// (the toolkit's file configuration, "~/.<application>"), in place of a
// per-user registry key. Booleans are stored as 1 and 0.

#include <wx/string.h>

#include <memory>

class wxConfigBase;

namespace kvnplatform
{

// The settings of application for the current user (empty vendor, local
// file only). Reads the file now; Flush() or destruction writes changes.
std::unique_ptr<wxConfigBase> OpenUserSettings(const wxString& application);

// The file those settings live in.
wxString UserSettingsFile(const wxString& application);

} // namespace kvnplatform
