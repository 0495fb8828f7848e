#pragma once

// The progress rule of a file copied into an application's stream: with a
// known expected size the share copied so far, cut to an integer and held
// below 100 (the caller reports 100 once the copy has ended); without one a
// step of one per chunk, up to 99.

#include "platform/com/comtypes.h"

LONG TransferProgressPercent(ULONGLONG expectedSize, ULONGLONG transferred, LONG previous);
