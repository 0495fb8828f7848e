/*
 * Lists a mailbox by sending two credential pairs, the user's and the mailbox's, in one engine-box
 * call, whose result code and listing go to TakeJobListing.
 */
#include "kvndatasource/torvokmservermailbox.h"

#include "kvndatasource/torvoserver.h"
#include "kvnservices/kvnlogger.h"

// A null server is passed on as a null link instead of being dereferenced.
TorvoKMServerMailbox::TorvoKMServerMailbox(TorvoServer* server, const wxString& mailboxId,
                                           const wxString& password, const wxString& user,
                                           const wxString& userPassword)
    : TorvoKMServerMailbox(server ? server->GetLink() : nullptr, mailboxId, password, user, userPassword)
{
}

// While the base is being constructed, virtual calls cannot reach this class's
// FetchJobsFromServer, and the user credentials it reads are not set yet.
TorvoKMServerMailbox::TorvoKMServerMailbox(std::shared_ptr<ServerLink> link, const wxString& mailboxId,
                                           const wxString& password, const wxString& user,
                                           const wxString& userPassword)
    : TorvoServerMailBox(std::move(link), mailboxId, password), m_user(user), m_userPassword(userPassword)
{
    // Now an engine-box mailbox: list again through the engine-box call. When
    // that fails, the first listing stays.
    Refresh();
}

TorvoKMServerMailbox::~TorvoKMServerMailbox() = default;

bool TorvoKMServerMailbox::FetchJobsFromServer(std::shared_ptr<std::vector<KVNTypes::KVNScannedJob>> list)
{
    VelkoraJobList* listing = nullptr;
    // The UTF-8 buffers are temporaries that live until this statement ends, so their pointers
    // must not be kept in locals beforehand.
    int rc = SCAN_getJobListInEngineBox(
        GetConnection(), m_user.utf8_str().data(), m_userPassword.utf8_str().data(), nullptr,
        m_mailboxId.utf8_str().data(), m_password.utf8_str().data(), &listing, 0);
    return TakeJobListing(rc, listing, *list);
}
