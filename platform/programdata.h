#pragma once

// The data folder that holds each product's configuration folder:
// $SYSTEMDRIVE/ProgramData/ when SYSTEMDRIVE is set (each test and demo
// points it at a folder of its own), else the machine-wide /var/lib/ when
// this user may write the suite's folder there (root), else the user's own
// data folder, $XDG_DATA_HOME/ or ~/.local/share/.

#include <wx/string.h>

namespace kvnplatform
{

// With a trailing '/'. Not created here. The folder is the variable's bytes
// as given: when they are not UTF-8 text the process ends here with status 1
// and a message that names the variable, rather than use another folder.
wxString ProgramDataFolder();

} // namespace kvnplatform
