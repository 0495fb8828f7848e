#pragma once

// The driver's private item properties: how the user-interface extension
// tells the acquisition which server, mailbox and job to use. Created on the
// flatbed and the feeder, read-write, without valid values.

#include "platform/com/comtypes.h"

constexpr PROPID WIA_KVN_UI = 38914;               // I4: 1 fetch the chosen job, 0 scan at the copier
constexpr PROPID WIA_KVN_SERVER_IP = 38915;        // BSTR: dotted IPv4 address of the server
constexpr PROPID WIA_KVN_MAILBOX_NAME = 38916;     // BSTR: empty for the server's default mailbox
constexpr PROPID WIA_KVN_MAILBOX_PASSWORD = 38917; // BSTR
constexpr PROPID WIA_KVN_JOB_ID = 38918;           // BSTR "0" as created; written as I4 by the extension
