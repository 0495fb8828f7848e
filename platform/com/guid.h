#pragma once

// 128-bit identifiers of classes, interfaces, formats, events and commands,
// laid out as four fields so that their text form reads
// {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}.

#include "platform/com/comtypes.h"

#include <string>

struct GUID
{
    std::uint32_t Data1;
    std::uint16_t Data2;
    std::uint16_t Data3;
    std::uint8_t Data4[8];
};
static_assert(sizeof(GUID) == 16, "a GUID is 16 bytes");

using IID = GUID;
using CLSID = GUID;
using REFGUID = const GUID&;
using REFIID = const IID&;
using REFCLSID = const CLSID&;

bool operator==(const GUID& a, const GUID& b);
inline bool operator!=(const GUID& a, const GUID& b)
{
    return !(a == b);
}
bool operator<(const GUID& a, const GUID& b);
inline bool IsEqualGUID(REFGUID a, REFGUID b)
{
    return a == b;
}
inline bool IsEqualIID(REFIID a, REFIID b)
{
    return a == b;
}
inline bool IsEqualCLSID(REFCLSID a, REFCLSID b)
{
    return a == b;
}

extern const GUID GUID_NULL;

// Upper-case, braced: "{7C2D94A1-3E6F-4B50-8A1D-5F09C6E2B7D4}".
std::string GuidToString(REFGUID guid);
// Accepts the braced or bare form in either letter case; false on any other text.
bool GuidFromString(const std::string& text, GUID& guid);
