/*
 * Formats a result code as eight fixed hexadecimal digits.
 */
#include "platform/com/hresult.h"

#include <cstdio>

std::string HResultText(HRESULT hr)
{
    char text[16];
    std::snprintf(text, sizeof(text), "0x%08X", static_cast<unsigned>(hr));
    return text;
}
