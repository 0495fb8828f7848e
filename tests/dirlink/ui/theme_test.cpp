/*
 * Checks that the theme is one lasting record and compares its colours with a fixed table.
 */
#include "dirlink/ui/theme.h"

#include <gtest/gtest.h>

namespace
{

TEST(ThemeTest, OneRecordWithTheSuitesColours)
{
    std::shared_ptr<ITheme> theme = GetTheme();
    ASSERT_TRUE(theme);
    // A plain pointer for comparing addresses: it holds no share in the record, so after the reset
    // this test keeps nothing alive.
    const ITheme* record = theme.get();
    theme.reset();
    // Dropping every pointer keeps the instance; the next call finds it again.
    EXPECT_EQ(GetTheme().get(), record);

    const struct
    {
        // A pointer to member lets one loop read the differently named colours from the record.
        wxColour ITheme::*member;
        const char* rgb;
    } table[] = {
        {&ITheme::m_windowBackground, "#FFFFFF"},   {&ITheme::m_accent, "#3B95F9"},
        {&ITheme::m_toggleBackground, "#DDDDDD"},   {&ITheme::m_errorText, "#C81414"},
        {&ITheme::m_alternateRow, "#F9FAFA"},       {&ITheme::m_selectionFocused, "#6CADE5"},
        {&ITheme::m_selectionUnfocused, "#D8D8D8"}, {&ITheme::m_toggleText, "#000000"},
        {&ITheme::m_togglePressedText, "#FFFFFF"},  {&ITheme::m_buttonHoverBackground, "#E6F3FF"},
        {&ITheme::m_buttonBackground, "#FFFFFF"},   {&ITheme::m_aboutText, "#4A4A4B"},
        {&ITheme::m_windowText, "#1E1E1E"},
    };
    for (const auto& row : table)
    {
        const wxColour& colour = record->*row.member;
        EXPECT_TRUE(colour.IsOk()) << row.rgb;
        EXPECT_EQ(colour.GetAsString(wxC2S_HTML_SYNTAX), row.rgb);
        // The #RRGGBB text leaves out alpha, so opacity is checked apart.
        EXPECT_EQ(colour.Alpha(), wxALPHA_OPAQUE) << row.rgb;
    }
}

} // namespace
