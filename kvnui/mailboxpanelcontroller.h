#pragma once

// What the mailbox page remembers of the mailbox it has open: per server
// address, the mailbox name and password. At most one entry exists, for the
// server shown, and only while a mailbox is open there. The mailbox login
// dialog reads it to know it was opened from the page.

#include "kvnui/kvnuiapi.h"

#include <map>
#include <utility>

#include <wx/string.h>

class KVNUI_API MailBoxPanelController
{
public:
    MailBoxPanelController();
    ~MailBoxPanelController();

    // Inserts or overwrites the entry for the server.
    void SetOpenMailbox(const wxString& serverIp, const wxString& mailboxName, const wxString& password);
    void EraseOpenMailbox(const wxString& serverIp);
    bool HasOpenMailbox(const wxString& serverIp) const;
    // False, outputs untouched, when there is no entry for the server.
    bool GetOpenMailbox(const wxString& serverIp, wxString& mailboxName, wxString& password) const;
    size_t Count() const { return m_openMailboxes.size(); }

private:
    std::map<wxString, std::pair<wxString, wxString>> m_openMailboxes;
};
