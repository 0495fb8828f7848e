#include "kvnui/mailboxjobtexts.h"

#include "kvnservices/dataformatter.h"

#include <wx/intl.h>

#include <cstdint>
#include <ctime>

namespace MailBoxJobTexts
{

wxString FillDeleteQuestion(const wxString& question, const wxString& jobName, const wxString& mailboxName)
{
    wxString result;
    result.reserve(question.length() + jobName.length() + mailboxName.length());
    for (size_t i = 0; i < question.length(); ++i)
    {
        if (question[i] == '^' && i + 1 < question.length())
        {
            const wxUniChar marker = question[i + 1];
            if (marker == '1' || marker == '2')
            {
                result += marker == '1' ? jobName : mailboxName;
                ++i;
                continue;
            }
        }
        result += question[i];
    }
    return result;
}

wxString WithPercent(const wxString& text, int percent)
{
    return text + wxS(" ") + wxString::Format(wxS("%d"), percent) + wxS("%");
}

int PercentIn(const wxString& text)
{
    if (!text.EndsWith(wxS("%")))
        return -1;
    const size_t end = text.length() - 1;
    size_t start = end;
    while (start > 0 && end - start < 3 && text[start - 1] >= '0' && text[start - 1] <= '9')
        --start;
    if (start == end || start == 0 || text[start - 1] != ' ')
        return -1;
    long value = -1;
    if (!text.Mid(start, end - start).ToLong(&value) || value > 100)
        return -1;
    return static_cast<int>(value);
}

wxString SaveProgressText(bool acquireMode, bool asyncAcquire, int percent)
{
    if (asyncAcquire)
        return WithPercent(_("Acquiring..."), percent);
    if (acquireMode)
        return _("Acquiring...");
    return WithPercent(_("Saving To Disk..."), percent);
}

wxArrayString WidestPageCounts()
{
    // The data source counts at most 100000 pages.
    wxArrayString texts;
    texts.push_back(wxS("100000"));
    return texts;
}

wxArrayString LongJobNames()
{
    wxArrayString texts;
    texts.push_back(wxS("Scan 2026-12-28 22-58-58"));
    return texts;
}

wxArrayString WidestSizeTexts()
{
    // Sizes are read as 32-bit byte counts: the widest kilobyte text lies
    // just below a megabyte, the widest megabyte text at the top.
    wxArrayString texts;
    for (double bytes : {1048575.0, 999.9 * 1024, 2147483647.0, 999.9 * 1048576})
        texts.push_back(DataFormatter::FormatSizeInMB(bytes));
    return texts;
}

wxArrayString WidestTimeTexts()
{
    wxArrayString texts;
    // Every month (names and short dates differ in width by locale), in the
    // morning and the evening, with two-digit days, minutes and seconds.
    for (int month = 0; month < 12; ++month)
    {
        for (int hour : {10, 22})
        {
            std::tm moment{};
            moment.tm_year = 2028 - 1900;
            moment.tm_mon = month;
            moment.tm_mday = 28;
            moment.tm_hour = hour;
            moment.tm_min = 58;
            moment.tm_sec = 58;
            texts.push_back(DataFormatter::FormatDVWDate(static_cast<std::int64_t>(timegm(&moment)), 0,
                                                         DataFormatter::DateFormatPlain));
        }
    }
    // "Today" and "Yesterday" in place of the date.
    const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
    for (std::int64_t back : {0, 43200, 86400, 129600})
        texts.push_back(DataFormatter::FormatDVWDate(now - back, 0, DataFormatter::DateFormatTodayYesterday));
    return texts;
}

} // namespace MailBoxJobTexts
