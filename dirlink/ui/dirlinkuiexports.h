#pragma once

// What the folder mapping UI library exports by plain names, for the scan
// user interface and other callers on their user-interface thread.

#include "dirlink/ui/dirlinkuiapi.h"
#include "dirlink/ui/mailboxidentity.h"

#include <wx/string.h>

class wxWindow;

extern "C"
{

    // Shows the mapping dialog for the mailbox modally. Returns 1 when the
    // mailbox is mapped when the dialog closes, 0 when it is not; wxID_ABORT
    // (5115) would mean "nothing changed" (the dialog never ends with it). The
    // folder argument is not used: the dialog shows the stored folder.
    DIRLINKUI_API int DoDirlinkUI(const MailboxIdentity& identity, const wxString& folder, wxWindow* parent);

    // 1 with folder set to the mapped folder when the mailbox (server address and
    // mailbox id) is mapped; 0, folder untouched, when not.
    DIRLINKUI_API int GetDirlinkStatus(const MailboxIdentity& identity, wxString& folder);

    // Maps the mailbox to folder without a dialog, or removes its mapping when
    // folder is empty, and tells the folder engine. Returns 1 when the mailbox is
    // mapped afterwards, 0 when it is not, -1 when the mapping file could not be
    // written (the file keeps what it had).
    DIRLINKUI_API int DoDirlink(const MailboxIdentity& identity, const wxString& folder);

    // Opens the About screen over parent and returns at once; the window closes
    // on the first click, key or loss of focus and deletes itself.
    DIRLINKUI_API void ShowKVNAboutScreen(wxWindow* parent);

} // extern "C"
