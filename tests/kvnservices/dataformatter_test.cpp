// Display texts of times and sizes, and the readers of numbers and stamps.
// The tests run in the C locale and, where the zone matters, in UTC.

#include "kvnservices/dataformatter.h"

#include <gtest/gtest.h>

#include <ostream>

#include <cstdlib>
#include <ctime>

namespace
{

using DataFormatter::DateFormatPlain;
using DataFormatter::DateFormatTodayYesterday;

// Pins the display texts for sizes, dates and elapsed days, and the parsing of numbers, time
// stamps and listed job sizes. Most checks are tables of cases run through parameterized tests or
// loops. Tests that depend on zone or locale derive from this fixture, which sets the environment
// before each of them. Where a text depends on the current day or on the locale, the expected
// value is computed in the test; elsewhere it is written out.
class DataFormatterTest : public testing::Test
{
protected:
    void SetUp() override
    {
        setenv("TZ", "UTC", 1);
        // The C library takes up the changed TZ here; without it, local times could still follow
        // the earlier zone.
        tzset();
        // LC_ALL and LC_TIME take precedence over LANG, so they must go for the LANG value below
        // to count.
        unsetenv("LC_ALL");
        unsetenv("LC_TIME");
        setenv("LANG", "C", 1);
    }
};

struct SizeCase
{
    double bytes;
    const char* text;
};

// Readable test names.
void PrintTo(const SizeCase& c, std::ostream* os)
{
    *os << c.bytes;
}

class SizeTextTest : public testing::TestWithParam<SizeCase>
{
};

TEST_P(SizeTextTest, KilobytesBelowOneMegabyteElseMegabytes)
{
    EXPECT_EQ(wxString(GetParam().text), DataFormatter::FormatSizeInMB(GetParam().bytes));
}

// The unit is chosen before rounding: 1048575 bytes is just under 1 MB, so it stays in kilobytes
// and rounds up to 1024.0 KB. There is no larger unit: 1100000000 / 1048576 is about 1049.04,
// shown as 1049.0 MB.
INSTANTIATE_TEST_SUITE_P(Sizes, SizeTextTest,
                         testing::Values(SizeCase{0, "0.0 KB"}, SizeCase{1048575, "1024.0 KB"},
                                         SizeCase{1048576, "1.0 MB"}, SizeCase{5242880, "5.0 MB"},
                                         SizeCase{1536, "1.5 KB"}, SizeCase{1100000000.0, "1049.0 MB"}));

TEST_F(DataFormatterTest, NonPositiveMomentGivesEmptyText)
{
    EXPECT_EQ(wxString(), DataFormatter::FormatDVWDate(0, 0, DateFormatTodayYesterday));
    // Uses the plain style as well, so the empty text does not depend on the style.
    EXPECT_EQ(wxString(), DataFormatter::FormatDVWDate(-5, 0, DateFormatPlain));
}

TEST_F(DataFormatterTest, TodayAndYesterdayOnlyWhenAsked)
{
    const std::time_t now = std::time(nullptr);
    // Taking off the remainder of 86400 gives midnight UTC, and 12 hours are added. Noon keeps the
    // expected clock text fixed whatever the hour of the run.
    const std::time_t midday = now - now % 86400 + 12 * 3600; // today, 12:00:00 UTC
    EXPECT_EQ(wxS("Today 12:00:00"), DataFormatter::FormatDVWDate(midday, 0, DateFormatTodayYesterday));
    EXPECT_EQ(wxS("Yesterday 12:00:00"),
              DataFormatter::FormatDVWDate(midday - 86400, 0, DateFormatTodayYesterday));

    std::tm tm{};
    gmtime_r(&midday, &tm);
    char date[32];
    // Builds the expected date separately from the formatter, since today's date cannot be written
    // into the test.
    std::strftime(date, sizeof date, "%m/%d/%y", &tm);
    EXPECT_EQ(wxString(date) + wxS(" 12:00:00"), DataFormatter::FormatDVWDate(midday, 0, DateFormatPlain));
    // Two days back is a plain date even when the words are allowed.
    EXPECT_FALSE(DataFormatter::FormatDVWDate(midday - 2 * 86400, 0, DateFormatTodayYesterday)
                     .StartsWith(wxS("Yesterday")));
}

// The offset is in seconds and is subtracted, so a negative one moves the shown time forward.
struct DateCase
{
    std::int64_t seconds;
    long offset;
    const char* text;
};

// Readable test names.
void PrintTo(const DateCase& c, std::ostream* os)
{
    *os << c.seconds << "-" << c.offset;
}

// Takes the UTC setup from the fixture and only the parameter from the interface; the expected
// clock times hold in UTC only.
class DateTextTest : public DataFormatterTest, public testing::WithParamInterface<DateCase>
{
};

TEST_P(DateTextTest, ShowsTheMomentMinusTheOffset)
{
    EXPECT_EQ(wxString(GetParam().text),
              DataFormatter::FormatDVWDate(GetParam().seconds, GetParam().offset, DateFormatPlain));
}

// Offset 3600 turns 09:07:33 into 08:07:33, and -86400 moves the date from the 5th to the 6th. The
// moments around 2147483647 show that seconds are not cut to 32 bits. Years have two digits, so
// 2100 shows as 00.
INSTANTIATE_TEST_SUITE_P(Moments, DateTextTest,
                         testing::Values(DateCase{1541408853, 0, "11/05/18 09:07:33"},
                                         DateCase{1541408853, 3600, "11/05/18 08:07:33"},
                                         DateCase{1541408853, -86400, "11/06/18 09:07:33"},
                                         DateCase{2147483647, 0, "01/19/38 03:14:07"},
                                         DateCase{2147483648LL, 0, "01/19/38 03:14:08"}, // past 32 bits
                                         DateCase{2208988800LL, 0, "01/01/40 00:00:00"},
                                         DateCase{4102444800LL, 0, "01/01/00 00:00:00"})); // 2100

TEST_F(DataFormatterTest, FormatDateAndTime)
{
    EXPECT_EQ(wxS("11/05/18"), DataFormatter::FormatDate(wxDateTime(5, wxDateTime::Nov, 2018, 9, 7, 33)));
    // A default wxDateTime is invalid and must give an empty text.
    EXPECT_EQ(wxString(), DataFormatter::FormatDate(wxDateTime()));
    EXPECT_EQ(wxDateTime(time_t(1541408853 - 60)).Format(), DataFormatter::FormatTime(1541408853, 60));
}

TEST_F(DataFormatterTest, ElapsedDaysIsTheDayPartOfTheCalendarDifference)
{
    const std::time_t now = std::time(nullptr);
    // Ten days are one week and three days, and only the three are returned, not the total.
    EXPECT_EQ(3, DataFormatter::GetElapsedDays(wxString::Format("%lld", (long long)(now - 10 * 86400)), 0));
    // Text after the colon is ignored. The extra 60 seconds keep the moment clearly more than two
    // days back.
    EXPECT_EQ(2, DataFormatter::GetElapsedDays(
                     wxString::Format("%lld:rest", (long long)(now - 2 * 86400 - 60)), 0));
}

// One stamp and whether it parses; moment is compared only for accepted stamps.
struct JdfCase
{
    const char* stamp;
    bool ok;
    std::time_t moment; // when ok
};

// Readable test names.
void PrintTo(const JdfCase& c, std::ostream* os)
{
    *os << c.stamp;
}

class JdfTimeTest : public DataFormatterTest, public testing::WithParamInterface<JdfCase>
{
};

TEST_P(JdfTimeTest, GivesTheLocalTimeOfTheNamedMoment)
{
    // Starts non-empty so that a rejected stamp is seen to clear the output, not just leave it
    // alone.
    wxString text = wxS("stale");
    EXPECT_EQ(GetParam().ok, DataFormatter::GetLocalTimeFromJDFTime(wxString(GetParam().stamp), text));
    if (GetParam().ok)
        EXPECT_EQ(wxDateTime(GetParam().moment).Format(wxS("%c")), text);
    else
        EXPECT_EQ(wxString(), text);
}

// The accepted stamps all name one moment: 11:07:33+02:00 less two hours and 04:07:33-05:00 plus
// five are both 09:07:33 UTC. Fractions of a second are accepted and dropped. A stamp without a
// zone is rejected, as its moment would be ambiguous.
INSTANTIATE_TEST_SUITE_P(Stamps, JdfTimeTest,
                         testing::Values(JdfCase{"2018-11-05T09:07:33Z", true, 1541408853},
                                         JdfCase{"2018-11-05T09:07:33z", true, 1541408853},
                                         JdfCase{"2018-11-05T11:07:33+02:00", true, 1541408853},
                                         JdfCase{"2018-11-05T04:07:33-05:00", true, 1541408853},
                                         JdfCase{"2018-11-05T09:07:33.250+00:00", true, 1541408853},
                                         JdfCase{"", false, 0}, JdfCase{"inf", false, 0},
                                         JdfCase{"-INF", false, 0}, JdfCase{"yesterday", false, 0},
                                         JdfCase{"2018-11-05T09:07:33+ab:00", false, 0},
                                         JdfCase{"2018-11-05T10:22:01", false, 0}));

TEST(ConvertStringToDoubleTest, ReadsDotsAndRejectsTrailingText)
{
    double value = 0;
    EXPECT_TRUE(DataFormatter::ConvertStringToDouble(wxS("2.5"), value));
    EXPECT_DOUBLE_EQ(2.5, value);
    EXPECT_TRUE(DataFormatter::ConvertStringToDouble(wxS("-10"), value));
    EXPECT_DOUBLE_EQ(-10, value);
    // The whole text must be a number; a valid start such as 2.5 is not enough.
    EXPECT_FALSE(DataFormatter::ConvertStringToDouble(wxS("2.5 MB"), value));
    EXPECT_FALSE(DataFormatter::ConvertStringToDouble(wxS(""), value));
}

// The listed size is of the job's first format, named under two keys; the
// format fetched must be the one every key listed names.
TEST(ListedSizeFormatTest, HeldOnlyWhereEveryListedKeyNamesTheFormat)
{
    const wxString pdf = wxS("PDF"), lowerPdf = wxS("pdf"), tiff = wxS("TIFF"), empty;
    // Pointers tell a key that is not listed (null) from one listed with an empty value. A missing
    // key is no obstacle if the other matches, but an empty one counts as a mismatch.
    struct Case
    {
        const char* what;
        const wxString* fileFormat;      // "FILE_FORMAT"; null: not listed
        const wxString* firstFileFormat; // "FILE_FORMAT:1"; null: not listed
        const char* format;
        bool held;
    } cases[] = {
        {"both keys", &pdf, &pdf, "PDF", true},
        {"both keys, letter case aside", &lowerPdf, &pdf, "Pdf", true},
        {"only FILE_FORMAT", &pdf, nullptr, "PDF", true},
        {"only FILE_FORMAT:1", nullptr, &pdf, "PDF", true},
        {"the keys differ, FILE_FORMAT's fetched", &pdf, &tiff, "PDF", false},
        {"the keys differ, FILE_FORMAT:1's fetched", &pdf, &tiff, "TIFF", false},
        {"another format fetched", &tiff, &tiff, "PDF", false},
        {"neither key", nullptr, nullptr, "PDF", false},
        {"an empty key", &empty, &pdf, "PDF", false},
        {"no format fetched", &empty, &empty, "", false},
    };
    for (const Case& c : cases)
    {
        // Adds the row's description to a failure message, since all rows share one assertion.
        SCOPED_TRACE(c.what);
        EXPECT_EQ(
            DataFormatter::IsListedSizeFormat(wxString::FromUTF8(c.format), c.fileFormat, c.firstFileFormat),
            c.held);
    }
}

TEST(ListedSizeFormatTest, SizesOf2To31BytesOrMoreAreBeyond32Bits)
{
    // The limit is 2147483648, one past the largest signed 32-bit value. 18446744073709551616 does
    // not fit even in 64 unsigned bits and must still count as beyond. Leading zeros do not make a
    // size large, and negative, empty or partly numeric texts give false.
    const std::pair<const char*, bool> cases[] = {
        {"2147483647", false},
        {"2147483648", true},
        {"4294967296", true},
        {"18446744073709551616", true},
        {"0002147483647", false},
        {"-2147483649", false},
        {"2147483648 bytes", false},
        {"", false},
        {"-1", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DataFormatter::IsListedJobSizeBeyond32Bits(wxString::FromUTF8(c.first)), c.second)
            << c.first;
}

} // namespace
