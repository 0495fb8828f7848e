#pragma once

// Developer switches kept in devPreferences.json in the configuration
// directory: loaded on construction; on destruction, what this object changed
// (and defaults the file lacks) is written into the file as it is then.

#include "kvnservices/kvnservicesapi.h"

#include <wx/string.h>

#include <unordered_map>

namespace DevPrefKeys
{

// Show servers as "name/address" in the server selection ("0" or "1").
KVNSERVICES_API extern const wxString g_DevPDissplayIPInServerSelection;

} // namespace DevPrefKeys

class KVNSERVICES_API DevPreferences
{
public:
    DevPreferences();
    DevPreferences(const DevPreferences& other);
    DevPreferences& operator=(const DevPreferences& other);
    ~DevPreferences();

    // Key to value, keys compared with case. Readers look keys up here.
    std::unordered_map<wxString, wxString> m_preferences;

private:
    void SetDefaults();
    void Load();
    void Save();
    // Moves a file that exists but cannot be read out of the way of a save;
    // false when it could not be moved, and so must not be written over.
    bool KeepUnreadableFile();

    wxString m_filePath;
    // The map as loaded: what differs from it at the end is this object's own
    // change, the only thing it writes over another process's.
    std::unordered_map<wxString, wxString> m_loaded;
};
