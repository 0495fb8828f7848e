/*
 * Reads a scanned job from the server in blocks of up to 1 MiB, and for BMP turns the page's JPEG
 * into a bitmap first. ReadNextBlock picks the path: ReadServerBlock makes one server call for
 * each block, while ReadConvertedBlock fetches and converts the whole page on its first use and
 * then hands out slices of the result. Both count their progress in m_offset, so an object goes
 * through its data once. A false return with m_failed unset is the end of the data; with m_failed
 * set it is a failure.
 */
#include "kvndatasource/jobdatareader.h"

#include "kvndatasource/torvoserver.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <mutex>

#include <wx/image.h>
#include <wx/log.h>
#include <wx/mstream.h>

namespace
{

void RegisterImageHandlers()
{
    // The handler list is shared by the whole process, so it is searched before adding, and the
    // once_flag keeps two readers from adding at the same time. DownloadAndConvert needs the JPEG
    // handler to load and the BMP one to save.
    static std::once_flag once;
    std::call_once(once,
                   []
                   {
                       if (!wxImage::FindHandler(wxBITMAP_TYPE_JPEG))
                           wxImage::AddHandler(new wxJPEGHandler);
                       if (!wxImage::FindHandler(wxBITMAP_TYPE_BMP))
                           wxImage::AddHandler(new wxBMPHandler);
                   });
}

} // namespace

ScanJobDataRetriever::ScanJobDataRetriever(const KVNTypes::ScanRetriveAttribute& attr) : m_attr(attr)
{
}

ScanJobDataRetriever::ScanJobDataRetriever(const ScanJobDataRetriever& other) = default;
ScanJobDataRetriever& ScanJobDataRetriever::operator=(const ScanJobDataRetriever& other) = default;
ScanJobDataRetriever::~ScanJobDataRetriever() = default;

TorvoScanJobDataRetriever::TorvoScanJobDataRetriever(const KVNTypes::ScanRetriveAttribute& attr,
                                                     const KVNTypes::KVNScannedJob& job,
                                                     const wxString& mailboxId, const wxString& password,
                                                     TorvoServer* server)
    : TorvoScanJobDataRetriever(attr, job, mailboxId, password, server ? server->GetLink() : nullptr)
{
}

TorvoScanJobDataRetriever::TorvoScanJobDataRetriever(const KVNTypes::ScanRetriveAttribute& attr,
                                                     const KVNTypes::KVNScannedJob& job,
                                                     const wxString& mailboxId, const wxString& password,
                                                     std::shared_ptr<ServerLink> link)
    : ScanJobDataRetriever(attr), m_mailboxId(mailboxId), m_password(password), m_link(std::move(link)),
      m_job(job)
{
    // Page index 0 stands for the whole job, which is not read as JPEG, BMP or RAW: BMP with index
    // 0 makes the object invalid, BMP with index 1 does not.
    const bool wholeJobOfPageFormat =
        attr.pageIndex == 0 && (attr.fileFormat == KVNTypes::JPEG || attr.fileFormat == KVNTypes::BMP ||
                                attr.fileFormat == KVNTypes::RAW);
    m_bValid = attr.jobId >= 0 && !wholeJobOfPageFormat;

    const wxString format =
        attr.fileFormat == KVNTypes::BMP ? wxString(wxS("JPEG")) : KVNTypes::FileFormatName(attr.fileFormat);
    m_pDestination =
        VelkoraUtil::MakeScanAttributes(VelkoraUtil::MakeDestinationAttributes(format, attr.pageIndex));
    // The server calls take the raw pointer; the shared owner frees the list once, when the last
    // copy of this retriever goes.
    m_destination.reset(m_pDestination, [](ScanAttributes* list) { VelkoraUtil::FreeScanAttributes(list); });
}

TorvoScanJobDataRetriever::~TorvoScanJobDataRetriever() = default;

bool TorvoScanJobDataRetriever::ReadNextBlock(std::vector<unsigned char>& buffer, int& length)
{
    m_failed = !m_bValid;
    if (!m_bValid)
        return false;
    if (m_attr.fileFormat == KVNTypes::BMP)
        return ReadConvertedBlock(buffer, length);
    return ReadServerBlock(buffer, length);
}

bool TorvoScanJobDataRetriever::ReadServerBlock(std::vector<unsigned char>& buffer, int& length)
{
    buffer.resize(BlockSize);
    // Goes in as the room in the buffer and comes back as the bytes received. The buffer keeps its
    // full size, so the caller must go by length.
    length = BlockSize;
    VelkoraConnection connection = m_link ? m_link->GetConnection() : nullptr;
    int rc = SCAN_getDataInMailbox(connection, m_mailboxId.utf8_str().data(), m_password.utf8_str().data(),
                                   m_attr.jobId, m_pDestination, m_offset, buffer.data(), &length, 0);
    // A length outside the buffer, or one that would carry the offset past
    // what it can count, is an error, not data.
    if (rc != 0 || length < 0 || length > BlockSize || length > INT32_MAX - m_offset)
    {
        length = 0;
        m_failed = true;
        return false;
    }
    m_offset += length;
    return length > 0;
}

bool TorvoScanJobDataRetriever::DownloadAndConvert()
{
    std::vector<unsigned char> jpeg;
    std::vector<unsigned char> block(BlockSize);
    // A local offset: m_offset must stay 0 here, since ReadConvertedBlock goes on to use it as the
    // position in the bitmap.
    std::int32_t offset = 0;
    VelkoraConnection connection = m_link ? m_link->GetConnection() : nullptr;
    for (;;)
    {
        int length = BlockSize;
        int rc =
            SCAN_getDataInMailbox(connection, m_mailboxId.utf8_str().data(), m_password.utf8_str().data(),
                                  m_attr.jobId, m_pDestination, offset, block.data(), &length, 0);
        if (rc != 0 || length < 0 || length > BlockSize || length > INT32_MAX - offset)
            return false;
        // An empty block ends the page; a short one does not, so the loop asks again from the new
        // offset.
        if (length == 0)
            break;
        jpeg.insert(jpeg.end(), block.begin(), block.begin() + length);
        offset += length;
    }
    if (jpeg.empty())
        return false;

    RegisterImageHandlers();
    wxLogNull quiet; // undecodable data is an answer of its own, not an error dialog
    wxMemoryInputStream input(jpeg.data(), jpeg.size());
    wxImage image;
    if (!image.LoadFile(input, wxBITMAP_TYPE_JPEG) || !image.IsOk())
        return false;
    wxMemoryOutputStream output;
    if (!image.SaveFile(output, wxBITMAP_TYPE_BMP))
        return false;
    const wxFileOffset size = output.GetLength();
    if (size <= 0)
        return false;
    m_convertedData.resize(static_cast<std::size_t>(size));
    output.CopyTo(m_convertedData.data(), m_convertedData.size());
    return true;
}

bool TorvoScanJobDataRetriever::ReadConvertedBlock(std::vector<unsigned char>& buffer, int& length)
{
    if (!m_bConverted)
    {
        // Set before the attempt, so a failed download is not tried again: later calls find no
        // data and fail too.
        m_bConverted = true;
        if (!DownloadAndConvert())
            m_convertedData.clear();
    }
    if (m_convertedData.empty())
    {
        length = 0;
        m_failed = true; // nothing could be fetched or converted
        return false;
    }
    // For 2,500,000 converted bytes the calls give 1,048,576, 1,048,576 and 402,848 bytes, then 0
    // with a false return that is not a failure. Unlike in ReadServerBlock, the buffer is cut to
    // the count.
    const std::size_t served = static_cast<std::size_t>(m_offset);
    const std::size_t remaining = m_convertedData.size() > served ? m_convertedData.size() - served : 0;
    const std::size_t count = std::min<std::size_t>(remaining, BlockSize);
    buffer.resize(count);
    if (count > 0)
        std::memcpy(buffer.data(), m_convertedData.data() + served, count);
    length = static_cast<int>(count);
    m_offset += static_cast<std::int32_t>(count);
    return count > 0;
}
