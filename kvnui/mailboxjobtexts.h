#pragma once

// The texts the mailbox page builds from parts, beside the page so that they
// can be checked without a display.

#include "kvnui/kvnuiapi.h"

#include <wx/arrstr.h>
#include <wx/string.h>

namespace MailBoxJobTexts
{

// Replaces "^1" by the job's name and "^2" by the mailbox's name in one
// pass over the question, so that a marker inside a name stays as it is.
KVNUI_API wxString FillDeleteQuestion(const wxString& question, const wxString& jobName,
                                      const wxString& mailboxName);

// The text, one blank, the percentage and "%".
KVNUI_API wxString WithPercent(const wxString& text, int percent);

// The percentage at the end of a text WithPercent made (0 to 100), so that a
// progress bar can show it; -1 when the text ends in none.
KVNUI_API int PercentIn(const wxString& text);

// What a job save in progress shows: "Acquiring..." alone for a host that
// takes jobs over at once, with the percentage for a host that downloads
// them, "Saving To Disk..." with the percentage otherwise. Translated.
KVNUI_API wxString SaveProgressText(bool acquireMode, bool asyncAcquire, int percent);

// Texts as wide as the widest a job's page count, size and finish time can
// show, formatted as the data source formats them: the job list sizes its
// columns by them.
KVNUI_API wxArrayString WidestPageCounts();
// Names have no widest value: a name as long as a copier's own job names
// (a word, a date and a time), which the name column shows whole at least.
KVNUI_API wxArrayString LongJobNames();
KVNUI_API wxArrayString WidestSizeTexts();
KVNUI_API wxArrayString WidestTimeTexts();

} // namespace MailBoxJobTexts
