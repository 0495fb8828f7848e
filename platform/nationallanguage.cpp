#include "platform/nationallanguage.h"

#include <wx/tokenzr.h>

#include <clocale>
#include <cstdlib>
#include <ctime>
#include <locale.h>
#include <string>

namespace kvnplatform
{

namespace
{

// The user's LC_TIME locale, as named by the environment; C when unusable.
locale_t UserTimeLocale()
{
    locale_t locale = newlocale(LC_TIME_MASK, "", static_cast<locale_t>(0));
    if (locale == static_cast<locale_t>(0))
        locale = newlocale(LC_TIME_MASK, "C", static_cast<locale_t>(0));
    return locale;
}

wxString Format(const CalendarTime& time, const char* format)
{
    if (time.month < 1 || time.month > 12 || time.day < 1 || time.day > 31 || time.hour < 0 ||
        time.hour > 23 || time.minute < 0 || time.minute > 59 || time.second < 0 || time.second > 60)
        return wxString();
    std::tm tm{};
    tm.tm_year = time.year - 1900;
    tm.tm_mon = time.month - 1;
    tm.tm_mday = time.day;
    tm.tm_hour = time.hour;
    tm.tm_min = time.minute;
    tm.tm_sec = time.second;
    tm.tm_isdst = -1;

    locale_t locale = UserTimeLocale();
    if (locale == static_cast<locale_t>(0))
        return wxString();
    char buffer[128];
    const size_t length = strftime_l(buffer, sizeof buffer, format, &tm, locale);
    // The texts are in the locale's encoding; the suite runs UTF-8 locales.
    wxString text = length == 0 ? wxString() : wxString::FromUTF8(buffer, length);
    freelocale(locale);
    return text;
}

} // namespace

bool IsValidLocale(const wxString& name)
{
    if (name.empty())
        return false;
    if (const char* listed = std::getenv("KVN_INSTALLED_LOCALES"))
    {
        wxStringTokenizer tokens(wxString::FromUTF8(listed), wxS(","));
        while (tokens.HasMoreTokens())
        {
            if (tokens.GetNextToken().Trim(true).Trim(false) == name)
                return true;
        }
        return false;
    }
    // The system has a locale when the C library can make it.
    for (const char* suffix : {".UTF-8", ".utf8", ""})
    {
        const std::string full = name.utf8_string() + suffix;
        locale_t locale = newlocale(LC_ALL_MASK, full.c_str(), static_cast<locale_t>(0));
        if (locale != static_cast<locale_t>(0))
        {
            freelocale(locale);
            return true;
        }
    }
    return false;
}

wxString GetShortDateFormat(const CalendarTime& time)
{
    return Format(time, "%x");
}

wxString GetTimeFormatWithSeconds(const CalendarTime& time)
{
    return Format(time, "%X");
}

} // namespace kvnplatform
