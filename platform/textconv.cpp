#include "platform/textconv.h"

namespace kvnplatform
{

std::string ToUtf8(const wxString& text)
{
    const wxScopedCharBuffer utf8 = text.utf8_str();
    return std::string(utf8.data(), utf8.length());
}

wxString FromUtf8(const std::string& bytes)
{
    return wxString::FromUTF8(bytes.data(), bytes.size());
}

std::string ToNativePath(const std::wstring& path)
{
    return ToUtf8(wxString(path));
}

} // namespace kvnplatform
