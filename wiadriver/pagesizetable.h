#pragma once

// Paper sizes the driver knows: the page-size id and the portrait width and
// height in thousandths of an inch. Custom (2) and automatic (100) have no row.

#include "platform/com/comtypes.h"

struct PageSizeRow
{
    LONG id;
    LONG width;
    LONG height;
};

extern const PageSizeRow PageSizeTable[53];
