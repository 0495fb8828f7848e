#pragma once

// A mailbox of the copier's engine box: listed through the engine-box call
// with the engine-box user's credentials as well as the mailbox's.

#include "kvndatasource/torvoservermailbox.h"

class KVNDATASOURCE_API TorvoKMServerMailbox : public TorvoServerMailBox
{
public:
    // The first listing goes through the ordinary mailbox call (the base is
    // built first); a second one through the engine-box call follows.
    TorvoKMServerMailbox(TorvoServer* server, const wxString& mailboxId, const wxString& password,
                         const wxString& user, const wxString& userPassword);
    TorvoKMServerMailbox(std::shared_ptr<ServerLink> link, const wxString& mailboxId,
                         const wxString& password, const wxString& user, const wxString& userPassword);
    ~TorvoKMServerMailbox() override;

    bool FetchJobsFromServer(std::shared_ptr<std::vector<KVNTypes::KVNScannedJob>> list) override;

private:
    wxString m_user;
    wxString m_userPassword;
};
