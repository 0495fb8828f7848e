/*
 * Installs a process-wide wxWidgets assert handler that builds one message, prints it to standard
 * error and then logs it at Error level, with a per-thread flag to stop re-entry.
 */
#include "kvnservices/toolkitasserts.h"

#include "kvnservices/kvnlogger.h"

#include <wx/debug.h>
#include <wx/string.h>

#include <cstdio>

namespace
{

// An assert while one is being reported (in the log's own code) is not
// reported again.
thread_local bool t_reporting = false;

void ReportToolkitAssert(const wxString& file, int line, const wxString& function, const wxString& condition,
                         const wxString& message)
{
    if (t_reporting)
        return;
    t_reporting = true;
    wxString text = wxS("toolkit check \"") + condition + wxS("\" failed");
    if (!message.empty())
        text += wxS(": ") + message;
    // Named buffers keep the UTF-8 text alive for both the print and the log call; a temporary
    // would die with its statement.
    const wxScopedCharBuffer fileText = file.utf8_str();
    const wxScopedCharBuffer functionText = function.utf8_str();
    std::fprintf(stderr, "%s(%d): %s in %s()\n", fileText.data(), line,
                 static_cast<const char*>(text.utf8_str()), functionText.data());
    // Flushed first, so the line is out before the logger runs.
    std::fflush(stderr);
    SetLevelAndGetLogger(SeverityLevel::Error, fileText.data(), functionText.data(), line) << text;
    t_reporting = false;
}

} // namespace

namespace KVNLogger
{

void LogToolkitAsserts()
{
    wxSetAssertHandler(ReportToolkitAssert);
}

} // namespace KVNLogger
