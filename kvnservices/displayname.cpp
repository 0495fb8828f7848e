#include "kvnservices/displayname.h"

#include "platform/textconv.h"

#include <unicode/ubrk.h>
#include <unicode/uchar.h>

#include <string>
#include <vector>

namespace
{

constexpr char32_t kShownInstead = 0xFFFD;
constexpr wchar_t kEllipsis = 0x2026;

bool IsJoiner(char32_t c)
{
    return c == 0x200C || c == 0x200D;
}

// The variation selectors, and the Mongolian ones, that choose a form of the
// character before them.
bool IsVariationSelector(char32_t c)
{
    return (c >= 0xFE00 && c <= 0xFE0F) || (c >= 0xE0100 && c <= 0xE01EF) || (c >= 0x180B && c <= 0x180D) ||
           c == 0x180F;
}

// The alphabets below this (Latin, Greek, Cyrillic, Armenian) are written
// without joiners: there one only hides between two letters. The scripts
// from Hebrew on (Arabic, Indic, Mongolian ...) and emoji need them.
constexpr char32_t kFirstScriptWithJoiners = 0x0590;
// Below this, only the keycap sequences ("#", "*" or a digit, U+FE0F,
// U+20E3) choose a form with a variation selector; from the copyright sign on,
// symbols and emoji do.
constexpr char32_t kFirstCharacterWithForms = 0x00A9;
constexpr char32_t kKeycap = 0x20E3;

// The name as shown: each character that draws nothing where it stands
// replaced by the mark.
std::u32string ShownCharacters(const wxString& name)
{
    std::u32string text;
    text.reserve(name.length());
    for (const wxUniChar c : name)
        text.push_back(static_cast<char32_t>(c.GetValue()));
    std::u32string shown = text;
    bool previousHidden = true; // nothing before the first character to join
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        const char32_t c = text[i];
        bool hidden;
        if (IsJoiner(c))
            hidden = previousHidden || text[i - 1] < kFirstScriptWithJoiners;
        else if (IsVariationSelector(c))
            hidden = previousHidden || (text[i - 1] < kFirstCharacterWithForms &&
                                        (i + 1 >= text.size() || text[i + 1] != kKeycap));
        else
            hidden = IsHiddenNameCharacter(c);
        if (hidden)
            shown[i] = kShownInstead;
        previousHidden = hidden;
    }
    return shown;
}

// The number of leading characters of text that end a user-perceived
// character (a grapheme cluster: a letter with its accents, a flag, an
// emoji sequence, a syllable of jamo) and are at most room.
std::size_t WholeCharactersWithin(const std::u32string& text, std::size_t room)
{
    // The break rules run on UTF-16; starts maps each of its units back to
    // the character it belongs to. The shown text holds no surrogate.
    std::vector<UChar> units;
    std::vector<std::size_t> characterAt;
    units.reserve(text.size() + 1);
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        const char32_t c = text[i];
        if (c >= 0x10000)
        {
            units.push_back(static_cast<UChar>(0xD7C0 + (c >> 10)));
            characterAt.push_back(i);
            units.push_back(static_cast<UChar>(0xDC00 | (c & 0x3FF)));
        }
        else
        {
            units.push_back(static_cast<UChar>(c));
        }
        characterAt.push_back(i);
    }
    characterAt.push_back(text.size());
    UErrorCode status = U_ZERO_ERROR;
    UBreakIterator* breaks =
        ubrk_open(UBRK_CHARACTER, "", units.data(), static_cast<int32_t>(units.size()), &status);
    if (U_FAILURE(status))
    {
        if (breaks)
            ubrk_close(breaks);
        // Without the rules, no character is cut: nothing is kept.
        return 0;
    }
    std::size_t kept = 0;
    for (int32_t at = ubrk_next(breaks); at != UBRK_DONE; at = ubrk_next(breaks))
    {
        const std::size_t characters = characterAt[static_cast<std::size_t>(at)];
        if (characters > room)
            break;
        kept = characters;
    }
    ubrk_close(breaks);
    return kept;
}

} // namespace

bool IsHiddenNameCharacter(char32_t c)
{
    // Joiners and variation selectors are hidden only where they join or
    // choose nothing: DisplayName decides by what comes before them.
    if (IsJoiner(c) || IsVariationSelector(c))
        return false;
    if (kvnplatform::IsControlCharacter(c) || c == 0x2028 || c == 0x2029 || (c >= 0xD800 && c <= 0xDFFF) ||
        c > 0x10FFFF)
        return true;
    const UChar32 u = static_cast<UChar32>(c);
    return u_hasBinaryProperty(u, UCHAR_DEFAULT_IGNORABLE_CODE_POINT) || u_charType(u) == U_FORMAT_CHAR;
}

wxString DisplayName(const wxString& name, std::size_t maxLength)
{
    const std::u32string shown = ShownCharacters(name);
    const bool cut = maxLength > 0 && shown.size() > maxLength;
    const std::size_t kept = cut ? WholeCharactersWithin(shown, maxLength - 1) : shown.size();
    wxString text;
    text.reserve(kept + 1);
    for (std::size_t i = 0; i < kept; ++i)
        text += wxUniChar(static_cast<wxUint32>(shown[i]));
    if (cut)
        text += kEllipsis;
    return text;
}
