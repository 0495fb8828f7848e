#pragma once

#include <wx/string.h>

// One server as the scan panel's server chooser lists it. The recent-server
// entry of the configuration holds the same values in another order
// (ip, name, model): convert field by field, never by position.
struct FavServerData
{
    wxString name;
    wxString ip;
    wxString model;
};
