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

wxString SaveProgressText(bool acquireMode, bool asyncAcquire, int percent)
{
    if (asyncAcquire)
        return WithPercent(_("Acquiring..."), percent);
    if (acquireMode)
        return _("Acquiring...");
    return WithPercent(_("Saving To Disk..."), percent);
}

} // namespace MailBoxJobTexts
