#include "platform/nationallanguage.h"

#include "platform/textconv.h"

#include <wx/tokenzr.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <locale.h>
#include <string>
#include <unistd.h>

namespace kvnplatform
{

namespace
{

// The name the environment gives the time locale, as newlocale reads it for
// "": the first of LC_ALL, LC_TIME and LANG that is set and not empty. One
// pass over the environment, as it is asked for every date and time text.
const char* TimeLocaleName()
{
    const char* all = nullptr;
    const char* time = nullptr;
    const char* lang = nullptr;
    for (char** entry = environ; entry && *entry; ++entry)
    {
        const char* variable = *entry;
        if (variable[0] != 'L')
            continue;
        // The first of each name counts, as for getenv.
        if (!all && std::strncmp(variable, "LC_ALL=", 7) == 0)
            all = variable + 7;
        else if (!time && std::strncmp(variable, "LC_TIME=", 8) == 0)
            time = variable + 8;
        else if (!lang && std::strncmp(variable, "LANG=", 5) == 0)
            lang = variable + 5;
    }
    for (const char* value : {all, time, lang})
    {
        if (value && *value)
            return value;
    }
    return "";
}

// The user's LC_TIME locale, made once per thread and made again when the
// environment names another one. Making a locale reads the system's locale
// files, which costs far more than formatting a date; a locale of its own per
// thread is never freed while another thread formats with it.
class TimeLocale
{
public:
    TimeLocale() = default;
    TimeLocale(const TimeLocale&) = delete;
    TimeLocale& operator=(const TimeLocale&) = delete;
    ~TimeLocale() { Release(); }

    // C when the named locale is unusable; 0 when not even C can be made.
    locale_t Get()
    {
        const char* name = TimeLocaleName();
        if (m_locale != static_cast<locale_t>(0) && m_name == name)
            return m_locale;
        Release();
        m_locale = newlocale(LC_TIME_MASK, "", static_cast<locale_t>(0));
        if (m_locale == static_cast<locale_t>(0))
            m_locale = newlocale(LC_TIME_MASK, "C", static_cast<locale_t>(0));
        if (m_locale != static_cast<locale_t>(0))
            m_name = name;
        return m_locale;
    }

private:
    void Release()
    {
        if (m_locale != static_cast<locale_t>(0))
            freelocale(m_locale);
        m_locale = static_cast<locale_t>(0);
        m_name.clear();
    }

    locale_t m_locale = static_cast<locale_t>(0);
    std::string m_name;
};

locale_t UserTimeLocale()
{
    thread_local TimeLocale locale;
    return locale.Get();
}

std::size_t Format(const CalendarTime& time, const char* format, char* out, std::size_t size)
{
    if (time.month < 1 || time.month > 12 || time.day < 1 || time.day > 31 || time.hour < 0 ||
        time.hour > 23 || time.minute < 0 || time.minute > 59 || time.second < 0 || time.second > 60)
        return 0;
    std::tm tm{};
    tm.tm_year = time.year - 1900;
    tm.tm_mon = time.month - 1;
    tm.tm_mday = time.day;
    tm.tm_hour = time.hour;
    tm.tm_min = time.minute;
    tm.tm_sec = time.second;
    tm.tm_isdst = -1;

    locale_t locale = UserTimeLocale();
    if (locale == static_cast<locale_t>(0) || size == 0)
        return 0;
    return strftime_l(out, size, format, &tm, locale);
}

wxString Format(const CalendarTime& time, const char* format)
{
    char buffer[128];
    const std::size_t length = Format(time, format, buffer, sizeof buffer);
    // The texts are in the locale's encoding; the suite runs UTF-8 locales.
    WideText text;
    text.AppendUtf8(buffer, length);
    return text.ToString();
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

std::size_t FormatShortDate(const CalendarTime& time, char* out, std::size_t size)
{
    return Format(time, "%x", out, size);
}

std::size_t FormatTimeWithSeconds(const CalendarTime& time, char* out, std::size_t size)
{
    return Format(time, "%X", out, size);
}

} // namespace kvnplatform
