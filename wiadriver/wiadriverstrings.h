#pragma once

// The driver's string table: names and descriptions of its events and
// commands, ids 200 to 237.

#include "platform/com/comtypes.h"

void RegisterDriverStrings(HINSTANCE module);
