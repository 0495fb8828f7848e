#pragma once

// The plain types, result codes and helpers of the component model that the
// scanner driver, the imaging service and its clients share. Everything here
// is this suite's own definition: sizes and values are fixed so that the
// driver, the service and the application agree on them.

#include <cstddef>
#include <cstdint>

using BYTE = std::uint8_t;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using UINT = std::uint32_t;
using ULONG = std::uint32_t;
using LONG = std::int32_t;
using LONGLONG = std::int64_t;
using ULONGLONG = std::uint64_t;
using BOOL = int;
using WCHAR = wchar_t;
using LPWSTR = wchar_t*;
using LPCWSTR = const wchar_t*;
using LPOLESTR = wchar_t*;
using LPCOLESTR = const wchar_t*;
using HRESULT = std::int32_t;
using PROPID = std::uint32_t;
using VARTYPE = std::uint16_t;

// Opaque handles: a module (its load address), an event, a settings key.
using HANDLE = void*;
using HINSTANCE = void*;
using HMODULE = void*;
using HKEY = void*;
#define INVALID_HANDLE_VALUE (reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1)))

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

constexpr std::size_t MAX_PATH = 260;
