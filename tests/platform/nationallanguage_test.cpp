// Regional date and time texts and installed locales.

#include "platform/nationallanguage.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace
{

// Checks the regional texts and the locale lookup against exact expected answers. Before each test
// the fixture clears LC_ALL and LC_TIME, which outrank LANG, and then sets LANG to C, so the
// results do not follow the settings of the machine the tests run on.
class NationalLanguageTest : public testing::Test
{
protected:
    void SetUp() override
    {
        unsetenv("LC_ALL");
        unsetenv("LC_TIME");
        setenv("LANG", "C", 1);
    }
};

TEST_F(NationalLanguageTest, ShortDateAndTimeWithSecondsOfTheUserLocale)
{
    // The year 2039 shortens to 39, the day 31 cannot pass for a month, and 4 and 5 must be padded
    // to 04 and 05.
    const kvnplatform::CalendarTime time{2039, 12, 31, 23, 4, 5};
    EXPECT_EQ(wxS("12/31/39"), kvnplatform::GetShortDateFormat(time));
    EXPECT_EQ(wxS("23:04:05"), kvnplatform::GetTimeFormatWithSeconds(time));
}

TEST_F(NationalLanguageTest, ImpossibleFieldsGiveEmptyText)
{
    EXPECT_EQ(wxString(), kvnplatform::GetShortDateFormat({2020, 13, 1, 0, 0, 0}));
    EXPECT_EQ(wxString(), kvnplatform::GetTimeFormatWithSeconds({2020, 1, 1, 24, 0, 0}));
}

TEST_F(NationalLanguageTest, InstalledLocalesFromTheListWhenGiven)
{
    // The space after the comma is not part of the second name, and zh_CN stays absent although
    // zh_TW is listed.
    setenv("KVN_INSTALLED_LOCALES", "ja_JP, zh_TW", 1);
    EXPECT_TRUE(kvnplatform::IsValidLocale(wxS("ja_JP")));
    EXPECT_TRUE(kvnplatform::IsValidLocale(wxS("zh_TW")));
    EXPECT_FALSE(kvnplatform::IsValidLocale(wxS("zh_CN")));
    unsetenv("KVN_INSTALLED_LOCALES");
    // The C library always has its own locale, never one without a name.
    EXPECT_TRUE(kvnplatform::IsValidLocale(wxS("C")));
    EXPECT_FALSE(kvnplatform::IsValidLocale(wxS("")));
    EXPECT_FALSE(kvnplatform::IsValidLocale(wxS("xx_NOWHERE")));
}

} // namespace
