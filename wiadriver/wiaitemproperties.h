#pragma once

// The driver's private item properties, written by the user-interface
// extension and read by the acquisition, and the page-size table.

#include "platform/com/comtypes.h"

constexpr PROPID WIA_KVN_UI = 38914;
constexpr PROPID WIA_KVN_SERVER_IP = 38915;
constexpr PROPID WIA_KVN_MAILBOX_NAME = 38916;
constexpr PROPID WIA_KVN_MAILBOX_PASSWORD = 38917;
constexpr PROPID WIA_KVN_JOB_ID = 38918;

// One page size: its id and its portrait width and height (1/1000 inch).
struct PageSize
{
    LONG id;
    LONG width;
    LONG height;
};
extern const PageSize PageSizeTable[53];
