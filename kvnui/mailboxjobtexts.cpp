#include "kvnui/mailboxjobtexts.h"

#include <wx/intl.h>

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

} // namespace MailBoxJobTexts
