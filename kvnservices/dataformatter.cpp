/*
 * Turns server times, sizes and listed attribute texts into display strings or numbers, and judges
 * what a listed size is worth. Server times come as seconds from which the given offset is
 * subtracted. The translated words and the decimal separator are kept from their first use; apart
 * from these the functions share no state.
 */
#include "kvnservices/dataformatter.h"

#include "platform/nationallanguage.h"
#include "platform/textconv.h"

#include <wx/intl.h>
#include <wx/translation.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <ctime>

namespace DataFormatter
{

namespace
{

// Looked up once per process, at first use.
const wxString& TodayWord()
{
    // A change of language after the first call does not reach this word; the same goes for the
    // three below.
    static const wxString word = wxGetTranslation(wxS("Today"));
    return word;
}
const wxString& YesterdayWord()
{
    static const wxString word = wxGetTranslation(wxS("Yesterday"));
    return word;
}
const wxString& KBWord()
{
    static const wxString word = wxGetTranslation(wxS("KB"));
    return word;
}
const wxString& MBWord()
{
    static const wxString word = wxGetTranslation(wxS("MB"));
    return word;
}

bool SameDate(const std::tm& a, const std::tm& b)
{
    return a.tm_year == b.tm_year && a.tm_mon == b.tm_mon && a.tm_mday == b.tm_mday;
}

// std::tm counts years from 1900 and months from 0, so 124 and 2 become 2024 and 3.
kvnplatform::CalendarTime ToCalendarTime(const std::tm& tm)
{
    return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

wxChar DecimalSeparator()
{
    static const wxChar separator = []
    {
        // Zero prints as "0.000000", so the character at index 1 is the separator of the C locale
        // in force at the first call.
        char text[64];
        std::snprintf(text, sizeof text, "%f", 0.0);
        return static_cast<wxChar>(static_cast<unsigned char>(text[1]));
    }();
    return separator;
}

} // namespace

// Gives "date time", or an empty text for a moment of zero or less. With the today/yesterday
// policy a word may take the place of the date.
wxString FormatDVWDate(std::int64_t seconds, long offset, DateFormatPolicy policy)
{
    if (seconds <= 0)
        return wxString();

    // The full 64-bit moment throughout, so times past 2038 stay right.
    const std::time_t now = std::time(nullptr);
    const std::time_t yesterdayTime = now - 86400;
    // The offset has already shifted the moment, so it is broken down as UTC below; localtime_r
    // would shift it again. With 86400 seconds and an offset of -3600 the moment is 90000, shown
    // as 2 January 1970, 01:00.
    const std::time_t moment = static_cast<std::time_t>(seconds - offset);
    std::tm today{}, yesterday{}, shown{};
    if (localtime_r(&now, &today) == nullptr || localtime_r(&yesterdayTime, &yesterday) == nullptr ||
        gmtime_r(&moment, &shown) == nullptr)
        return wxString();

    // The text is assembled in one buffer and made once, at its length.
    const kvnplatform::CalendarTime calendar = ToCalendarTime(shown);
    kvnplatform::WideText text;
    bool haveWord = false;
    if (policy == DateFormatTodayYesterday)
    {
        if (SameDate(shown, today))
        {
            text.Append(TodayWord());
            haveWord = true;
        }
        else if (SameDate(shown, yesterday))
        {
            text.Append(YesterdayWord());
            haveWord = true;
        }
    }
    char bytes[128];
    if (!haveWord)
        text.AppendUtf8(bytes, kvnplatform::FormatShortDate(calendar, bytes, sizeof bytes));

    const std::size_t dateLength = text.length();
    text.Append(L' ');
    // Without a time text the space goes too, leaving the date alone.
    if (text.AppendUtf8(bytes, kvnplatform::FormatTimeWithSeconds(calendar, bytes, sizeof bytes)) == 0)
        text.Truncate(dateLength);
    return text.ToString();
}

// 1536 bytes give "1.5 KB" and 1048576 give "1.0 MB". The unit is chosen before rounding, so
// 1048575 bytes give "1024.0 KB".
wxString FormatSizeInMB(double bytes)
{
    // The number as the runtime's printf writes it, then the word as
    // translated, made once, at its length.
    const bool small = bytes < 1048576;
    const double value = small ? bytes / 1024 : bytes / 1048576;
    char number[512];
    const int length = std::snprintf(number, sizeof number, "%.1f", value);
    if (length < 0 || static_cast<std::size_t>(length) >= sizeof number)
        return wxString::Format(wxS("%.1f %s"), value, small ? KBWord() : MBWord());
    kvnplatform::WideText text;
    text.AppendUtf8(number, static_cast<std::size_t>(length));
    text.Append(L' ');
    text.Append(small ? KBWord() : MBWord());
    return text.ToString();
}

wxString FormatDate(const wxDateTime& date)
{
    if (!date.IsValid())
        return wxString();
    // wxDateTime counts months from 0, the platform's calendar time from 1.
    const wxDateTime::Tm tm = date.GetTm();
    return kvnplatform::GetShortDateFormat({tm.year, tm.mon + 1, tm.mday, tm.hour, tm.min, tm.sec});
}

wxString FormatTime(std::int64_t seconds, long offset)
{
    // Format shows the moment in the local time zone, on top of the offset, whereas FormatDVWDate
    // breaks it down as UTC.
    return wxDateTime(static_cast<time_t>(seconds - offset)).Format();
}

int GetElapsedDays(const wxString& timeText, long offset)
{
    // Only the part before the first colon counts, or the whole text when there is none:
    // "1700000000:12" gives 1700000000.
    long long moment = 0;
    // A text that is not a number counts as the moment 0.
    if (!timeText.BeforeFirst(':').ToLongLong(&moment))
        moment = 0;
    const wxDateTime reference = wxDateTime::Now() - wxTimeSpan::Milliseconds(offset);
    return reference.DiffAsDateSpan(wxDateTime(static_cast<time_t>(moment))).GetDays();
}

// "2024-03-01T12:00:00+02:00" is first read as 12:00 UTC, then 7200 seconds are taken off, giving
// 10:00 UTC, which is shown in the local zone. On false localTime is empty.
bool GetLocalTimeFromJDFTime(const wxString& jdfTime, wxString& localTime)
{
    localTime.clear();
    if (jdfTime.empty() || jdfTime.IsSameAs(wxS("INF"), false) || jdfTime.IsSameAs(wxS("-INF"), false))
        return false;

    const std::string text = jdfTime.ToStdString();
    std::tm fields{};
    int consumed = 0;
    // %n stores how many characters were read but is not counted in the result, so six means that
    // all the fields were found.
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &fields.tm_year, &fields.tm_mon,
                    &fields.tm_mday, &fields.tm_hour, &fields.tm_min, &fields.tm_sec, &consumed) != 6)
        return false;
    fields.tm_year -= 1900;
    fields.tm_mon -= 1;

    // The zone: "Z", or a suffix of the form +hh:mm / -hh:mm.
    long zoneSeconds = 0;
    const wxChar last = jdfTime.Last();
    if (last != 'Z' && last != 'z')
    {
        // The six characters of the zone must lie behind the time fields, not overlap them. A
        // fraction of a second in between is allowed and ignored. A time without a zone is
        // refused.
        if (jdfTime.length() < static_cast<size_t>(consumed) + 6)
            return false;
        const wxString suffix = jdfTime.Right(6);
        long hours = 0, minutes = 0;
        if ((suffix[0] != '+' && suffix[0] != '-') || suffix[3] != ':' || !suffix.Mid(1, 2).ToLong(&hours) ||
            !suffix.Mid(4, 2).ToLong(&minutes))
            return false;
        zoneSeconds = hours * 3600 + minutes * 60;
        if (suffix[0] == '-')
            zoneSeconds = -zoneSeconds;
    }

    const std::time_t written = timegm(&fields);
    // -1 is both the error value and the real moment 1969-12-31T23:59:59 UTC, so it is accepted
    // for the year 1969.
    if (written == static_cast<std::time_t>(-1) && fields.tm_year != 69)
        return false;
    localTime = wxDateTime(static_cast<time_t>(written - zoneSeconds)).Format(wxS("%c"));
    return true;
}

bool ConvertStringToDouble(const wxString& text, double& value)
{
    wxString copy(text);
    copy.Replace(wxS("."), wxString(DecimalSeparator()));
    return copy.ToDouble(&value);
}

// The listed text wins when it is a whole decimal number that fits 32 bits; otherwise the entry's
// own size is used. "5000" gives 5000, while "3000000000" gives entrySize.
std::int32_t ReadListedJobSize(const wxString& fileSize, std::int32_t entrySize)
{
    long size = 0;
    if (fileSize.empty() || !fileSize.ToLong(&size, 10) || size < INT32_MIN || size > INT32_MAX)
        return entrySize;
    return static_cast<std::int32_t>(size);
}

// 0 means that there is no size to reach. It also results for a negative 32-bit size, which
// becomes a huge number when converted to the unsigned parameter.
std::uint64_t ListedSizeToReach(std::uint64_t listedSize)
{
    return listedSize >= 1 && listedSize <= static_cast<std::uint64_t>(INT32_MAX) ? listedSize : 0;
}

// "2147483647" is not beyond, "2147483648" is. A sign, a space or any other character that is not
// a digit makes the answer false.
bool IsListedJobSizeBeyond32Bits(const wxString& fileSize)
{
    // all_of holds for an empty text, hence the separate test.
    if (fileSize.empty() || !std::all_of(fileSize.begin(), fileSize.end(),
                                         [](const wxUniChar c) { return c >= '0' && c <= '9'; }))
        return false;
    // More digits than 64 bits hold is beyond too.
    unsigned long long size = 0;
    return !fileSize.ToULongLong(&size, 10) || size > static_cast<unsigned long long>(INT32_MAX);
}

// At least one of the two listed formats must be given, and each one given must equal format,
// ignoring case. With "PDF" and null, "pdf" matches; with "PDF" and "TIFF", nothing does.
bool IsListedSizeFormat(const wxString& format, const wxString* fileFormat, const wxString* firstFileFormat)
{
    if (!fileFormat && !firstFileFormat)
        return false;
    const auto names = [&format](const wxString* listed)
    { return !listed || listed->IsSameAs(format, false); };
    return !format.empty() && names(fileFormat) && names(firstFileFormat);
}

} // namespace DataFormatter
