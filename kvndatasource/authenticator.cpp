/*
 * Judges mailbox and engine-box credentials by asking the server for a box or job listing with
 * them and turning the outcome into accepted or refused. The three checks differ in the listing
 * they ask for, then hand result and listing to Verdict. Session and connection are fetched from
 * the shared ServerLink at each call, so no handle is kept here. CheckEngineBoxUser also consults
 * the scanner's capabilities to choose what to send, and CheckMailBox first maps the mailbox name
 * through GetAuthID.
 */
#include "kvndatasource/authenticator.h"

#include "kvndatasource/scannercapability.h"
#include "kvndatasource/torvoserver.h"
#include "platform/textconv.h"

namespace
{

const int kAccepted = 0;
const int kRefused = 2;

// A granted listing means the credentials are good; an empty one counts.
int Verdict(int result, VelkoraJobList* listing)
{
    // Freed before the result is looked at, so a listing set by a call that failed does not leak.
    if (listing)
        SCAN_freeScanJobList(listing, 0);
    return result == VELKORA_OK ? kAccepted : kRefused;
}

} // namespace

TorvoServerAuthenticator::TorvoServerAuthenticator(TorvoServer* server,
                                                   std::shared_ptr<ScannerCapability> capability)
    : TorvoServerAuthenticator(server ? server->GetLink() : nullptr, std::move(capability))
{
}

TorvoServerAuthenticator::TorvoServerAuthenticator(std::shared_ptr<ServerLink> link,
                                                   std::shared_ptr<ScannerCapability> capability)
    : m_link(std::move(link)), m_pCapability(std::move(capability))
{
}

VelkoraScanTarget TorvoServerAuthenticator::ScanSession() const
{
    return m_link ? m_link->GetScanSession() : nullptr;
}

VelkoraConnection TorvoServerAuthenticator::Connection() const
{
    return m_link ? m_link->GetConnection() : nullptr;
}

int TorvoServerAuthenticator::CheckEngineBoxUser(const wxString& user, const wxString& password)
{
    if (!m_pCapability || !m_pCapability->IsEngineBoxEnabled())
        return kRefused;

    VelkoraJobList* listing = nullptr;
    // Stands when no call is made: with user authentication or account tracking on, an empty user
    // name is refused without asking the server.
    int result = VELKORA_E_INVALID_ARG;
    const std::string userText = kvnplatform::ToUtf8(user);
    const std::string passwordText = kvnplatform::ToUtf8(password);
    if (m_pCapability->IsEngineBoxUserAuthEnabled())
    {
        if (!user.empty())
            result = SCAN_getBoxListInEngineBox(ScanSession(), userText.c_str(), passwordText.c_str(),
                                                nullptr, &listing, 0);
    }
    else if (m_pCapability->IsEngineBoxAccountTrackingEnabled())
    {
        if (!user.empty())
            result = SCAN_getBoxListInEngineBox(ScanSession(), userText.c_str(), passwordText.c_str(), "",
                                                &listing, 0);
    }
    else
    {
        // Neither mode is on: the given name and password are not sent, and the verdict rests on
        // the listing alone.
        result = SCAN_getBoxListInEngineBox(ScanSession(), "", "", "", &listing, 0);
    }
    return Verdict(result, listing);
}

int TorvoServerAuthenticator::CheckEngineBoxMailBox(const wxString& user, const wxString& userPassword,
                                                    const wxString& mailbox, const wxString& mailboxPassword)
{
    VelkoraJobList* listing = nullptr;
    const int result = SCAN_getJobListInEngineBox(
        ScanSession(), kvnplatform::ToUtf8(user).c_str(), kvnplatform::ToUtf8(userPassword).c_str(), nullptr,
        kvnplatform::ToUtf8(mailbox).c_str(), kvnplatform::ToUtf8(mailboxPassword).c_str(), &listing, 0);
    return Verdict(result, listing);
}

int TorvoServerAuthenticator::CheckMailBox(const wxString& mailbox, const wxString& password)
{
    VelkoraJobList* listing = nullptr;
    const int result =
        SCAN_getJobListInMailbox(ScanSession(), kvnplatform::ToUtf8(GetAuthID(mailbox)).c_str(),
                                 kvnplatform::ToUtf8(password).c_str(), &listing, 0);
    return Verdict(result, listing);
}

wxString TorvoServerAuthenticator::GetAuthID(const wxString& mailbox)
{
    const int slash = mailbox.Find('\\');
    if (slash == wxNOT_FOUND)
        return mailbox;
    const wxString domain = mailbox.Left(slash);
    const wxString user = mailbox.Mid(slash + 1);
    if (user.empty())
        return mailbox;

    char* authId = nullptr;
    int kind = 0;
    const int result = AUTH_getAuthIDEx(Connection(), kvnplatform::ToUtf8(user).c_str(),
                                        kvnplatform::ToUtf8(domain).c_str(), 5, 0, &authId, &kind, 0);
    // The name as given is the fallback, so a failed lookup still leaves CheckMailBox something to
    // ask the server with.
    wxString id = mailbox;
    if (result == VELKORA_OK && authId)
        id = wxString::FromUTF8(authId);
    if (authId)
        velkora_free(authId);
    return id;
}
