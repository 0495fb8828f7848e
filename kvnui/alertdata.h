#pragma once

#include <wx/string.h>

// One alert of a server for the scan panel's alert strip.
struct AlertData
{
    wxString message;
    // Every sender sets 0; the panel does not read it.
    int type = 0;
};
