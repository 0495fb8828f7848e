// The tray program's entry: its command line is handled first, so that
// --help and the service commands need no display; then the toolkit's start
// with the tray application.
#include "dirlink/systemtrayicon/app.h"
#include "kvnservices/toolkitasserts.h"

#include <wx/init.h>

wxIMPLEMENT_APP_NO_MAIN(TrayIconApp);

int main(int argc, char** argv)
{
    const int exitCode = TrayIconApp::HandleCommandLine(argc, argv);
    if (exitCode >= 0)
        return exitCode;
    KVNLogger::LogToolkitAsserts();
    return wxEntry(argc, argv);
}
