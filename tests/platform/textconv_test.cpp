// Texts assembled in wide characters from UTF-8 pieces and made into strings
// of exactly their length.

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
