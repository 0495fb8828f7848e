#include "kvnservices/displayname.h"

#include "platform/textconv.h"

namespace
{

constexpr wchar_t kShownInstead = 0xFFFD;
constexpr wchar_t kEllipsis = 0x2026;

} // namespace

bool IsHiddenNameCharacter(char32_t c)
{
    return kvnplatform::IsControlCharacter(c) || c == 0x061C || c == 0x200B || c == 0x200E || c == 0x200F ||
           (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x2064) || (c >= 0x2066 && c <= 0x2069) ||
           c == 0xFEFF;
}

wxString DisplayName(const wxString& name, std::size_t maxLength)
{
    const bool cut = maxLength > 0 && name.length() > maxLength;
    const std::size_t kept = cut ? maxLength - 1 : name.length();
    wxString shown;
    shown.reserve(kept + 1);
    std::size_t count = 0;
    for (wxString::const_iterator c = name.begin(); c != name.end() && count < kept; ++c, ++count)
        shown += IsHiddenNameCharacter((*c).GetValue()) ? wxUniChar(kShownInstead) : *c;
    if (cut)
        shown += kEllipsis;
    return shown;
}
