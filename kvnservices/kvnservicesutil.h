#pragma once

// Small stateless services every deliverable shares.

#include "kvnservices/kvnservicesapi.h"

#include <wx/string.h>

#include <cstddef>
#include <string>

namespace KVNServicesUtil
{

// The machine-wide configuration directory, with a trailing separator;
// created with its parents when missing. The path is returned even when the
// folder cannot be created.
KVNSERVICES_API wxString GetConfigDirectory();

// True when the whole text is a dotted quad of four parts 0..255 (leading
// zeros allowed; no signs, spaces or ports).
KVNSERVICES_API bool isValidIPv4AddressFormat(const wxString& text);
// The same for a text in UTF-8.
KVNSERVICES_API bool isValidIPv4AddressFormat(const std::string& utf8);

// UTF-8 bytes of a wide text. Throws std::range_error("bad conversion") for a
// text that cannot be encoded (a lone surrogate, a value past U+10FFFF).
KVNSERVICES_API std::string wstringTostringUTF8(const std::wstring& text);

// Appends the UTF-8 bytes of one Unicode scalar value (not a surrogate, at
// most U+10FFFF; callers decide what to do with other values first).
KVNSERVICES_API void AppendUtf8(std::string& out, char32_t c);

// Length of the well-formed UTF-8 sequence at the start of s (n > 0 bytes
// there): 1 to 4, or 0 when the bytes there are not one (a stray or missing
// continuation byte, an overlong form, a surrogate, a value past U+10FFFF).
KVNSERVICES_API size_t Utf8SequenceLength(const unsigned char* s, size_t n);

// True when all n bytes are well-formed UTF-8 (as above). The toolkit's own
// decoder lets some malformed forms through.
KVNSERVICES_API bool IsValidUtf8(const unsigned char* s, size_t n);

// A name that may become the last part of a path: not empty, not "." or
// "..", no separator and no control character.
KVNSERVICES_API bool IsPlainFileName(const wxString& name);

// The MD5 digest of the text's UTF-8 bytes, as 32 lower-case hex digits.
KVNSERVICES_API wxString MD5HashString(const wxString& text);

} // namespace KVNServicesUtil
