#pragma once

// The library's lock count: locks taken through the class object and one
// for every extension object that has a reference. The library may be
// unloaded only while it is 0.

#include "platform/com/comtypes.h"

namespace modulelock
{

LONG Lock();
LONG Unlock();
LONG Count();

} // namespace modulelock
