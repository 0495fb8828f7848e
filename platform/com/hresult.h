/*
 * Defines the signed 32-bit result codes that components return, with the tests and helpers that
 * take them apart or build them. Success and failure are told by the sign alone, since bit 31 is
 * the sign bit, so a success code need not be 0. System error numbers are wrapped into the same
 * form, which makes some wrapped numbers equal to the general results below.
 */
#pragma once

// Result codes. Bit 31 marks a failure; bits 16 to 28 name the facility that
// produced the code; the low 16 bits are the code within that facility.

#include "platform/com/comtypes.h"

#include <string>

// S_FALSE and the positive status codes pass too, so a caller that needs S_OK itself has to
// compare with it.
constexpr bool SUCCEEDED(HRESULT hr)
{
    return hr >= 0;
}
constexpr bool FAILED(HRESULT hr)
{
    return hr < 0;
}

// Lets the constants be written as unsigned hexadecimal; values from 0x80000000 up do not fit a
// signed literal of this width.
constexpr HRESULT MakeHResult(std::uint32_t value)
{
    return static_cast<HRESULT>(value);
}

constexpr unsigned FACILITY_WIN32 = 7;
// The cast to unsigned keeps the sign bit from being shifted in. 0x80070005 gives 7, and
// 0x80210003 gives 33.
constexpr unsigned HRESULT_FACILITY(HRESULT hr)
{
    return (static_cast<std::uint32_t>(hr) >> 16) & 0x1FFF;
}
constexpr unsigned HRESULT_CODE(HRESULT hr)
{
    return static_cast<std::uint32_t>(hr) & 0xFFFF;
}
// A system error number as a failure of the system facility; 0 stays success.
constexpr HRESULT HRESULT_FROM_WIN32(std::uint32_t error)
{
    // Only the low 16 bits of the number are kept. ERROR_INVALID_PARAMETER, 87 or 0x57, becomes
    // 0x80070057, which is E_INVALIDARG.
    return error == 0 ? 0 : static_cast<HRESULT>((error & 0xFFFF) | (FACILITY_WIN32 << 16) | 0x80000000u);
}

// System error numbers used with HRESULT_FROM_WIN32.
constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
constexpr DWORD ERROR_ACCESS_DENIED = 5;
constexpr DWORD ERROR_FILE_EXISTS = 80;
constexpr DWORD ERROR_INVALID_HANDLE = 6;
constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr DWORD ERROR_INVALID_PARAMETER = 87;
constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;
constexpr DWORD ERROR_MOD_NOT_FOUND = 126;
constexpr DWORD ERROR_PROC_NOT_FOUND = 127;
constexpr DWORD ERROR_ALREADY_EXISTS = 183;
constexpr DWORD ERROR_NO_MORE_ITEMS = 259;
constexpr DWORD ERROR_CANCELLED = 1223;

// General results.
constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_NOTIMPL = MakeHResult(0x80004001);
constexpr HRESULT E_NOINTERFACE = MakeHResult(0x80004002);
constexpr HRESULT E_POINTER = MakeHResult(0x80004003);
constexpr HRESULT E_ABORT = MakeHResult(0x80004004);
constexpr HRESULT E_FAIL = MakeHResult(0x80004005);
constexpr HRESULT E_UNEXPECTED = MakeHResult(0x8000FFFF);
constexpr HRESULT E_ACCESSDENIED = MakeHResult(0x80070005);
constexpr HRESULT E_HANDLE = MakeHResult(0x80070006);
// Carries code 14, so it differs from HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_MEMORY), which is
// 0x80070008.
constexpr HRESULT E_OUTOFMEMORY = MakeHResult(0x8007000E);
constexpr HRESULT E_INVALIDARG = MakeHResult(0x80070057);

// Class objects.
constexpr HRESULT CLASS_E_NOAGGREGATION = MakeHResult(0x80040110);
constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = MakeHResult(0x80040111);
constexpr HRESULT REGDB_E_CLASSNOTREG = MakeHResult(0x80040154);

// Storage and streams.
constexpr HRESULT STG_E_FILENOTFOUND = MakeHResult(0x80030002);
constexpr HRESULT STG_E_ACCESSDENIED = MakeHResult(0x80030005);
constexpr HRESULT STG_E_INVALIDHANDLE = MakeHResult(0x80030006);
constexpr HRESULT STG_E_INSUFFICIENTMEMORY = MakeHResult(0x80030008);
constexpr HRESULT STG_E_INVALIDFUNCTION = MakeHResult(0x80030001);
constexpr HRESULT STG_E_WRITEFAULT = MakeHResult(0x8003001D);
constexpr HRESULT STG_E_READFAULT = MakeHResult(0x8003001E);
constexpr HRESULT STG_E_MEDIUMFULL = MakeHResult(0x80030070);

// Bounded string functions (stringcopy.h).
constexpr HRESULT STRSAFE_E_INSUFFICIENT_BUFFER = MakeHResult(0x8007007A);
// The same value as E_INVALIDARG; one switch cannot have a case for both.
constexpr HRESULT STRSAFE_E_INVALID_PARAMETER = MakeHResult(0x80070057);

// Imaging device results (facility 33).
constexpr HRESULT WIA_ERROR_GENERAL_ERROR = MakeHResult(0x80210001);
constexpr HRESULT WIA_ERROR_PAPER_JAM = MakeHResult(0x80210002);
constexpr HRESULT WIA_ERROR_PAPER_EMPTY = MakeHResult(0x80210003);
constexpr HRESULT WIA_ERROR_PAPER_PROBLEM = MakeHResult(0x80210004);
constexpr HRESULT WIA_ERROR_OFFLINE = MakeHResult(0x80210005);
constexpr HRESULT WIA_ERROR_BUSY = MakeHResult(0x80210006);
constexpr HRESULT WIA_ERROR_WARMING_UP = MakeHResult(0x80210007);
constexpr HRESULT WIA_ERROR_USER_INTERVENTION = MakeHResult(0x80210008);
constexpr HRESULT WIA_ERROR_ITEM_DELETED = MakeHResult(0x80210009);
constexpr HRESULT WIA_ERROR_DEVICE_COMMUNICATION = MakeHResult(0x8021000A);
constexpr HRESULT WIA_ERROR_INVALID_COMMAND = MakeHResult(0x8021000B);
constexpr HRESULT WIA_ERROR_INCORRECT_HARDWARE_SETTING = MakeHResult(0x8021000C);
constexpr HRESULT WIA_ERROR_DEVICE_LOCKED = MakeHResult(0x8021000D);
constexpr HRESULT WIA_ERROR_EXCEPTION_IN_DRIVER = MakeHResult(0x8021000E);
constexpr HRESULT WIA_ERROR_INVALID_DRIVER_RESPONSE = MakeHResult(0x8021000F);
constexpr HRESULT WIA_ERROR_COVER_OPEN = MakeHResult(0x80210016);
constexpr HRESULT WIA_ERROR_LAMP_OFF = MakeHResult(0x80210017);
constexpr HRESULT WIA_ERROR_MAXIMUM_PRINTER_ENDORSER_COUNTER = MakeHResult(0x80210021);
constexpr HRESULT WIA_ERROR_MULTI_FEED = MakeHResult(0x80210014);
// Bit 31 is set, so FAILED is true for this code in spite of the S in its name.
constexpr HRESULT WIA_S_NO_DEVICE_AVAILABLE = MakeHResult(0x80210015);
// The status codes from here on have bit 31 clear: SUCCEEDED accepts them, and only a comparison
// by value tells them from S_OK.
constexpr HRESULT WIA_STATUS_END_OF_MEDIA = MakeHResult(0x00210001);
constexpr HRESULT WIA_STATUS_TRANSFER_BEGIN = MakeHResult(0x00210002);
constexpr HRESULT WIA_STATUS_TRANSFER_END = MakeHResult(0x00210003);
constexpr HRESULT WIA_STATUS_SKIP_ITEM = MakeHResult(0x00210009);

// "0x80004005" for logs and messages.
std::string HResultText(HRESULT hr);
