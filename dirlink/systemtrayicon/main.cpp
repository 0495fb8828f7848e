// The tray program's entry: the toolkit's start with the tray application.
#include "dirlink/systemtrayicon/app.h"

wxIMPLEMENT_APP(TrayIconApp);
