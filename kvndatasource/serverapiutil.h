#pragma once

// Helpers over the server-access API: attribute lists made from key and
// value texts, and the copies of scan events the scan component queues.

#include "kvndatasource/kvndatasourceapi.h"

#include <velkora/velkora.h>

#include <cstdint>
#include <utility>
#include <vector>

#include <wx/string.h>

// The API's list of named text attributes, as the calls that take one
// expect it.
using ScanAttributes = VelkoraAttributes;

namespace VelkoraUtil
{

using KeyValueList = std::vector<std::pair<wxString, wxString>>;

// A new list with one entry per pair, in order; narrow texts in the local
// code page (UTF-8 here). Release with FreeScanAttributes.
KVNDATASOURCE_API ScanAttributes* MakeScanAttributes(const KeyValueList& pairs);
// Releases a list made by MakeScanAttributes and empties the pointer; an
// empty pointer is left alone.
KVNDATASOURCE_API void FreeScanAttributes(ScanAttributes*& list);
// A new zero-terminated copy of text (null for null); release with delete[].
KVNDATASOURCE_API char* DuplicateString(const char* text);
// As above for a text of exactly length bytes, not necessarily terminated;
// null for a null text or a negative length.
KVNDATASOURCE_API char* DuplicateString(const char* text, int length);

// The destination list of a job download: one copy "to the caller" of the
// job (page 0) or of one page in the format's server text.
KVNDATASOURCE_API KeyValueList MakeDestinationAttributes(const wxString& formatText, int pageIndex);

// A scan event as the scan component keeps it until it is processed.
struct KVNVelkoraScanEventEx
{
    std::int32_t type = -1;
    std::int32_t scanId = 0;
    VelkoraConnection connection = nullptr;
    VelkoraAttributes* attributes = nullptr; // a copy; freed with freeVelkoraAttributes
};

// Narrow text from the API (local code page, UTF-8 here) as a wxString;
// a null pointer reads as empty.
wxString FromLocal(const char* text);
wxString FromLocal(const char* text, std::size_t length);
// Narrow text for the API in the local code page.
std::string ToLocal(const wxString& text);

} // namespace VelkoraUtil
