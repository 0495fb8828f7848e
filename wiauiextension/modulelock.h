#pragma once

// The library's lock count: locks taken through the class object and one
// for every extension object alive. The library may be unloaded only while
// it is 0.

#include "platform/com/comtypes.h"

namespace modulelock
{

LONG Lock();
LONG Unlock();
LONG Count();

// One lock for as long as it lives.
class Hold
{
public:
    Hold() { Lock(); }
    ~Hold() { Unlock(); }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
};

} // namespace modulelock
