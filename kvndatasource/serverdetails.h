#pragma once

// What a connect or a probe read about a server, and whether this suite
// supports it.

#include <wx/string.h>

// Written as ServerPlatformClass::Supported ...; compares with the int field.
struct ServerPlatformClass
{
    enum Value : int
    {
        Supported = 0,
        // System version below 10, or not readable.
        OldSystemVersion = 1,
        // The server reports another platform's feature.
        OtherPlatform = 2,
    };
};

struct ServerDetails
{
    wxString ip;
    wxString name;
    wxString model;
    int systemVersion = 0;
    int platformClass = ServerPlatformClass::Supported;
};
