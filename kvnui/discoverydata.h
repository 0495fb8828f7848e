#pragma once

#include <wx/string.h>

// One server found by discovery, as the discovery dialogs pass it on.
struct DiscoveryData
{
    wxString ip;
    wxString name;
    wxString model; // empty when the discovery reported none
    int serverType = 0;
};
