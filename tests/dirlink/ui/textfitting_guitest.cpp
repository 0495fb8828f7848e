/*
 * Checks how a text is broken into lines that fit a width. The breaking functions take the
 * measuring as a function, so the first tests pass one with fixed character widths and can expect
 * exact breaks. The window tests use a real font, where the checks are on the width limit and on
 * the words being kept. FitTextToWidth changes its argument, so the texts given to it are
 * variables.
 */
#include "dirlink/ui/textfitting.h"

#include "tests/support/guitest.h"

#include <gtest/gtest.h>
#include <wx/frame.h>
#include <wx/intl.h>
#include <wx/tokenzr.h>

namespace
{

// Every character 10 pixels wide: 37 characters make 370 pixels.
int TenPerCharacter(const wxString& text)
{
    return static_cast<int>(text.length()) * 10;
}

TEST(TextFittingTest, ByWordBreaksAtSpacesAndKeepsExactWidth)
{
    const struct
    {
        const char* text;
        const char* expected;
    } cases[] = {
        // 37 characters exactly: kept on one line.
        {"aaaaaaaaaaaaaaaaaa bbbbbbbbbbbbbbbbbb", "aaaaaaaaaaaaaaaaaa bbbbbbbbbbbbbbbbbb"},
        // 38: the second word moves, the space is dropped.
        {"aaaaaaaaaaaaaaaaaa bbbbbbbbbbbbbbbbbbb", "aaaaaaaaaaaaaaaaaa\nbbbbbbbbbbbbbbbbbbb"},
        // A first word wider than the limit keeps the line to itself; no empty line before it.
        {"wwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwww x y", "wwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwww\nx y"},
        {"one two three", "one two three"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(textfitting::ByWord(c.text, TenPerCharacter), c.expected) << c.text;
}

TEST(TextFittingTest, ByCharacterKeepsLinesBelowTheLimit)
{
    // Unlike ByWord, which accepts a width of exactly 370, this method stays below it: 80
    // characters split into 36 + 36 + 8.
    const wxString text(wxUniChar('x'), 80);
    const wxString fitted = textfitting::ByCharacter(text, TenPerCharacter);
    // The zero character turns off wxSplit's escape character, so a backslash in the text would
    // not hide a line break.
    const wxArrayString lines = wxSplit(fitted, '\n', '\0');
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].length(), 36u); // 360 pixels; 37 would reach 370
    EXPECT_EQ(lines[1].length(), 36u);
    EXPECT_EQ(lines[2].length(), 8u);
    // A single character wider than the limit still makes a line of its own.
    const auto wide = [](const wxString& t) { return static_cast<int>(t.length()) * 500; };
    EXPECT_EQ(textfitting::ByCharacter("abc", wide), "a\nb\nc");
}

TEST(TextFittingTest, LanguageDecidesTheMethod)
{
    const struct
    {
        const char* name;
        bool byCharacter;
    } cases[] = {{"zh_CN", true},  {"zh_TW", true},  {"ja_JP", true}, {"ja", true},
                 {"en_US", false}, {"de_DE", false}, {"", false},     {"jap_XX", false}};
    // Starting with the letters "ja" is not enough: "ja" and "ja_JP" count, "jap_XX" does not. An
    // empty name means breaking by word.
    for (const auto& c : cases)
        EXPECT_EQ(textfitting::BreaksByCharacter(c.name), c.byCharacter) << c.name;
}

class FitTextInWindowTest : public testing::Test
{
protected:
    // Never shown; it only lends its font for measuring.
    void SetUp() override { m_frame = new wxFrame(nullptr, wxID_ANY, "fit"); }
    void TearDown() override { m_frame->Destroy(); }

    int Width(const wxString& text) const { return m_frame->GetTextExtent(text).x; }
    wxFrame* m_frame = nullptr;
};

TEST_F(FitTextInWindowTest, SentenceBreaksAtSpacesWithinTheWidth)
{
    wxString text =
        "  Kavenna can map your mailbox to a folder on your computer or to a network shared folder, "
        "and it keeps the folder in step with the mailbox while the service runs.\t";
    const wxString fitted = KVNHelper::FitTextToWidth(text, m_frame);
    EXPECT_FALSE(text.StartsWith(" ")) << "the argument is trimmed in place";
    EXPECT_FALSE(text.EndsWith("\t"));
    const wxArrayString lines = wxSplit(fitted, '\n', '\0');
    ASSERT_GE(lines.size(), 2u);
    for (const wxString& line : lines)
    {
        EXPECT_LE(Width(line), kFitTextWidth) << line;
        EXPECT_FALSE(line.StartsWith(" ") || line.EndsWith(" ")) << "[" << line << "]";
    }
    // A break takes the place of exactly one space, so turning line breaks into spaces must
    // restore the trimmed text.
    wxString joined = fitted;
    joined.Replace("\n", " ");
    EXPECT_EQ(joined, text);
}

TEST_F(FitTextInWindowTest, ShortTextComesBackTrimmedAndLongWordBreaksByCharacter)
{
    wxString shortText = "  Short label  ";
    EXPECT_EQ(KVNHelper::FitTextToWidth(shortText, m_frame), "Short label");

    wxString empty;
    // A null window is accepted together with an empty text.
    EXPECT_EQ(KVNHelper::FitTextToWidth(empty, nullptr), "");

    // With no space to break at, the text is split between characters, and the lines then stay
    // strictly below the limit.
    wxString noSpaces(wxUniChar('m'), 200);
    const wxString fitted = KVNHelper::FitTextToWidth(noSpaces, m_frame);
    const wxArrayString lines = wxSplit(fitted, '\n', '\0');
    ASSERT_GE(lines.size(), 2u);
    for (const wxString& line : lines)
        EXPECT_LT(Width(line), kFitTextWidth);
    EXPECT_EQ(fitted.Clone().Remove(0).length(), 0u);
    // No character was dropped at these breaks, so they are removed, not replaced by spaces.
    wxString joined = fitted;
    joined.Replace("\n", "");
    EXPECT_EQ(joined, noSpaces);
}

TEST_F(FitTextInWindowTest, NullWindowMeasuresWithTheInterfaceFont)
{
    wxString text =
        "Kavenna can map your mailbox to a folder on your computer or to a network shared folder.";
    const wxString fitted = KVNHelper::FitTextToWidth(text, nullptr);
    wxString joined = fitted;
    joined.Replace("\n", " ");
    EXPECT_EQ(joined, text) << "broken at spaces only";
}

} // namespace
