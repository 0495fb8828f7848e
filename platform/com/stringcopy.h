#pragma once

// Bounded string copies and formatting into fixed buffers. Each writes at
// most size characters including the terminating null, always terminates
// (when size > 0), and reports a cut result as STRSAFE_E_INSUFFICIENT_BUFFER
// with the cut text left in the buffer.

#include "platform/com/hresult.h"

#include <cstdarg>

HRESULT StringCchCopyW(LPWSTR dest, std::size_t size, LPCWSTR source);
HRESULT StringCchCopyNW(LPWSTR dest, std::size_t size, LPCWSTR source, std::size_t count);
HRESULT StringCchCatW(LPWSTR dest, std::size_t size, LPCWSTR source);
HRESULT StringCchLengthW(LPCWSTR text, std::size_t max, std::size_t* length);
HRESULT StringCchCopyA(char* dest, std::size_t size, const char* source);
// Format texts as the trace formatter reads them (traceformat.h): %ws for
// wide strings, %s for narrow ones.
HRESULT StringCchPrintfW(LPWSTR dest, std::size_t size, const char* format, ...);
HRESULT StringCchVPrintfW(LPWSTR dest, std::size_t size, const char* format, va_list args);
