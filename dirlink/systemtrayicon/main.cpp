// The tray program's entry: its command line is handled first, so that
// --help and the service commands need no display; then the toolkit's start
// with the tray application.
#include "dirlink/systemtrayicon/app.h"
#include "kvnservices/toolkitasserts.h"
#include "platform/stopsignals.h"

#include <wx/init.h>

wxIMPLEMENT_APP_NO_MAIN(TrayIconApp);

int main(int argc, char** argv)
{
    const int exitCode = TrayIconApp::HandleCommandLine(argc, argv);
    if (exitCode >= 0)
        return exitCode;
    KVNLogger::LogToolkitAsserts();
    const int rc = wxEntry(argc, argv);
    // Stopped by a signal: what the run made is gone; end by the first one,
    // whatever comes meanwhile.
    if (const int signal = stopsignals::First())
        stopsignals::EndBy(signal);
    return rc;
}
