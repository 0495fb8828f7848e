#pragma once

// The plug-in's host interface object for the scan panel: connects as
// guest, downloads the chosen or scanned job page by page into a fresh
// folder of the plug-in cache and turns the files into images for the host.

#include "kvndatasource/kvntypes.h"
#include "kvnui/iplugin.h"
#include "plugin/kvnplugin.h"

#include <memory>
#include <vector>

namespace kvn
{

class KVNPLUGIN_API KVNUIPlugin : public IPlugin
{
public:
    explicit KVNUIPlugin(types::FileFormat fileFormat);
    virtual ~KVNUIPlugin();

    bool Connect(const wxString& ip) override;
    std::shared_ptr<Server> GetServer() override;
    bool IsAcquireMode() override { return true; }
    bool IsAsyncAcquire() override { return true; }
    int StartScan(const ScannerAttribute* settings) override;
    bool FetchScannedJob() override;
    bool CollectImages() override;
    int AcquireJob(std::shared_ptr<MailBox> mailbox, const KVNTypes::KVNScannedJob& job) override;

    const std::vector<std::shared_ptr<KVNScannedImage>>& GetImages() const { return m_images; }
    const wxString& GetCachePath() const { return m_cachePath; }
    KVNTypes::FileFormat GetDownloadFormat() const;

    // The data source's format for the host's number: 0 PDF, 1 TIFF, else JPEG.
    static KVNTypes::FileFormat DownloadFormatOf(types::FileFormat hostFormat);

private:
    // A new download folder for the next download, the last one going
    // first when no image took it.
    void NewCachePath();
    void RemoveUnclaimedCache();

    types::FileFormat m_fileFormat;
    std::vector<std::shared_ptr<KVNScannedImage>> m_images;
    std::shared_ptr<Server> m_server;
    wxString m_cachePath;
    // The download folder holds no image yet: it goes with the next download
    // or with the plug-in.
    bool m_cacheUnclaimed = false;
    KVNTypes::ScanRetriveAttribute m_retrieve;
    KVNScannedImageSourceType m_sourceType = KVNScannedImageSourceType::Unknown;
};

} // namespace kvn
