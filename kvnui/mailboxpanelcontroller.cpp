/*
 * Stores a name and password pair under a server address and hands it back on request. The map
 * takes an entry for each address set, so whoever moves to another server erases the old entry
 * first.
 */
#include "kvnui/mailboxpanelcontroller.h"

MailBoxPanelController::MailBoxPanelController() = default;

MailBoxPanelController::~MailBoxPanelController() = default;

void MailBoxPanelController::SetOpenMailbox(const wxString& serverIp, const wxString& mailboxName,
                                            const wxString& password)
{
    m_openMailboxes[serverIp] = std::make_pair(mailboxName, password);
}

void MailBoxPanelController::EraseOpenMailbox(const wxString& serverIp)
{
    m_openMailboxes.erase(serverIp);
}

bool MailBoxPanelController::HasOpenMailbox(const wxString& serverIp) const
{
    return m_openMailboxes.find(serverIp) != m_openMailboxes.end();
}

bool MailBoxPanelController::GetOpenMailbox(const wxString& serverIp, wxString& mailboxName,
                                            wxString& password) const
{
    // The lookup uses find because operator[] would insert an empty pair for an unknown server,
    // and a const map does not offer it.
    auto found = m_openMailboxes.find(serverIp);
    if (found == m_openMailboxes.end())
        return false;
    mailboxName = found->second.first;
    password = found->second.second;
    return true;
}
