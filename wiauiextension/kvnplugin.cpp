#include "wiauiextension/kvnplugin.h"

#include "kvndatasource/guestconnection.h"
#include "kvndatasource/mailbox.h"
#include "kvndatasource/scanapicomponent.h"
#include "kvndatasource/server.h"
#include "wiauiextension/cwiauiextension2.h"

KVNPlugin::KVNPlugin(CWiaUIExtension2* owner) : m_pOwner(owner)
{
}

KVNPlugin::~KVNPlugin()
{
    // Made and let go of on the imaging application's thread as the device
    // dialog ends: the server disconnects without holding that thread up.
    ReleaseWithoutWaiting(m_pServer);
}

bool KVNPlugin::Connect(const wxString& ip)
{
    // The previous server goes (and disconnects) when this one replaces it.
    return ConnectAsGuest(m_pServer, ip, PreviousServer::Release);
}

std::shared_ptr<Server> KVNPlugin::GetServer()
{
    return m_pServer;
}

bool KVNPlugin::IsAcquireMode()
{
    return true;
}

bool KVNPlugin::IsAsyncAcquire()
{
    return false;
}

int KVNPlugin::StartScan(const ScannerAttribute* settings)
{
    for (int i = 0; i < 6; ++i)
        m_scanSettings[i] = settings[i];
    // A start that fails must not leave the previous scan's job behind.
    m_jobId = 0;
    if (!m_pServer)
        return 1;
    const std::shared_ptr<ScanAPIComponent> scan = m_pServer->GetScanAPIComponent();
    if (!scan)
        return 1;
    return scan->InitiateScan(m_scanSettings, &m_jobId, true);
}

bool KVNPlugin::FetchScannedJob()
{
    if (!m_pServer || !m_pOwner)
        return false;
    JobSettings settings;
    settings["ip"] = m_pServer->GetIP();
    settings["mailboxname"] = wxEmptyString;
    settings["password"] = wxEmptyString;
    settings["jobid"] = wxString::Format("%i", m_jobId);
    settings["source"] = wxEmptyString;
    return m_pOwner->TransferJob(settings) == S_OK;
}

bool KVNPlugin::CollectImages()
{
    return true;
}

int KVNPlugin::AcquireJob(std::shared_ptr<MailBox> mailbox, const KVNTypes::KVNScannedJob& job)
{
    if (!mailbox || !m_pServer || !m_pOwner)
        return 1;
    JobSettings settings;
    settings["ip"] = m_pServer->GetIP();
    settings["mailboxname"] = mailbox->GetMailBoxID();
    settings["password"] = mailbox->GetPassword();
    settings["jobid"] = wxString::Format("%i", job.id);
    settings["source"] = wxEmptyString;
    return m_pOwner->TransferJob(settings) == S_OK ? 0 : 1;
}
