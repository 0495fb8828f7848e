#pragma once

// The Torvo job data reader: PDF, TIFF, JPEG and the other formats the
// server serves are handed on block by block as they arrive; BMP is fetched
// as the page's JPEG, converted in memory and then served from there.

#include "kvndatasource/kvndatasourceapi.h"
#include "kvndatasource/scanjobdataretriever.h"
#include "kvndatasource/serverapiutil.h"

#include <cstdint>
#include <memory>
#include <vector>

#include <wx/string.h>

class ServerLink;
class TorvoServer;

class KVNDATASOURCE_API TorvoScanJobDataRetriever : public ScanJobDataRetriever
{
public:
    // Reads through the server's link: once the server is released, reads fail.
    TorvoScanJobDataRetriever(const KVNTypes::ScanRetriveAttribute& attr, const KVNTypes::KVNScannedJob& job,
                              const wxString& mailboxId, const wxString& password, TorvoServer* server);
    TorvoScanJobDataRetriever(const KVNTypes::ScanRetriveAttribute& attr, const KVNTypes::KVNScannedJob& job,
                              const wxString& mailboxId, const wxString& password,
                              std::shared_ptr<ServerLink> link);
    ~TorvoScanJobDataRetriever() override;

    bool ReadNextBlock(std::vector<unsigned char>& buffer, int& length) override;

    bool IsValid() const { return m_bValid; }

    static constexpr int BlockSize = 0x100000;

private:
    // One block of the server's answer at the running offset.
    bool ReadServerBlock(std::vector<unsigned char>& buffer, int& length);
    // The BMP path: the whole page as JPEG, converted once, then served.
    bool ReadConvertedBlock(std::vector<unsigned char>& buffer, int& length);
    bool DownloadAndConvert();

    bool m_bValid;
    wxString m_mailboxId;
    wxString m_password;
    std::shared_ptr<ServerLink> m_link;
    KVNTypes::KVNScannedJob m_job;
    std::shared_ptr<ScanAttributes> m_destination;
    ScanAttributes* m_pDestination;
    std::int32_t m_offset = 0;
    bool m_bConverted = false;
    std::vector<unsigned char> m_convertedData;
};
