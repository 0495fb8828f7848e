// Names from outside as windows show them: every character that would break
// the line, turn the text around or hide between letters shows as a mark,
// and a long name is cut with an ellipsis.

#include "kvnservices/displayname.h"

#include <gtest/gtest.h>

namespace
{

const wxString kMark(wxUniChar(0xFFFD));
const wxString kEllipsis(wxUniChar(0x2026));

wxString Text(const wchar_t* text)
{
    return wxString(text);
}

TEST(DisplayNameTest, HiddenCharactersShowAsAMark)
{
    struct Case
    {
        const char* what;
        wxString name;
        wxString shown;
    };
    const Case cases[] = {
        {"a plain name", Text(L"Quarterly report"), Text(L"Quarterly report")},
        {"letters of other scripts", Text(L"\u6587\u66f8 \u0645\u0633\u062a\u0646\u062f"),
         Text(L"\u6587\u66f8 \u0645\u0633\u062a\u0646\u062f")},
        {"a right-to-left override", Text(L"evil\u202Egnp.exe"), "evil" + kMark + "gnp.exe"},
        {"a line break", Text(L"First\nSecond"), "First" + kMark + "Second"},
        {"a carriage return and a tab", Text(L"a\r\tb"), "a" + kMark + kMark + "b"},
        {"DEL and a C1 control", Text(L"a\u007F\u0085b"), "a" + kMark + kMark + "b"},
        {"the line and paragraph separators", Text(L"a\u2028\u2029b"), "a" + kMark + kMark + "b"},
        {"the zero-width space and the byte order mark", Text(L"a\u200B\uFEFFb"), "a" + kMark + kMark + "b"},
        // Joiners and variation selectors are part of how some scripts and
        // emoji are written, and show there as they are; after a Latin, Greek
        // or Cyrillic letter, or at the start, they join nothing and only hide.
        {"an emoji sequence", Text(L"\U0001F469\u200D\U0001F4BB"), Text(L"\U0001F469\u200D\U0001F4BB")},
        {"an emoji presentation", Text(L"I \u2764\uFE0F it"), Text(L"I \u2764\uFE0F it")},
        {"a non-joiner in Persian", Text(L"\u0645\u06CC\u200C\u062E\u0648\u0627\u0647\u0645"),
         Text(L"\u0645\u06CC\u200C\u062E\u0648\u0627\u0647\u0645")},
        {"a joiner in Devanagari", Text(L"\u0915\u094D\u200D\u0937"), Text(L"\u0915\u094D\u200D\u0937")},
        {"a joiner between Latin letters", Text(L"pay\u200Dpal"), "pay" + kMark + "pal"},
        {"a non-joiner between Cyrillic letters", Text(L"\u0431\u200C\u0430"),
         Text(L"\u0431") + kMark + Text(L"\u0430")},
        {"a variation selector on a Latin letter", Text(L"pa\uFE0Fypal"), "pa" + kMark + "ypal"},
        {"a joiner at the start", Text(L"\u200Dpaypal"), kMark + "paypal"},
        {"a joiner after a mark", Text(L"\u0915\u200B\u200D"), Text(L"\u0915") + kMark + kMark},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(DisplayName(c.name), c.shown);
    }
}

TEST(DisplayNameTest, EveryDirectionControlIsHidden)
{
    const char32_t controls[] = {0x061C, 0x200E, 0x200F, 0x202A, 0x202B, 0x202C,
                                 0x202D, 0x202E, 0x2066, 0x2067, 0x2068, 0x2069};
    for (char32_t c : controls)
    {
        SCOPED_TRACE(static_cast<unsigned>(c));
        EXPECT_TRUE(IsHiddenNameCharacter(c));
        EXPECT_EQ(DisplayName(wxString("x") + wxUniChar(c) + "y"), "x" + kMark + "y");
    }
    // Joiners that some scripts need are left alone.
    EXPECT_FALSE(IsHiddenNameCharacter(0x200C));
    EXPECT_FALSE(IsHiddenNameCharacter(0x200D));
}

// Every character that draws nothing where it stands makes one name pass for
// another ("pay" U+00AD "pal" for "paypal"): the invisible ones and the
// format characters as a class, assigned or not yet.
TEST(DisplayNameTest, InvisibleCharactersShowAsAMark)
{
    const char32_t invisible[] = {
        0x00AD,  // soft hyphen
        0x034F,  // combining grapheme joiner
        0x0600,  // Arabic number sign
        0x06DD,  // Arabic end of ayah
        0x115F,  // Hangul choseong filler
        0x1160,  // Hangul jungseong filler
        0x17B4,  // Khmer inherent vowel
        0x180E,  // Mongolian vowel separator
        0x2060,  // word joiner
        0x2065,  // not assigned, ignorable by default
        0x206A,  // inhibit symmetric swapping
        0x3164,  // Hangul filler
        0xFFA0,  // halfwidth Hangul filler
        0xFFF0,  // not assigned, ignorable by default
        0xFFF9,  // interlinear annotation anchor
        0xFFFA,  // interlinear annotation separator
        0xFFFB,  // interlinear annotation terminator
        0x110BD, // Kaithi number sign
        0x13430, // Egyptian hieroglyph vertical joiner
        0x1BCA0, // shorthand format letter overlap
        0x1D173, // musical symbol begin beam
        0xE0001, // language tag
        0xE0020, // tag space
        0xE0041, // tag latin capital letter a
        0xE007F, // cancel tag
        0xE01F0, // not assigned, ignorable by default
    };
    for (char32_t c : invisible)
    {
        SCOPED_TRACE(static_cast<unsigned>(c));
        EXPECT_EQ(DisplayName(wxString("pay") + wxUniChar(c) + "pal"), "pay" + kMark + "pal");
        EXPECT_EQ(DisplayName(wxUniChar(c)), kMark) << "at the start";
    }
}

// A long name is cut only between whole characters as a reader sees them:
// no flag is split, no accent or emoji part dropped before the ellipsis.
TEST(DisplayNameTest, ANameIsCutBetweenWholeCharacters)
{
    struct Case
    {
        const char* what;
        wxString name;
        std::size_t maxLength;
        wxString shown;
    };
    const Case cases[] = {
        {"a flag", Text(L"ab\U0001F1E9\U0001F1EAcd"), 4, "ab" + kEllipsis},
        {"a flag that fits", Text(L"ab\U0001F1E9\U0001F1EAcd"), 5,
         Text(L"ab\U0001F1E9\U0001F1EA") + kEllipsis},
        {"an accent", Text(L"cafe\u0301s"), 5, "caf" + kEllipsis},
        {"an accent that fits", Text(L"cafe\u0301st"), 6, Text(L"cafe\u0301") + kEllipsis},
        {"an emoji sequence", Text(L"a\U0001F469\u200D\U0001F4BBb"), 4, "a" + kEllipsis},
        {"a Hangul syllable of jamo", Text(L"x\u1100\u1161\u11A8y"), 3, "x" + kEllipsis},
        {"one character longer than the room", Text(L"e\u0301\u0302\u0303\u0304"), 3, kEllipsis},
        {"a name that fits", Text(L"cafe\u0301"), 5, Text(L"cafe\u0301")},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(DisplayName(c.name, c.maxLength), c.shown);
    }
}

TEST(DisplayNameTest, ALongNameIsCutWithAnEllipsis)
{
    const wxString atLimit(wxUniChar('W'), kDisplayNameLength);
    EXPECT_EQ(DisplayName(atLimit), atLimit);
    const wxString shown = DisplayName(wxString(wxUniChar('W'), 3000));
    EXPECT_EQ(shown, wxString(wxUniChar('W'), kDisplayNameLength - 1) + kEllipsis);
    EXPECT_EQ(DisplayName(Text(L"abc\ndefgh"), 5), "abc" + kMark + kEllipsis);
    EXPECT_EQ(DisplayName(wxString(wxUniChar('W'), 3000), 0).length(), 3000u) << "0 cuts nothing";
}

} // namespace
