#pragma once

// Developer switches kept in devPreferences.json in the configuration
// directory: loaded on construction; on destruction, what this object changed
// (and defaults the file lacks) is written into the file as it is then. A
// damaged file is never written over: a save of a change keeps a copy of it
// aside first; a store that changed nothing leaves it as it is.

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

    wxString m_filePath;
    // The map as loaded: what differs from it at the end is this object's own
    // change, the only thing it writes over another process's.
    std::unordered_map<wxString, wxString> m_loaded;
};
