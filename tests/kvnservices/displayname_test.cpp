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
