#pragma once

// The driver's private item properties: the user-interface extension writes
// a handed-back job into them in one write, and the driver's acquisition
// reads them (the hand-over mode, the server, the mailbox and the job).

#include "platform/com/comtypes.h"

constexpr PROPID WIA_KVN_UI = 38914;
constexpr PROPID WIA_KVN_SERVER_IP = 38915;
constexpr PROPID WIA_KVN_MAILBOX_NAME = 38916;
constexpr PROPID WIA_KVN_MAILBOX_PASSWORD = 38917;
constexpr PROPID WIA_KVN_JOB_ID = 38918;
