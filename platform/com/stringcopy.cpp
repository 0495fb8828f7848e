/*
 * Copies, appends, measures and formats text in fixed buffers and reports the outcome as an
 * HRESULT. The wide copy, append and format calls all end in StringCchCopyNW, which holds the one
 * loop that cuts and terminates; the narrow copy and the length check stand on their own. No state
 * is kept between calls.
 */
#include "platform/com/stringcopy.h"

#include "platform/com/bstr.h"
#include "platform/com/traceformat.h"

#include <cstring>
#include <cwchar>

constexpr std::size_t kMaxChars = 2147483647;

HRESULT StringCchCopyNW(LPWSTR dest, std::size_t size, LPCWSTR source, std::size_t count)
{
    if (!dest || size == 0 || size > kMaxChars)
        return STRSAFE_E_INVALID_PARAMETER;
    // A null source still leaves an empty string in dest.
    if (!source)
    {
        dest[0] = L'\0';
        return STRSAFE_E_INVALID_PARAMETER;
    }
    std::size_t i = 0;
    for (; i < count && source[i] != L'\0'; ++i)
    {
        // The last place is kept for the terminator: with size 4, "abc" fits, while "abcd" is cut
        // to "abc" at i = 3 and reported.
        if (i + 1 >= size)
        {
            dest[i] = L'\0';
            return STRSAFE_E_INSUFFICIENT_BUFFER;
        }
        dest[i] = source[i];
    }
    dest[i] = L'\0';
    return S_OK;
}

HRESULT StringCchCopyW(LPWSTR dest, std::size_t size, LPCWSTR source)
{
    return StringCchCopyNW(dest, size, source, kMaxChars);
}

HRESULT StringCchCatW(LPWSTR dest, std::size_t size, LPCWSTR source)
{
    if (!dest || size == 0 || size > kMaxChars)
        return STRSAFE_E_INVALID_PARAMETER;
    std::size_t length = 0;
    while (length < size && dest[length] != L'\0')
        ++length;
    // Without a terminator inside size there is no end to append at, so dest is left as it was.
    // Past this check size - length is at least 1.
    if (length == size)
        return STRSAFE_E_INVALID_PARAMETER;
    return StringCchCopyW(dest + length, size - length, source);
}

HRESULT StringCchLengthW(LPCWSTR text, std::size_t max, std::size_t* length)
{
    if (!text || max > kMaxChars)
    {
        if (length)
            *length = 0;
        return STRSAFE_E_INVALID_PARAMETER;
    }
    std::size_t n = 0;
    while (n < max && text[n] != L'\0')
        ++n;
    // The terminator must lie within max: "abcd" passes with max 5 but fails with max 4, and
    // length then gets 0.
    if (length)
        *length = n < max ? n : 0;
    return n < max ? S_OK : STRSAFE_E_INVALID_PARAMETER;
}

HRESULT StringCchCopyA(char* dest, std::size_t size, const char* source)
{
    if (!dest || size == 0 || !source)
        return STRSAFE_E_INVALID_PARAMETER;
    const std::size_t length = std::strlen(source);
    const std::size_t n = length < size ? length : size - 1;
    std::memcpy(dest, source, n);
    dest[n] = '\0';
    return n == length ? S_OK : STRSAFE_E_INSUFFICIENT_BUFFER;
}

HRESULT StringCchVPrintfW(LPWSTR dest, std::size_t size, const char* format, va_list args)
{
    if (!dest || size == 0 || !format)
        return STRSAFE_E_INVALID_PARAMETER;
    const std::wstring text = Utf8ToWide(FormatTraceV(format, args));
    return StringCchCopyNW(dest, size, text.c_str(), text.size());
}

HRESULT StringCchPrintfW(LPWSTR dest, std::size_t size, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const HRESULT hr = StringCchVPrintfW(dest, size, format, args);
    va_end(args);
    return hr;
}
