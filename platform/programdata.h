#pragma once

// The machine-wide data folder that holds each product's configuration
// folder: $SYSTEMDRIVE/ProgramData/ when SYSTEMDRIVE is set (each test and
// demo points it at a folder of its own), else /var/lib/.

#include <wx/string.h>

namespace kvnplatform
{

// With a trailing '/'. Not created here.
wxString ProgramDataFolder();

} // namespace kvnplatform
