#pragma once

#include <wx/string.h>

// One mailbox as the scan user interface knows it, passed to the mapping
// library's exports.
struct MailboxIdentity
{
    wxString serverIP;    // matched against a server record's NameIP
    wxString serverName;  // DisplayName of a new server record
    wxString mailbox;     // the mailbox identifier, key of the mapping
    wxString mailboxName; // display name
    wxString password;    // the password the user is logged in with
};
