/*
 * Fetches a job into a fresh cache folder and wraps each page file in an image for the host. A
 * remote scan goes through StartScan, then FetchScannedJob; a mailbox job needs AcquireJob alone;
 * CollectImages follows either. Between these calls m_retrieve carries the job id and m_cachePath
 * the folder, while m_cacheUnclaimed tells whether this object still has to remove that folder.
 */
#include "plugin/kvnuiplugin.h"

#include "kvndatasource/guestconnection.h"
#include "kvndatasource/mailbox.h"
#include "kvndatasource/scanapicomponent.h"
#include "kvndatasource/server.h"
#include "kvnservices/kvnlogger.h"
#include "plugin/kvnscannedimagewithfilebuffer.h"
#include "plugin/plugincache.h"

#include <sys/stat.h>

#include <wx/filename.h>

namespace kvn
{

KVNUIPlugin::KVNUIPlugin(types::FileFormat fileFormat) : m_fileFormat(fileFormat)
{
    m_retrieve.fileFormat = DownloadFormatOf(fileFormat);
}

KVNUIPlugin::~KVNUIPlugin()
{
    // The host lets go of the plug-in (its next launch, or freeing it) on
    // its window's thread: the server disconnects without holding it up.
    ReleaseWithoutWaiting(m_server);
    // A download cancelled or failed, or stopped with the host, leaves
    // nothing in the cache.
    RemoveUnclaimedCache();
}

void KVNUIPlugin::NewCachePath()
{
    // Has to run before m_cachePath changes, since the old folder's name is derived from it.
    RemoveUnclaimedCache();
    m_cachePath = MakeCacheFilePath().filePath;
    m_cacheUnclaimed = !m_cachePath.empty();
}

void KVNUIPlugin::RemoveUnclaimedCache()
{
    if (m_cacheUnclaimed)
        RemoveCacheFolder(wxFileName(m_cachePath).GetPath());
    // m_cachePath keeps its value, so this flag alone stops a later call, such as the
    // destructor's, from removing the folder again or taking it from images that own it.
    m_cacheUnclaimed = false;
}

KVNTypes::FileFormat KVNUIPlugin::DownloadFormatOf(types::FileFormat hostFormat)
{
    if (hostFormat == 0)
        return KVNTypes::PDF;
    if (hostFormat == 1)
        return KVNTypes::TIFF;
    return KVNTypes::JPEG;
}

KVNTypes::FileFormat KVNUIPlugin::GetDownloadFormat() const
{
    return DownloadFormatOf(m_fileFormat);
}

bool KVNUIPlugin::Connect(const wxString& ip)
{
    return ConnectAsGuest(m_server, ip, PreviousServer::Disconnect);
}

std::shared_ptr<Server> KVNUIPlugin::GetServer()
{
    return m_server;
}

int KVNUIPlugin::StartScan(const ScannerAttribute* settings)
{
    m_sourceType = KVNScannedImageSourceType::Scan;
    m_retrieve.fileFormat = GetDownloadFormat();
    m_retrieve.pageIndex = 0;
    std::shared_ptr<ScanAPIComponent> component = m_server ? m_server->GetScanAPIComponent() : nullptr;
    if (!component)
        return 1;
    // The id lands in m_retrieve, where FetchScannedJob reads it; 1 above means there is no server
    // or no scan component.
    return component->InitiateScan(settings, &m_retrieve.jobId, true);
}

bool KVNUIPlugin::FetchScannedJob()
{
    // The folder is made before the mailbox is looked up; if that fails, it stays unclaimed and
    // goes with the next download or the destructor.
    NewCachePath();
    if (m_cachePath.empty())
        return false;
    std::shared_ptr<ScanAPIComponent> component = m_server ? m_server->GetScanAPIComponent() : nullptr;
    std::shared_ptr<MailBox> mailbox = component ? component->GetDefaultMailBox() : nullptr;
    if (!mailbox)
        return false;
    return mailbox->SaveScanedJobToPathFromMailBox(m_cachePath, m_retrieve, true, MailBox::SaveEachPage);
}

int KVNUIPlugin::AcquireJob(std::shared_ptr<MailBox> mailbox, const KVNTypes::KVNScannedJob& job)
{
    if (!mailbox)
        return 1;
    m_sourceType = KVNScannedImageSourceType::Mailbox;
    m_retrieve.fileFormat = GetDownloadFormat();
    m_retrieve.pageIndex = 0;
    m_retrieve.jobId = job.id;
    NewCachePath();
    if (m_cachePath.empty())
        return 1;
    // Success is 0 here, as in an int result code, whereas FetchScannedJob reports it as true.
    return mailbox->SaveScanedJobToPathFromMailBox(m_cachePath, m_retrieve, true, MailBox::SaveEachPage) ? 0
                                                                                                         : 1;
}

bool KVNUIPlugin::CollectImages()
{
    // Pages whose images the host does not hold are deleted from disk at this point, by the
    // images' destructors.
    m_images.clear();
    if (m_cachePath.empty())
        return true;
    const wxString folder = wxFileName(m_cachePath).GetPath();
    // Sorted by the number that ends the base name, so a page ending in 2 comes before one ending
    // in 10.
    for (const wxString& name : ListCacheFiles(folder))
    {
        const wxString path = folder + wxFILE_SEP_PATH + name;
        // The pages are the user's alone, like their folder.
        chmod(path.fn_str(), 0600);
        m_images.push_back(std::make_shared<KVNScannedImageWithFileBuffer>(m_fileFormat, m_sourceType, path));
    }
    // The images remove their pages, and the folder with the last one.
    if (!m_images.empty())
        m_cacheUnclaimed = false;
    else
        RemoveUnclaimedCache();
    return true;
}

} // namespace kvn
