// The strict UTF-8 check, white space beyond ASCII, and texts assembled in
// wide characters from UTF-8 pieces and made into strings of exactly their
// length.

#include "platform/textconv.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace
{

using kvnplatform::WideText;

// A copy of a wxString has exactly the room its text needs.
testing::AssertionResult HasNoRoomToSpare(const wxString& text)
{
    if (text.capacity() == wxString(text).capacity())
        return testing::AssertionSuccess();
    return testing::AssertionFailure()
           << "\"" << text << "\" (" << text.length() << " characters) has room for " << text.capacity();
}

struct Utf8Case
{
    const char* label;
    std::string bytes;
    bool utf8;
};

// Only UTF-8 as the standard defines it decodes: a surrogate or an overlong
// form would decode to a text that reads back otherwise, or names nothing.
TEST(Utf8Test, OnlyWellFormedUtf8Decodes)
{
    const Utf8Case cases[] = {
        {"empty", "", true},
        {"ASCII", "KVN0000", true},
        {"two bytes", "Gr\xC3\xB6\xC3\x9F", true},
        {"three bytes", "\xE6\x97\xA5", true},
        {"last before the surrogates", "\xED\x9F\xBF", true},
        {"first after the surrogates", "\xEE\x80\x80", true},
        {"four bytes", "\xF0\x9F\x93\x84", true},
        {"last code point", "\xF4\x8F\xBF\xBF", true},
        {"first surrogate", "S\xED\xA0\x80", false},
        {"last surrogate", "\xED\xBF\xBF", false},
        {"surrogate pair", "\xED\xA0\xBD\xED\xB2\xA9", false},
        {"overlong slash in two bytes", "\xC0\xAF", false},
        {"overlong in two bytes, C1", "\xC1\xBF", false},
        {"overlong slash in three bytes", "\xE0\x80\xAF", false},
        {"overlong in four bytes", "\xF0\x80\x80\xAF", false},
        {"overlong zero", "a\xC0\x80", false},
        {"above U+10FFFF", "\xF4\x90\x80\x80", false},
        {"lead byte F5", "\xF5\x80\x80\x80", false},
        {"lead byte FF", "\xFF", false},
        {"Latin-1", "/opt/k\xE4venna", false},
        {"stray continuation", "abc\x80", false},
        {"cut short", "\xE2\x82", false},
        {"lead byte before ASCII", "\xC3(", false},
    };
    for (const Utf8Case& c : cases)
    {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(c.utf8, kvnplatform::IsUtf8(c.bytes));
        EXPECT_EQ(c.utf8, kvnplatform::IsOneLineUtf8Text(c.bytes));
    }
    std::u32string text;
    ASSERT_TRUE(kvnplatform::DecodeUtf8("a\xC3\xA9\xF4\x8F\xBF\xBF", 7, text));
    EXPECT_EQ(std::u32string(U"a\u00E9\U0010FFFF"), text);
}

TEST(Utf8Test, OneLineTextHoldsNoControlCharacter)
{
    for (const char* text : {"tab\tx", "line\nbreak", "cr\r", "del\x7F", "next line \xC2\x85", "\xC2\x9F",
                             "line\xE2\x80\xA8separator", "paragraph\xE2\x80\xA9separator"})
    {
        SCOPED_TRACE(text);
        EXPECT_TRUE(kvnplatform::IsUtf8(text));
        EXPECT_FALSE(kvnplatform::IsOneLineUtf8Text(text));
    }
    EXPECT_TRUE(kvnplatform::IsOneLineUtf8Text("B\xC3\xBCro \xE2\x82\xAC \xC2\xA0"));
}

TEST(Utf8Test, WhiteSpaceBeyondAscii)
{
    for (const char32_t c :
         {U' ', U'\t', U'\n', U'\v', U'\f', U'\r', U'\u0085', U'\u00A0', U'\u1680', U'\u2000', U'\u2003',
          U'\u200A', U'\u2028', U'\u2029', U'\u202F', U'\u205F', U'\u3000'})
    {
        SCOPED_TRACE(static_cast<unsigned>(c));
        EXPECT_TRUE(kvnplatform::IsWhiteSpace(c));
    }
    // Invisible, but not white space: a zero-width space and joiner, the byte order mark.
    for (const char32_t c : {U'x', U'_', U'\u00AD', U'\u200B', U'\u200D', U'\uFEFF', U'\u2060', U'\u3001'})
    {
        SCOPED_TRACE(static_cast<unsigned>(c));
        EXPECT_FALSE(kvnplatform::IsWhiteSpace(c));
    }
}

TEST(Utf8Test, AMessageShowsTextAsItIsAndOtherBytesEscaped)
{
    EXPECT_EQ("/tmp/B\xC3\xBCro/registry", kvnplatform::ShownOnOneLine("/tmp/B\xC3\xBCro/registry"));
    EXPECT_EQ("/tmp/k\\xE4venna/registry", kvnplatform::ShownOnOneLine("/tmp/k\xE4venna/registry"));
    EXPECT_EQ("a\\x0Ab\\x5C", kvnplatform::ShownOnOneLine("a\nb\\"));
    EXPECT_EQ("S\\xED\\xA0\\x80", kvnplatform::Printable("S\xED\xA0\x80"));
}

TEST(WideTextTest, DecodesEachPieceAsTheToolkitDecodesUtf8)
{
    const char* const pieces[] = {
        "",
        "Job7",                     // ASCII
        "Gr\xC3\xB6\xC3\x9F",       // two-byte sequences
        "\xE6\x97\xA5\xE6\x9C\xAC", // three-byte sequences
        "scan \xF0\x9F\x93\x84",    // four bytes, after ASCII
        "\xC3\x28",                 // a lead byte without its continuation
        "abc\x80",                  // a stray continuation byte after ASCII
        "\xC0\xAF",                 // an overlong form
        "\xED\xA0\x80",             // a surrogate
        "tab\tand\x7F",             // control characters are ASCII too
    };
    for (const char* piece : pieces)
    {
        SCOPED_TRACE(piece);
        const std::size_t length = std::strlen(piece);
        const wxString expected = wxString::FromUTF8(piece, length);
        WideText text;
        EXPECT_EQ(expected.length(), text.AppendUtf8(piece, length));
        EXPECT_EQ(expected, text.ToString());
        // Appended after other text, a piece that is not UTF-8 adds nothing
        // and takes nothing away.
        WideText joined;
        joined.Append(wxS("x"));
        joined.AppendUtf8(piece, length);
        EXPECT_EQ(wxS("x") + expected, joined.ToString());
        EXPECT_EQ(joined.length(), std::wcslen(joined.c_str()));
    }
}

TEST(WideTextTest, GrowsPastItsOwnBufferKeepingWhatCameBefore)
{
    WideText text;
    std::string bytes;
    for (int i = 0; i < 100; ++i)
    {
        const std::string piece = "Ma\xC3\x9F " + std::to_string(i) + ", ";
        text.AppendUtf8(piece.data(), piece.size());
        text.Append(L'|');
        bytes += piece + "|";
    }
    EXPECT_EQ(wxString::FromUTF8(bytes), text.ToString());
    EXPECT_GT(text.length(), 500u); // several times its own buffer

    text.Truncate(4);
    EXPECT_EQ(wxString::FromUTF8("Ma\xC3\x9F "), text.ToString());
    text.Truncate(100); // never lengthens
    EXPECT_EQ(4u, text.length());
    text.Clear();
    EXPECT_EQ(wxString(), text.ToString());
    EXPECT_EQ(L'\0', text.c_str()[0]);
}

TEST(WideTextTest, StringsAreMadeAtTheirLength)
{
    // Four and five characters are where an assignment to an empty string
    // leaves room for six.
    for (const char* piece : {"ab", "abcd", "abcde", "abcdefghijklmnopq", "\xC3\xA4\xC3\xB6\xC3\xBC\xC3\x9F"})
    {
        SCOPED_TRACE(piece);
        WideText text;
        text.AppendUtf8(piece, std::strlen(piece));
        EXPECT_TRUE(HasNoRoomToSpare(text.ToString()));
        EXPECT_TRUE(HasNoRoomToSpare(wxString(text.c_str())));
    }
}

TEST(WideTextTest, AZeroInsideIsKept)
{
    WideText text;
    text.AppendUtf8("a\0b", 3);
    EXPECT_EQ(3u, text.length());
    EXPECT_EQ(wxString(L"a\0b", 3), text.ToString());
}

} // namespace
