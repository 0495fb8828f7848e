#pragma once

// Text conversions of the suite: always UTF-8, never the C library's locale
// conversion, so non-ASCII names, paths and passwords survive unchanged.

#include <wx/string.h>

#include <string>

namespace kvnplatform
{

std::string ToUtf8(const wxString& text);
wxString FromUtf8(const std::string& bytes);
// A path as the file-system functions take it.
std::string ToNativePath(const std::wstring& path);

} // namespace kvnplatform
