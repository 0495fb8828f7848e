/*
 * Turns result codes into words and reads them back from their hexadecimal text. A lookup searches
 * one constant table from the top, then falls back to a numeric form for failures of the Win32
 * facility, and gives an empty string when neither applies. The descriptive form builds on that
 * lookup and puts the code's own text in front. Parsing is independent of the table, so a code
 * without a name parses as well. Nothing here keeps state between calls.
 */
#include "hosts/wiaapp/hresultnames.h"

#include <cstdlib>
#include <cstring>

namespace wiaapp
{

namespace
{

// One row of the table; both texts are string literals, so the pointers stay valid for the whole
// run.
struct Known
{
    HRESULT hr;
    // Must hold no ':', because AnswerError in wiaapp.cpp cuts the combined text at the first one
    // to get the name alone.
    const char* name;
    const char* meaning;
};

// The first row with a matching code wins, so of two rows with equal values the later one would
// never be reported.
const Known kKnown[] = {
    {S_OK, "S_OK", "success"},
    {S_FALSE, "S_FALSE", "success, with nothing done (a transfer the application cancelled)"},
    {E_NOTIMPL, "E_NOTIMPL", "not implemented"},
    {E_NOINTERFACE, "E_NOINTERFACE", "the interface is not supported"},
    {E_POINTER, "E_POINTER", "a pointer that must be given is missing"},
    {E_ABORT, "E_ABORT", "the operation was aborted"},
    {E_FAIL, "E_FAIL", "unspecified failure (the service's trace says more)"},
    {E_UNEXPECTED, "E_UNEXPECTED", "an unexpected failure"},
    {E_ACCESSDENIED, "E_ACCESSDENIED", "access denied"},
    {E_HANDLE, "E_HANDLE", "an invalid handle"},
    {E_OUTOFMEMORY, "E_OUTOFMEMORY", "out of memory"},
    {E_INVALIDARG, "E_INVALIDARG", "an argument is not valid (a property or value the item does not accept)"},
    {CLASS_E_NOAGGREGATION, "CLASS_E_NOAGGREGATION", "the class cannot be aggregated"},
    {CLASS_E_CLASSNOTAVAILABLE, "CLASS_E_CLASSNOTAVAILABLE", "the library does not serve that class"},
    {REGDB_E_CLASSNOTREG, "REGDB_E_CLASSNOTREG", "the class is not registered"},
    {STG_E_FILENOTFOUND, "STG_E_FILENOTFOUND", "the file was not found"},
    {STG_E_ACCESSDENIED, "STG_E_ACCESSDENIED", "access to the file was denied"},
    {STG_E_INVALIDHANDLE, "STG_E_INVALIDHANDLE", "an invalid stream"},
    {STG_E_INSUFFICIENTMEMORY, "STG_E_INSUFFICIENTMEMORY", "not enough memory for the stream"},
    {STG_E_INVALIDFUNCTION, "STG_E_INVALIDFUNCTION", "the stream does not offer that operation"},
    {STG_E_WRITEFAULT, "STG_E_WRITEFAULT", "the file could not be written"},
    {STG_E_READFAULT, "STG_E_READFAULT", "the file could not be read"},
    {STG_E_MEDIUMFULL, "STG_E_MEDIUMFULL", "no room left for the data"},
    {STRSAFE_E_INSUFFICIENT_BUFFER, "STRSAFE_E_INSUFFICIENT_BUFFER", "a text or path is too long"},
    {HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), "HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)",
     "the file was not found"},
    {HRESULT_FROM_WIN32(ERROR_FILE_EXISTS), "HRESULT_FROM_WIN32(ERROR_FILE_EXISTS)", "the file exists"},
    {HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND), "HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND)",
     "a library could not be loaded (the service's trace names it)"},
    {HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND), "HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND)",
     "a library lacks a function"},
    {HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS), "HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS)",
     "it exists already"},
    {HRESULT_FROM_WIN32(ERROR_NO_MORE_ITEMS), "HRESULT_FROM_WIN32(ERROR_NO_MORE_ITEMS)", "no more items"},
    {HRESULT_FROM_WIN32(ERROR_CANCELLED), "HRESULT_FROM_WIN32(ERROR_CANCELLED)", "cancelled"},
    {WIA_ERROR_GENERAL_ERROR, "WIA_ERROR_GENERAL_ERROR", "the device failed"},
    {WIA_ERROR_PAPER_JAM, "WIA_ERROR_PAPER_JAM", "paper jam"},
    {WIA_ERROR_PAPER_EMPTY, "WIA_ERROR_PAPER_EMPTY", "no paper in the feeder"},
    {WIA_ERROR_PAPER_PROBLEM, "WIA_ERROR_PAPER_PROBLEM", "a problem with the paper"},
    {WIA_ERROR_OFFLINE, "WIA_ERROR_OFFLINE", "the device is offline"},
    {WIA_ERROR_BUSY, "WIA_ERROR_BUSY", "the device is busy (another acquisition runs)"},
    {WIA_ERROR_WARMING_UP, "WIA_ERROR_WARMING_UP", "the device is warming up"},
    {WIA_ERROR_USER_INTERVENTION, "WIA_ERROR_USER_INTERVENTION", "the device needs attention"},
    {WIA_ERROR_ITEM_DELETED, "WIA_ERROR_ITEM_DELETED", "the item was deleted"},
    {WIA_ERROR_DEVICE_COMMUNICATION, "WIA_ERROR_DEVICE_COMMUNICATION",
     "the connection to the server failed or ended early (nothing incomplete was kept)"},
    {WIA_ERROR_INVALID_COMMAND, "WIA_ERROR_INVALID_COMMAND", "the device does not know the command"},
    {WIA_ERROR_INCORRECT_HARDWARE_SETTING, "WIA_ERROR_INCORRECT_HARDWARE_SETTING",
     "a setting the device cannot use"},
    {WIA_ERROR_DEVICE_LOCKED, "WIA_ERROR_DEVICE_LOCKED", "the device is locked"},
    {WIA_ERROR_EXCEPTION_IN_DRIVER, "WIA_ERROR_EXCEPTION_IN_DRIVER", "the driver failed"},
    {WIA_ERROR_INVALID_DRIVER_RESPONSE, "WIA_ERROR_INVALID_DRIVER_RESPONSE", "the driver answered nonsense"},
    {WIA_ERROR_COVER_OPEN, "WIA_ERROR_COVER_OPEN", "the cover is open"},
    {WIA_ERROR_LAMP_OFF, "WIA_ERROR_LAMP_OFF", "the lamp is off"},
    {WIA_ERROR_MULTI_FEED, "WIA_ERROR_MULTI_FEED", "several sheets were fed at once"},
    {WIA_S_NO_DEVICE_AVAILABLE, "WIA_S_NO_DEVICE_AVAILABLE", "no device is available"},
    {WIA_STATUS_END_OF_MEDIA, "WIA_STATUS_END_OF_MEDIA", "all data was transferred"},
    {WIA_STATUS_SKIP_ITEM, "WIA_STATUS_SKIP_ITEM", "the file was skipped"},
};

} // namespace

// The fallback text has no colon and no meaning, so a caller that cuts at ':' gets it whole.
std::string HResultName(HRESULT hr)
{
    // The table goes before the facility test: E_INVALIDARG is 0x80070057, itself a Win32 facility
    // code, and would otherwise read "HRESULT_FROM_WIN32(87)".
    for (const Known& known : kKnown)
    {
        if (known.hr == hr)
            return std::string(known.name) + ": " + known.meaning;
    }
    // The low 16 bits hold the system error: 0x80070020 has no row and gives
    // "HRESULT_FROM_WIN32(32)". Success codes of this facility are left out, as the macro's name
    // would suggest an error.
    if (FAILED(hr) && HRESULT_FACILITY(hr) == FACILITY_WIN32)
        return "HRESULT_FROM_WIN32(" + std::to_string(HRESULT_CODE(hr)) + ")";
    // Empty is the signal for DescribeHResult to give the bare code and for AnswerError to leave
    // out the name.
    return std::string();
}

// The text starts with HResultText's form, so AnswerError can put it in place of the bare code
// within a message.
std::string DescribeHResult(HRESULT hr)
{
    const std::string name = HResultName(hr);
    return name.empty() ? HResultText(hr) : HResultText(hr) + " (" + name + ")";
}

// Success is told by the return value alone, since "0x00000000" is a valid code; hr is left
// unchanged on failure.
bool ParseHResult(const std::string& text, HRESULT& hr)
{
    // Ten characters are "0x" and eight more, and eight hex digits fill exactly 32 bits. The
    // prefix is case-sensitive, and an empty answer field ends here.
    if (text.size() != 10 || text.compare(0, 2, "0x") != 0)
        return false;
    char* end = nullptr;
    const unsigned long value = std::strtoul(text.c_str() + 2, &end, 16);
    // The number must reach the end of the text: "0x8007005G" stops at the G and is refused.
    if (!end || *end)
        return false;
    // Narrowed to 32 bits first, since unsigned long may be 64 bits wide; 0x80070057 then becomes
    // the negative HRESULT that FAILED recognises.
    hr = static_cast<HRESULT>(static_cast<std::uint32_t>(value));
    return true;
}

} // namespace wiaapp
