#pragma once

// The driver's private item properties and the page-size table.

#include "platform/com/comtypes.h"
#include "wiadriver/wiaprivateproperties.h"

// One page size: its id and its portrait width and height (1/1000 inch).
struct PageSize
{
    LONG id;
    LONG width;
    LONG height;
};
extern const PageSize PageSizeTable[53];
