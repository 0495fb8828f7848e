/*
 * Carries out the scan panel's calls against one server held in m_pServer, which Connect hands to
 * HoldServerFor or ConnectAsGuest and which StartScan and GetServer read. Calls that act are
 * logged through Record before anything can refuse them, so failed ones are listed too, while the
 * plain getters leave no entry. m_mutex covers the call list alone.
 */
#include "hosts/guihost/guihostplugin.h"

#include "kvndatasource/guestconnection.h"
#include "kvndatasource/mailbox.h"
#include "kvndatasource/scanapicomponent.h"
#include "kvndatasource/server.h"

#include <wx/filename.h>

GuiHostPlugin::GuiHostPlugin(bool acquireMode, bool asyncAcquire, const wxString& saveFolder)
    : m_bAcquireMode(acquireMode), m_bAsyncAcquire(asyncAcquire), m_saveFolder(saveFolder)
{
}

GuiHostPlugin::~GuiHostPlugin() = default;

void GuiHostPlugin::Record(const std::string& call)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_calls.push_back(call);
}

std::vector<std::string> GuiHostPlugin::Calls() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_calls;
}

void GuiHostPlugin::FailNextConnects(int count)
{
    m_failConnects = count;
}

bool GuiHostPlugin::Connect(const wxString& ip)
{
    Record("Connect " + ip.utf8_string());
    // After FailNextConnects(2) the count goes 2, 1, 0 over two refused calls, and the third
    // reaches ConnectAsGuest.
    if (m_failConnects > 0)
    {
        --m_failConnects;
        HoldServerFor(m_pServer, ip, PreviousServer::Release);
        return false;
    }
    return ConnectAsGuest(m_pServer, ip, PreviousServer::Release);
}

std::shared_ptr<Server> GuiHostPlugin::GetServer()
{
    return m_pServer;
}

bool GuiHostPlugin::IsAcquireMode()
{
    return m_bAcquireMode;
}

bool GuiHostPlugin::IsAsyncAcquire()
{
    return m_bAsyncAcquire;
}

int GuiHostPlugin::StartScan(const ScannerAttribute* settings)
{
    Record("StartScan");
    auto component = m_pServer ? m_pServer->GetScanAPIComponent() : nullptr;
    if (!component || !settings)
        return 1;
    return component->InitiateScan(settings, &m_scanJobId, true);
}

bool GuiHostPlugin::FetchScannedJob()
{
    Record("FetchScannedJob");
    return true;
}

bool GuiHostPlugin::CollectImages()
{
    Record("CollectImages");
    return true;
}

int GuiHostPlugin::AcquireJob(std::shared_ptr<MailBox> mailbox, const KVNTypes::KVNScannedJob& job)
{
    Record("AcquireJob " + std::to_string(job.id));
    // Any result from 0 up is returned before the mailbox is looked at, and stays in force until a
    // negative one is set.
    if (m_acquireResult >= 0)
        return m_acquireResult;
    if (!mailbox)
        return 1;
    // Without asynchronous acquire the job counts as taken, yet nothing is saved.
    if (!m_bAsyncAcquire)
        return 0;
    KVNTypes::ScanRetriveAttribute attribute;
    attribute.fileFormat = KVNTypes::TIFF;
    attribute.pageIndex = 0;
    attribute.jobId = job.id;
    wxString folder = m_saveFolder.empty() ? wxFileName::GetTempDir() : m_saveFolder;
    // Job 101 becomes job101.tif, so acquiring it again aims at the same path.
    const wxString path = wxFileName(folder, wxString::Format("job%d.tif", job.id)).GetFullPath();
    return mailbox->SaveScanedJobToPathFromMailBox(path, attribute, true, MailBox::SaveEachPage) ? 0 : 1;
}
