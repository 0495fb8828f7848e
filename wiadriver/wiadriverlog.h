#pragma once

// The driver's log convention: everything goes to the imaging service's log
// through wiasDebugTrace (information) and wiasDebugError (errors), with the
// driver module as the source.
//   entry:           "%s.." with the qualified name
//   failed check:    "Error in %s (%u):" with the name and line, then the message
//   platform exit:   "IWiaMiniDrv::drvInitializeWia 0x%08X"
//   internal exit:   "%s succeeded, hr = 0x%08X" / "%s failed, hr = 0x%08X"

#include "platform/wia/wiaservice.h"

// The driver module's handle, saved by DllMain.
extern HINSTANCE g_hInst;

#define WIAS_TRACE(...) wiasDebugTrace(g_hInst, __VA_ARGS__)
#define WIAS_ENTRY(name) wiasDebugTrace(g_hInst, "%s..", name)
#define WIAS_ERROR(name, ...)                                                                                \
    do                                                                                                       \
    {                                                                                                        \
        wiasDebugError(g_hInst, "Error in %s (%u):", name, static_cast<unsigned>(__LINE__));                 \
        wiasDebugError(g_hInst, __VA_ARGS__);                                                                \
    } while (0)
// Exit line of a platform operation: information on success, error on failure.
#define WIAS_EXIT(hr, format, ...)                                                                           \
    do                                                                                                       \
    {                                                                                                        \
        if (SUCCEEDED(hr))                                                                                   \
            wiasDebugTrace(g_hInst, format, ##__VA_ARGS__);                                                  \
        else                                                                                                 \
            wiasDebugError(g_hInst, format, ##__VA_ARGS__);                                                  \
    } while (0)
// Exit line of an internal operation.
#define WIAS_RESULT(name, hr)                                                                                \
    do                                                                                                       \
    {                                                                                                        \
        if (SUCCEEDED(hr))                                                                                   \
            wiasDebugTrace(g_hInst, "%s succeeded, hr = 0x%08X", name, static_cast<unsigned>(hr));           \
        else                                                                                                 \
            wiasDebugError(g_hInst, "%s failed, hr = 0x%08X", name, static_cast<unsigned>(hr));              \
    } while (0)

#define HRX(hr) static_cast<unsigned>(hr)
