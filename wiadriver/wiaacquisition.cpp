#include "wiadriver/wiadriverlog.h"
#include "wiadriver/datasourcebinding.h"
#include "wiadriver/filetransfer.h"
#include "wiadriver/imageconversion.h"
#include "wiadriver/scanattributemapper.h"
#include "wiadriver/cwiadriver.h"
#include "wiadriver/wiaitemproperties.h"

#include "kvndatasource/kvndatasource.h"
#include "kvndatasource/mailbox.h"
#include "kvndatasource/scanapicomponent.h"
#include "kvndatasource/scanjobdataretriever.h"
#include "kvndatasource/scannercapability.h"
#include "kvndatasource/server.h"
#include "platform/com/comptr.h"
#include "platform/com/taskmemory.h"
#include "platform/wia/wiaservice.h"

#include <arpa/inet.h>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

namespace
{

ULONGLONG TickCount()
{
    return static_cast<ULONGLONG>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now().time_since_epoch())
                                      .count());
}

// An address an application wrote is used only as four dotted decimals: a
// host name would be resolved and could lead the service anywhere.
bool IsDottedIPv4(const wxString& text)
{
    const std::string narrow = text.ToStdString();
    if (narrow.empty() || narrow.size() > 15)
        return false;
    in_addr address;
    return inet_pton(AF_INET, narrow.c_str(), &address) == 1;
}

// How often the application is asked, while a remote scan runs, whether it
// still wants it.
constexpr std::chrono::milliseconds kScanWatchInterval{200};
// How long a scan the application left may take to end once the cancel
// went to the server: the acquisition waits for it this long, and the
// cancel's worker closes the scan's connection after it (the server ends a
// scan whose connection closed).
constexpr std::chrono::seconds kCancelGrace{5};

HRESULT NewMemoryStream(ComPtr<IStream>& stream)
{
    HRESULT hr = CreateStreamOnHGlobal(nullptr, TRUE, stream.Receive());
    if (SUCCEEDED(hr) && !stream)
        hr = E_FAIL;
    return hr;
}

} // namespace

KVNTypes::FileFormat CWiaDriver::GetServerFileFormat(const GUID& guidFormat)
{
    if (guidFormat == WiaImgFmt_JPEG || guidFormat == WiaImgFmt_EXIF || guidFormat == WiaImgFmt_JPEG2K ||
        guidFormat == WiaImgFmt_JPEG2KX)
        return KVNTypes::JPEG;
    return KVNTypes::TIFF;
}

std::array<ScannerAttribute, 6> CWiaDriver::GetScanAttributes()
{
    std::array<ScannerAttribute, 6> attributes;
    std::shared_ptr<ScanAPIComponent> component =
        m_pAcquisitionServer ? m_pAcquisitionServer->GetScanAPIComponent() : nullptr;
    std::shared_ptr<ScannerCapability> capability = component ? component->GetScannerCapability() : nullptr;
    if (capability)
    {
        const std::vector<ScannerAttribute>* lists[5] = {
            &capability->GetScanSources(), &capability->GetPageSizes(), &capability->GetResolutions(),
            &capability->GetSidesToScan(), &capability->GetColorModes()};
        for (int type = 0; type < 5; ++type)
        {
            if (!lists[type]->empty())
                attributes[static_cast<std::size_t>(type)] = lists[type]->front();
        }
    }
    const AcquisitionRequest& r = m_AcquisitionRequest;
    if (!r.strSource.IsEmpty())
        attributes[0] = ScannerAttribute(ScannerAttribute::ScanSource, wxS("SCAN_SOURCE"), r.strSource);
    if (!r.strSides.IsEmpty())
        attributes[3] = ScannerAttribute(ScannerAttribute::SidesToScan, wxS("SIDES_TO_SCAN"), r.strSides);
    if (!r.strPageSize.IsEmpty())
        attributes[1] = ScannerAttribute(ScannerAttribute::PageSize, wxS("PAGESIZE"), r.strPageSize);
    if (!r.strResolution.IsEmpty())
        attributes[2] = ScannerAttribute(ScannerAttribute::Resolution, wxS("RESOLUTION"), r.strResolution);
    if (!r.strColorMode.IsEmpty())
        attributes[4] = ScannerAttribute(ScannerAttribute::ColorMode, wxS("COLOR_MODE"), r.strColorMode);
    return attributes;
}

HRESULT CWiaDriver::RetrieveScannedImage(IStream* pStream, ULONGLONG* pullBytes, LONG lPageIndex)
{
    std::shared_ptr<ScanAPIComponent> component =
        m_pAcquisitionServer ? m_pAcquisitionServer->GetScanAPIComponent() : nullptr;
    std::shared_ptr<MailBox> mailbox;
    if (component)
    {
        if (m_AcquisitionRequest.strMailboxName.IsEmpty())
            mailbox = component->GetDefaultMailBox();
        else
            mailbox = component->OpenMailBox(m_AcquisitionRequest.strMailboxName,
                                             m_AcquisitionRequest.strMailboxPassword);
    }
    if (!mailbox)
    {
        const HRESULT hr = E_FAIL;
        WIAS_ERROR("CWiaDriver::RetrieveScannedImage", "Incorrect Mailbox name or password, hr = 0x%08X", hr);
        return hr;
    }

    KVNTypes::ScanRetriveAttribute attribute;
    attribute.fileFormat = m_AcquisitionRequest.eServerFileFormat;
    attribute.pageIndex = lPageIndex;
    attribute.jobId = m_AcquisitionRequest.lJobId;
    // A reader that ends short of the listed size of what it fetches (the
    // connection broke, or the server answered an early end) delivered a
    // truncated job.
    const ULONGLONG listedSize = mailbox->WholeDownloadSize(attribute);
    if (lPageIndex == 0)
    {
        const std::shared_ptr<KVNTypes::KVNScannedJob> job =
            mailbox->GetScannedJobForID(m_AcquisitionRequest.lJobId);
        const ULONGLONG listed = job && job->id == m_AcquisitionRequest.lJobId ? job->size.value : 0;
        // Room for the whole job at once in a new stream: it then does not
        // grow block by block. A kept stream has its room already, and
        // growing its size over bytes written before would clear them.
        if (m_bDataStreamFresh && listed > 0 && listed < (ULONGLONG(1) << 31) &&
            SUCCEEDED(pStream->SetSize(listed)))
            pStream->SetSize(0);
    }

    std::shared_ptr<ScanJobDataRetriever> retriever = mailbox->CreateScanJobDataRetriever(attribute);

    HRESULT result = S_OK;
    ULONGLONG received = 0;
    std::vector<unsigned char>& block = m_block;
    int length = 0;
    while (retriever && retriever->ReadNextBlock(block, length))
    {
        if (length <= 0 || static_cast<std::size_t>(length) > block.size())
            continue;
        ULONG written = 0;
        HRESULT hr = pStream->Seek(0, STREAM_SEEK_END, nullptr);
        if (SUCCEEDED(hr))
            hr = pStream->Write(block.data(), static_cast<ULONG>(length), &written);
        if (SUCCEEDED(hr) && written != static_cast<ULONG>(length))
        {
            hr = E_FAIL;
            WIAS_ERROR("CWiaDriver::RetrieveScannedImage",
                       "Failed to load data from scanner, expected %u bytes, got %u bytes, hr = 0x%08X",
                       length, written, hr);
        }
        if (FAILED(hr))
        {
            if (SUCCEEDED(result))
                result = hr;
            continue; // the rest is still read, so that the server's reply is consumed
        }
        received += static_cast<ULONGLONG>(length);
        if (pullBytes)
            *pullBytes += static_cast<ULONGLONG>(length);
    }
    // Nothing at all is no file: never hand an empty one on as success.
    if (SUCCEEDED(result) && received == 0)
    {
        result = E_FAIL;
        WIAS_ERROR("CWiaDriver::RetrieveScannedImage", "No data received for job %d, page %d, hr = 0x%08X",
                   m_AcquisitionRequest.lJobId, lPageIndex, result);
    }
    else if (SUCCEEDED(result) && retriever->Failed())
    {
        // The reader stopped on an error, not at the end: what came is a
        // part of the job, never handed on as the whole.
        result = WIA_ERROR_DEVICE_COMMUNICATION;
        WIAS_ERROR("CWiaDriver::RetrieveScannedImage",
                   "Job %d, page %d: the server's data could not be read after %llu bytes, hr = 0x%08X",
                   m_AcquisitionRequest.lJobId, lPageIndex, static_cast<unsigned long long>(received),
                   result);
    }
    else if (SUCCEEDED(result) && received < listedSize)
    {
        result = WIA_ERROR_DEVICE_COMMUNICATION;
        WIAS_ERROR("CWiaDriver::RetrieveScannedImage",
                   "Job %d ended after %llu of its %llu bytes, hr = 0x%08X", m_AcquisitionRequest.lJobId,
                   static_cast<unsigned long long>(received), static_cast<unsigned long long>(listedSize),
                   result);
    }
    else if (SUCCEEDED(result) && listedSize == 0 && !mailbox->IsJobInMailbox(m_AcquisitionRequest.lJobId))
    {
        // Without a size to hold the bytes against, the server must still
        // answer for the job: a reader also ends when the connection breaks.
        result = WIA_ERROR_DEVICE_COMMUNICATION;
        WIAS_ERROR("CWiaDriver::RetrieveScannedImage",
                   "Job %d, page %d: the server no longer answers for it after %llu bytes, hr = 0x%08X",
                   m_AcquisitionRequest.lJobId, lPageIndex, static_cast<unsigned long long>(received),
                   result);
    }
    const HRESULT hr = pStream->Seek(0, STREAM_SEEK_SET, nullptr);
    if (FAILED(hr))
    {
        WIAS_ERROR("CWiaDriver::RetrieveScannedImage", "Failed to reset memory stream, hr = 0x%08X", hr);
        if (SUCCEEDED(result))
            result = hr;
    }
    return result;
}

// One remote scan, shared by the acquisition and its workers; the driver
// object keeps it until both workers have ended.
struct CWiaDriver::RemoteScan
{
    std::shared_ptr<Server> server; // its connection stays while the workers need it
    std::shared_ptr<ScanAPIComponent> component;
    std::array<ScannerAttribute, 6> attributes;
    std::mutex mutex;
    std::condition_variable changed;
    bool ended = false; // the scan's wait returned
    int result = 1;
    int jobId = 0;
    bool cancelEnded = false; // the cancel's worker returned
    std::thread scanWorker;
    std::thread cancelWorker;
};

void CWiaDriver::ReapRemoteScans(bool all)
{
    for (auto it = m_remoteScans.begin(); it != m_remoteScans.end();)
    {
        RemoteScan& scan = **it;
        bool ended = false;
        {
            std::lock_guard<std::mutex> lock(scan.mutex);
            ended = scan.ended && (!scan.cancelWorker.joinable() || scan.cancelEnded);
        }
        if (!ended && !all)
        {
            ++it;
            continue;
        }
        if (!ended && scan.server)
            scan.server->Disconnect(false); // cancels the scan and ends its wait
        scan.scanWorker.join();
        if (scan.cancelWorker.joinable())
            scan.cancelWorker.join();
        it = m_remoteScans.erase(it);
    }
}

HRESULT CWiaDriver::RunRemoteScan(const std::shared_ptr<ScanAPIComponent>& component,
                                  const std::array<ScannerAttribute, 6>& attributes, int* jobId, int* started,
                                  IWiaMiniDrvTransferCallback* pCallback, WiaTransferParams* pParams)
{
    ReapRemoteScans(false);
    auto scan = std::make_shared<RemoteScan>();
    scan->server = m_pAcquisitionServer;
    scan->component = component;
    scan->attributes = attributes;
    // The workers see the record through the list, which keeps it until
    // they are joined.
    RemoteScan* const shared = scan.get();
    m_remoteScans.push_back(scan);
    scan->scanWorker = std::thread(
        [shared]
        {
            int id = 0;
            const int rc = shared->component->InitiateScan(shared->attributes.data(), &id, false);
            std::lock_guard<std::mutex> lock(shared->mutex);
            shared->ended = true;
            shared->result = rc;
            shared->jobId = id;
            shared->changed.notify_all();
        });

    HRESULT answer = S_OK;
    std::unique_lock<std::mutex> lock(scan->mutex);
    while (!scan->changed.wait_for(lock, kScanWatchInterval, [&] { return scan->ended; }))
    {
        if (!pCallback || !pParams)
            continue;
        lock.unlock();
        *pParams = WiaTransferParams{WIA_TRANSFER_MSG_DEVICE_STATUS, 0, 0, S_OK};
        answer = pCallback->SendMessage(0, pParams);
        *pParams = WiaTransferParams{};
        lock.lock();
        if (answer == S_OK)
            continue;
        if (SUCCEEDED(answer))
            answer = S_FALSE; // any other success value cancels, as in the transfer
        break;
    }
    if (answer != S_OK && !scan->ended)
    {
        if (answer == S_FALSE)
            WIAS_TRACE("The WIA application cancelled the scan: cancelling it at the server..");
        else
            WIAS_TRACE("The WIA application is gone (0x%08X): cancelling the scan at the server..",
                       HRX(answer));
        scan->cancelWorker = std::thread(
            [shared]
            {
                shared->component->CancelScan();
                std::unique_lock<std::mutex> cancelLock(shared->mutex);
                if (!shared->changed.wait_for(cancelLock, kCancelGrace, [shared] { return shared->ended; }))
                {
                    // Cancel refused or not carried out: the scan's connection
                    // goes, which ends the scan at the server and its wait here.
                    cancelLock.unlock();
                    shared->server->Disconnect(false);
                    cancelLock.lock();
                }
                shared->cancelEnded = true;
                shared->changed.notify_all();
            });
        if (!scan->changed.wait_for(lock, kCancelGrace, [&] { return scan->ended; }))
            WIAS_TRACE("The scan has not ended at the server yet; the device is free meanwhile");
    }
    const bool ended = scan->ended;
    const int result = scan->result;
    const int id = scan->jobId;
    lock.unlock();
    if (ended)
        ReapRemoteScans(false);
    if (answer != S_OK)
        return answer;
    *jobId = id;
    *started = result;
    return S_OK;
}

HRESULT CWiaDriver::InitiateScan(BYTE* pWiasContext, IStream* pStream, ULONGLONG* pullBytes,
                                 IWiaMiniDrvTransferCallback* pCallback, WiaTransferParams* pParams)
{
    WIAS_TRACE("%s..", "CWiaDriver::InitiateScan");
    AcquisitionRequest& r = m_AcquisitionRequest;

    GUID format = WiaImgFmt_TIFF;
    wiasReadPropGuid(pWiasContext, WIA_IPA_FORMAT, &format, nullptr, TRUE);
    LONG uiMode = 0;
    if (wiasReadPropLong(pWiasContext, WIA_KVN_UI, &uiMode, nullptr, TRUE) != S_OK)
        uiMode = 0;
    r.lUIMode = uiMode;
    LONG jobId = 0;
    if (wiasReadPropLong(pWiasContext, WIA_KVN_JOB_ID, &jobId, nullptr, TRUE) != S_OK)
        jobId = 0;
    BstrHolder serverIp, mailboxName, mailboxPassword;
    const HRESULT hrIp = wiasReadPropStr(pWiasContext, WIA_KVN_SERVER_IP, serverIp.Receive(), nullptr, TRUE);
    wiasReadPropStr(pWiasContext, WIA_KVN_MAILBOX_NAME, mailboxName.Receive(), nullptr, TRUE);
    wiasReadPropStr(pWiasContext, WIA_KVN_MAILBOX_PASSWORD, mailboxPassword.Receive(), nullptr, TRUE);

    if (uiMode == 1)
    {
        // The hand-over is read once: no application may read the password
        // back, and the next ordinary acquisition scans again.
        BstrHolder empty(SysAllocString(L""));
        HRESULT hr = wiasWritePropStr(pWiasContext, WIA_KVN_MAILBOX_PASSWORD, empty.Get());
        if (FAILED(hr))
        {
            WIAS_ERROR("CWiaDriver::InitiateScan", "Failed to clear WIA_KVN_MAILBOX_PASSWORD, hr = 0x%08X",
                       hr);
        }
        hr = wiasWritePropLong(pWiasContext, WIA_KVN_UI, 0);
        if (FAILED(hr))
        {
            WIAS_ERROR("CWiaDriver::InitiateScan", "Failed to reset WIA_KVN_UI, hr = 0x%08X", hr);
        }
    }
    else
    {
        // A property the item does not have keeps -1.
        const PROPID ids[4] = {WIA_IPS_DOCUMENT_HANDLING_SELECT, WIA_IPS_PAGE_SIZE, WIA_IPS_XRES,
                               WIA_IPA_DATATYPE};
        LONG values[4] = {-1, -1, -1, -1};
        for (int i = 0; i < 4; ++i)
        {
            LONG value = 0;
            if (wiasReadPropLong(pWiasContext, ids[i], &value, nullptr, FALSE) == S_OK)
                values[i] = value;
        }
        r.strSource = ScanAttributeMapper::SourceText(values[0]);
        r.strSides = ScanAttributeMapper::SidesText(values[0]);
        r.strPageSize = ScanAttributeMapper::PageSizeText(values[1]);
        r.strResolution = ScanAttributeMapper::ResolutionText(values[2]);
        r.strColorMode = ScanAttributeMapper::ColorModeText(values[3]);
    }

    if (FAILED(hrIp))
    {
        WIAS_ERROR("CWiaDriver::InitiateScan", "Unable to read Server IP property, hr = 0x%08X", hrIp);
        WIAS_RESULT("CWiaDriver::InitiateScan", hrIp);
        return hrIp;
    }
    const wxString ip = wxString::FromUTF8(BstrToUtf8(serverIp.Get()).c_str());
    if (!IsDottedIPv4(ip))
    {
        const HRESULT hr = E_INVALIDARG;
        WIAS_ERROR("CWiaDriver::InitiateScan", "Server IP property is not an IPv4 address (%s), hr = 0x%08X",
                   ip.utf8_str().data(), hr);
        WIAS_RESULT("CWiaDriver::InitiateScan", hr);
        return hr;
    }

    HRESULT hrLoad = LoadDataSource();
    if (FAILED(hrLoad))
    {
        WIAS_RESULT("CWiaDriver::InitiateScan", hrLoad);
        return hrLoad;
    }
    // The previous acquisition's server goes (and disconnects) here.
    m_pAcquisitionServer = KVNDataSource::Get().CreateServer(ip);
    if (!m_pAcquisitionServer || !m_pAcquisitionServer->Connect(wxS("guest"), wxString(), false) ||
        m_pAcquisitionServer->GetServerStatus() != KVNTypes::Connected)
    {
        const HRESULT hr = E_FAIL;
        WIAS_ERROR("CWiaDriver::InitiateScan", "Unable to connect, serverIP = %s", ip.utf8_str().data());
        WIAS_RESULT("CWiaDriver::InitiateScan", hr);
        return hr;
    }

    r.lJobId = jobId;
    // A scan's job is filed in the scan session's mailbox: the mailbox of an
    // earlier hand-over, still on the item without its password, is not it.
    r.strMailboxName = uiMode == 1 ? wxString::FromUTF8(BstrToUtf8(mailboxName.Get()).c_str()) : wxString();
    r.strMailboxPassword =
        uiMode == 1 ? wxString::FromUTF8(BstrToUtf8(mailboxPassword.Get()).c_str()) : wxString();
    r.eServerFileFormat = GetServerFileFormat(format);

    HRESULT hr = S_OK;
    if (uiMode == 1)
        hr = RetrieveScannedImage(pStream, pullBytes, 0);
    else
    {
        if (!m_pAcquisitionServer->IsRemoteScanSupported())
        {
            hr = E_FAIL;
            WIAS_ERROR("CWiaDriver::InitiateScan", "Scan not supported, serverIP = %s", ip.utf8_str().data());
        }
        std::shared_ptr<ScanAPIComponent> component =
            SUCCEEDED(hr) ? m_pAcquisitionServer->GetScanAPIComponent() : nullptr;
        if (SUCCEEDED(hr))
        {
            const std::array<ScannerAttribute, 6> attributes = GetScanAttributes();
            int scanJobId = 0;
            int started = 1;
            const HRESULT watched =
                component ? RunRemoteScan(component, attributes, &scanJobId, &started, pCallback, pParams)
                          : S_OK;
            if (watched != S_OK)
            {
                // The application cancelled, or is gone: nothing is delivered.
                WIAS_RESULT("CWiaDriver::InitiateScan", watched);
                return watched;
            }
            if (started != 0)
            {
                hr = E_FAIL;
                WIAS_ERROR("CWiaDriver::InitiateScan", "Unable to Initiate Scan, serverIP = %s",
                           ip.utf8_str().data());
            }
            r.lJobId = scanJobId;
        }
        if (SUCCEEDED(hr))
        {
            std::shared_ptr<MailBox> mailbox = component->GetDefaultMailBox();
            std::shared_ptr<KVNTypes::KVNScannedJob> job =
                mailbox ? mailbox->GetScannedJobForID(r.lJobId) : nullptr;
            if (mailbox && (!job || job->pageCount <= 0))
            {
                // The job list may not have caught up with the scan yet.
                mailbox->Refresh();
                job = mailbox->GetScannedJobForID(r.lJobId);
            }
            r.lScannedPageCount = job ? job->pageCount : 0;
            if (r.lScannedPageCount <= 0)
            {
                hr = E_FAIL;
                WIAS_ERROR("CWiaDriver::InitiateScan",
                           "Scanned job %d is not listed in the mailbox, hr = 0x%08X", r.lJobId, hr);
            }
        }
    }
    WIAS_RESULT("CWiaDriver::InitiateScan", hr);
    return hr;
}

HRESULT CWiaDriver::drvAcquireItemData(BYTE* pWiasContext, LONG lFlags, PMINIDRV_TRANSFER_CONTEXT pmdtc,
                                       LONG* plDevErrVal)
{
    WIAS_TRACE("%s..", "CWiaDriver::drvAcquireItemData");
    HRESULT hr = S_OK;
    if (!pWiasContext || !pmdtc || !plDevErrVal || !pmdtc->pIWiaMiniDrvCallBack)
    {
        hr = E_INVALIDARG;
        WIAS_ERROR("CWiaDriver::drvAcquireItemData", "Invalid parameter, hr = 0x%08X", hr);
        m_hrLastError = hr;
        wiasDebugError(g_hInst, "IWiaMiniDrv::drvAcquireItemData 0x%08X", hr);
        return hr;
    }
    // The acquisition state lives in the driver object: one acquisition at a
    // time, a second one is told the device is busy.
    std::unique_lock<std::mutex> busy(m_acquisitionMutex, std::try_to_lock);
    if (!busy.owns_lock())
    {
        hr = WIA_ERROR_BUSY;
        WIAS_ERROR("CWiaDriver::drvAcquireItemData",
                   "Another acquisition is running on this device, hr = 0x%08X", hr);
        m_hrLastError = hr;
        wiasDebugError(g_hInst, "IWiaMiniDrv::drvAcquireItemData 0x%08X", hr);
        return hr;
    }

    GUID category = GUID_NULL;
    BstrHolder itemName, fullItemName;
    hr = wiasReadPropGuid(pWiasContext, WIA_IPA_ITEM_CATEGORY, &category, nullptr, TRUE);
    if (FAILED(hr))
    {
        WIAS_ERROR("CWiaDriver::drvAcquireItemData",
                   "Failed to read WIA_IPA_ITEM_CATEGORY property, hr = 0x%08X", hr);
    }
    if (SUCCEEDED(hr))
    {
        hr = wiasReadPropStr(pWiasContext, WIA_IPA_ITEM_NAME, itemName.Receive(), nullptr, TRUE);
        if (FAILED(hr))
        {
            WIAS_ERROR("CWiaDriver::drvAcquireItemData", "Failed reading WIA_IPA_ITEM_NAME, hr = 0x%08X", hr);
        }
    }
    if (SUCCEEDED(hr))
    {
        hr = wiasReadPropStr(pWiasContext, WIA_IPA_FULL_ITEM_NAME, fullItemName.Receive(), nullptr, TRUE);
        if (FAILED(hr))
        {
            WIAS_ERROR("CWiaDriver::drvAcquireItemData", "Failed reading WIA_IPA_FULL_ITEM_NAME, hr = 0x%08X",
                       hr);
        }
    }
    if (SUCCEEDED(hr) && category == WIA_CATEGORY_ROOT)
    {
        hr = E_INVALIDARG;
        WIAS_ERROR("CWiaDriver::drvAcquireItemData",
                   "Acquisition not supported from the Root item, hr = 0x%08X", hr);
    }
    BYTE* pDrvItemContext = nullptr;
    if (SUCCEEDED(hr))
    {
        hr = wiasGetDriverItemPrivateContext(pWiasContext, &pDrvItemContext);
        if (SUCCEEDED(hr) && !pDrvItemContext)
            hr = E_POINTER;
        if (FAILED(hr))
        {
            WIAS_ERROR("CWiaDriver::drvAcquireItemData",
                       "Failed to retrieve the driver item context data, hr = 0x%08X", hr);
        }
        else
            *plDevErrVal = 0;
    }
    ComPtr<IWiaMiniDrvTransferCallback> callback;
    if (SUCCEEDED(hr))
    {
        pmdtc->pIWiaMiniDrvCallBack->QueryInterface(IID_IWiaMiniDrvTransferCallback, callback.ReceiveVoid());
        if (!callback)
        {
            hr = E_POINTER;
            WIAS_ERROR(
                "CWiaDriver::drvAcquireItemData",
                "Failed to retrieve IID_IWiaMiniDrvTransferCallback interface, scan failed, hr = 0x%08X", hr);
        }
    }
    WiaTransferParams* pParams = nullptr;
    BYTE* pBuffer = nullptr;
    LONG lBufferSize = 0;
    if (SUCCEEDED(hr))
    {
        pParams = static_cast<WiaTransferParams*>(CoTaskMemAlloc(sizeof(WiaTransferParams)));
        if (!pParams)
        {
            hr = E_OUTOFMEMORY;
            WIAS_ERROR("CWiaDriver::drvAcquireItemData",
                       "Memory allocation for transfer parameters failed, scan failed, hr = 0x%08X", hr);
        }
        else
            std::memset(pParams, 0, sizeof(WiaTransferParams));
    }
    if (SUCCEEDED(hr))
    {
        hr = AllocateTransferBuffer(&pBuffer, &lBufferSize);
        if (SUCCEEDED(hr) && !pBuffer)
            hr = E_OUTOFMEMORY;
        if (FAILED(hr))
        {
            WIAS_ERROR("CWiaDriver::drvAcquireItemData",
                       "Memory allocation for transfer buffer failed, scan failed, hr = 0x%08X", hr);
        }
    }
    if (SUCCEEDED(hr) && (lFlags & WIA_MINIDRV_TRANSFER_DOWNLOAD))
        hr = Download(pWiasContext, category, itemName.Get(), fullItemName.Get(), pmdtc, pBuffer,
                      static_cast<ULONG>(lBufferSize), callback.Get(), pParams, pDrvItemContext);

    FreeTransferBuffer(pBuffer);
    CoTaskMemFree(pParams);
    if (FAILED(hr))
    {
        m_hrLastError = hr;
        wiasDebugError(g_hInst, "IWiaMiniDrv::drvAcquireItemData 0x%08X", hr);
    }
    else
        WIAS_TRACE("IWiaMiniDrv::drvAcquireItemData 0x%08X", hr);
    return hr;
}

// The answer rule of every status message: the answer becomes the result, a
// cancel (S_FALSE or any other success value) marks the file cancelled.
HRESULT CWiaDriver::SendTransferStatus(IWiaMiniDrvTransferCallback* pCallback, WiaTransferParams* pParams,
                                       bool& bCancelled, const char* failedText, const char* unknownText)
{
    HRESULT hr = pCallback->SendMessage(0, pParams);
    if (FAILED(hr))
    {
        WIAS_ERROR("CWiaDriver::Download", failedText, hr);
    }
    else if (hr == S_FALSE)
        bCancelled = true;
    else if (hr != S_OK)
    {
        WIAS_ERROR("CWiaDriver::Download", unknownText, hr);
        bCancelled = true;
        hr = S_FALSE;
    }
    return hr;
}

HRESULT CWiaDriver::Download(BYTE* pWiasContext, const GUID& guidItemCategory, BSTR bstrItemName,
                             BSTR bstrFullItemName, PMINIDRV_TRANSFER_CONTEXT pmdtc, BYTE* pBuffer,
                             ULONG ulBufferSize, IWiaMiniDrvTransferCallback* pCallback,
                             WiaTransferParams* pParams, BYTE* pDrvItemContext)
{
    WIAS_TRACE("%s..", "CWiaDriver::Download");
    if (!pWiasContext || !bstrItemName || !bstrFullItemName || !pmdtc || !pBuffer || !pCallback || !pParams)
    {
        WIAS_ERROR("CWiaDriver::Download", "Invalid parameter, hr = 0x%08X", E_INVALIDARG);
        return E_INVALIDARG;
    }
    const bool feeder = guidItemCategory == WIA_CATEGORY_FEEDER;
    if (feeder || guidItemCategory == WIA_CATEGORY_FLATBED)
        UpdateScanAvailableItemName(nullptr);

    HRESULT hr = S_OK;
    LONG pages = 1, jobSeparators = 0, multiFeed = 0;
    auto fail = [this](HRESULT result, const char* text)
    {
        WIAS_ERROR("CWiaDriver::Download", text, result);
        WIAS_RESULT("CWiaDriver::Download", result);
        return result;
    };
    if (feeder)
    {
        hr = wiasReadPropLong(pWiasContext, WIA_IPS_PAGES, &pages, nullptr, TRUE);
        if (FAILED(hr))
            return fail(hr, "Failed reading the WIA_IPS_PAGES property, hr = 0x%08X");
        if (pages == 0)
            pages = 1;
    }
    WIAS_TRACE("Pages to scan: %u (0 means all)", pages);
    if (feeder)
    {
        hr = wiasReadPropLong(pWiasContext, WIA_IPS_JOB_SEPARATORS, &jobSeparators, nullptr, TRUE);
        if (FAILED(hr))
            return fail(hr, "Failed reading the WIA_IPS_JOB_SEPARATORS property, hr = 0x%08X");
        hr = wiasReadPropLong(pWiasContext, WIA_IPS_MULTI_FEED, &multiFeed, nullptr, TRUE);
        if (FAILED(hr))
            return fail(hr, "Failed reading the WIA_IPS_MULTI_FEED property, hr = 0x%08X");
        LONG feederControl = WIA_FEEDER_CONTROL_AUTO;
        hr = wiasReadPropLong(pWiasContext, WIA_IPS_FEEDER_CONTROL, &feederControl, nullptr, TRUE);
        if (FAILED(hr))
            return fail(hr, "Failed reading the WIA_IPS_FEEDER_CONTROL property, hr = 0x%08X");
        if (feederControl == WIA_FEEDER_CONTROL_MANUAL && !m_bFeederStarted)
        {
            // Starting the feeder only records that it runs.
            if (!m_bFeederStarted.exchange(true))
                WIAS_TRACE("Feeder started");
            hr = wiasWritePropLong(pWiasContext, WIA_IPS_FEEDER_CONTROL, WIA_FEEDER_CONTROL_AUTO);
            if (FAILED(hr))
                return fail(hr, "Failed to reset the WIA_IPS_FEEDER_CONTROL property, hr = 0x%08X");
            WIAS_TRACE("Reverted to WIA_FEEDER_CONTROL_AUTO");
        }
    }
    LONG dataType = 0;
    hr = wiasReadPropLong(pWiasContext, WIA_IPA_DATATYPE, &dataType, nullptr, TRUE);
    if (FAILED(hr))
        return fail(hr, "Failed to read WIA_IPA_DATATYPE property, hr = 0x%08X");

    ULONG files = feeder ? static_cast<ULONG>(pages) : 1;
    WIAS_TRACE("Files to transfer: %u", files);

    ComPtr<IStream> data;
    hr = EmptyDataStream(data);
    if (FAILED(hr))
        return fail(hr, "CreateStreamOnHGlobal failed, hr = 0x%08X");
    ULONGLONG retrieved = 0;
    hr = InitiateScan(pWiasContext, data.Get(), &retrieved, pCallback, pParams);
    if (FAILED(hr))
        return fail(hr, "Failed to initiate scan, hr = 0x%08X");
    if (hr == S_FALSE)
    {
        WIAS_TRACE("Transfer cancelled from WIA application..");
        WIAS_RESULT("CWiaDriver::Download", hr);
        return hr;
    }
    const bool uiMode = m_AcquisitionRequest.lUIMode == 1;
    // The hand-over is one file, whatever page count the item holds.
    if (uiMode)
        files = 1;

    const bool toBmp = pmdtc->guidFormatID == WiaImgFmt_BMP;
    const bool toRaw = pmdtc->guidFormatID == WiaImgFmt_RAW;
    LONG lines = 0, bytesPerLine = 0, pixelsPerLine = 0, compression = 0;
    hr = wiasReadPropLong(pWiasContext, WIA_IPA_NUMBER_OF_LINES, &lines, nullptr, TRUE);
    if (FAILED(hr))
        return fail(hr, "Failed reading WIA_IPA_NUMBER_OF_LINES, hr = 0x%08X");
    hr = wiasReadPropLong(pWiasContext, WIA_IPA_BYTES_PER_LINE, &bytesPerLine, nullptr, TRUE);
    if (FAILED(hr))
        return fail(hr, "Failed reading WIA_IPA_BYTES_PER_LINE, hr = 0x%08X");
    hr = wiasReadPropLong(pWiasContext, WIA_IPA_PIXELS_PER_LINE, &pixelsPerLine, nullptr, TRUE);
    if (FAILED(hr))
        return fail(hr, "Failed reading WIA_IPA_PIXELS_PER_LINE, hr = 0x%08X");
    hr = wiasReadPropLong(pWiasContext, WIA_IPA_COMPRESSION, &compression, nullptr, TRUE);
    if (FAILED(hr))
        return fail(hr, "Failed reading WIA_IPA_COMPRESSION, hr = 0x%08X");
    ULONGLONG expected = 0;
    if (bytesPerLine >= 1 && compression == WIA_COMPRESSION_NONE)
    {
        expected = static_cast<ULONGLONG>(bytesPerLine) * static_cast<ULONGLONG>(lines > 0 ? lines : 0);
        if (toBmp)
            expected += 54;
        else if (toRaw)
            expected += sizeof(WIA_RAW_HEADER);
        WIAS_TRACE("Transfer file size for uncompressed image data: %02.2f KB (%u BPL, %u lines)",
                   static_cast<double>(expected) / 1024.0, bytesPerLine, lines);
    }
    else
    {
        expected = retrieved;
        WIAS_TRACE("Transfer file size for compressed image data: %02.2f KB (%u uncompreessed BPL, %u lines)",
                   static_cast<double>(expected) / 1024.0, bytesPerLine, lines);
    }

    const ULONGLONG start = TickCount();
    ULONG counted = 0;
    if (!uiMode)
        files = static_cast<ULONG>(m_AcquisitionRequest.lScannedPageCount);

    ComPtr<IStream> converted;
    while (hr == S_OK)
    {
        bool cancelled = false, skipped = false;
        if (!uiMode)
        {
            hr = EmptyDataStream(data);
            if (FAILED(hr))
                return fail(hr, "CreateStreamOnHGlobal failed, hr = 0x%08X");
            expected = 0;
            retrieved = 0;
            hr = RetrieveScannedImage(data.Get(), &retrieved, static_cast<LONG>(counted + 1));
            if (FAILED(hr))
                break;
        }
        converted.Reset();
        if (toBmp || toRaw)
        {
            hr = ConvertData(pWiasContext, data, toRaw, converted);
            if (FAILED(hr))
                break;
        }

        ComPtr<IStream> destination;
        hr = pCallback->GetNextStream(0, bstrItemName, bstrFullItemName, destination.Receive());
        if (hr == S_FALSE)
        {
            cancelled = true;
            WIAS_TRACE("IWiaMiniDrvTransferCallback::GetNextStream returned S_FALSE (0x%08X), transfer must "
                       "be canceled",
                       hr);
        }
        else if (hr == WIA_STATUS_SKIP_ITEM)
        {
            skipped = true;
            WIAS_TRACE(
                "IWiaMiniDrvTransferCallback::GetNextStream returned WIA_STATUS_SKIP_ITEM (0x%08X), transfer "
                "must be skipped",
                hr);
            hr = S_OK;
        }
        else if (SUCCEEDED(hr) && hr != S_OK)
        {
            hr = E_UNEXPECTED;
            WIAS_ERROR(
                "CWiaDriver::Download",
                "IWiaMiniDrvTransferCallback::GetNextStream returned an unknown success value, hr = 0x%08X",
                hr);
        }
        else if (FAILED(hr))
        {
            WIAS_ERROR("CWiaDriver::Download",
                       "IWiaMiniDrvTransferCallback::GetNextStream failed, hr = 0x%08X", hr);
        }
        else if (!destination)
        {
            hr = E_POINTER;
            WIAS_ERROR("CWiaDriver::Download",
                       "IWiaMiniDrvTransferCallback::GetNextStream failed, hr = 0x%08X", hr);
        }

        if (hr == S_OK && !skipped)
        {
            *pParams = WiaTransferParams{WIA_TRANSFER_MSG_STATUS, 0, 0, 0};
            WIAS_TRACE("Transfer callback: WIA_TRANSFER_MSG_STATUS, 0 bytes");
            hr = SendTransferStatus(
                pCallback, pParams, cancelled, "IWiaMiniDrvTransferCallback::SendMessage failed, hr = 0x%08X",
                "IWiaMiniDrvTransferCallback::SendMessage returned unknown success value, hr = 0x%08X");
        }
        if (hr == S_OK)
        {
            if (skipped)
                WIAS_TRACE("Discarding data to skip the current file transfer (%u)..", counted + 1);
            else if (!cancelled)
            {
                IStream* source = converted ? converted.Get() : data.Get();
                hr = TransferFile(source, destination.Get(), pBuffer, ulBufferSize, pCallback, pParams,
                                  expected, &cancelled);
                if (FAILED(hr))
                {
                    WIAS_ERROR("CWiaDriver::Download", "File transfer to WIA stream failed, hr = 0x%08X", hr);
                }
            }
        }
        if (hr == WIA_STATUS_END_OF_MEDIA)
        {
            WIAS_TRACE("File transfer complete (WIA_STATUS_END_OF_MEDIA)");
            hr = S_OK;
        }
        if (hr == S_OK && !skipped && !cancelled)
        {
            const ULONGLONG bytes = pParams->ulTransferredBytes;
            *pParams = WiaTransferParams{WIA_TRANSFER_MSG_STATUS, 100, bytes, 0};
            WIAS_TRACE("Transfer callback: WIA_TRANSFER_MSG_STATUS, transfer complete, %02.2f KB total (%u)",
                       static_cast<double>(bytes) / 1024.0, 100);
            hr = SendTransferStatus(pCallback, pParams, cancelled,
                                    "IWiaMiniDrvTransferCallback::SendMessage(WIA_TRANSFER_MSG_STATUS, "
                                    "transfer complete) failed, hr = "
                                    "0x%08X",
                                    "IWiaMiniDrvTransferCallback::SendMessage(WIA_TRANSFER_MSG_STATUS, "
                                    "transfer complete) returned unknown "
                                    "success value, hr = 0x%08X");
        }
        if (cancelled)
        {
            WIAS_TRACE("Transfer cancelled from WIA application..");
            hr = S_FALSE;
        }
        else if (FAILED(hr))
        {
            WIAS_ERROR("CWiaDriver::Download", "Transfer failed (hr = 0x%08X), abort job..", hr);
        }
        pParams->lPercentComplete = 0;
        pParams->ulTransferredBytes = 0;
        destination.Reset();
        if (hr != S_OK)
            break;

        ++counted;
        WIAS_TRACE("Successfully transferred %u file(s)", counted);
        if (files != 0 && counted >= files)
        {
            hr = WIA_STATUS_END_OF_MEDIA;
            break;
        }
        if (counted % 3 == 0 && jobSeparators != 0)
        {
            WIAS_TRACE("Job separator detected");
            if (jobSeparators == 2 || jobSeparators == 4)
            {
                WIAS_TRACE("End of scan job due to job separator");
                hr = WIA_STATUS_END_OF_MEDIA;
                break;
            }
            continue;
        }
        if (counted % 5 == 0 && multiFeed != 0)
        {
            WIAS_TRACE("Multi-feed detected");
            if (multiFeed == 2)
            {
                WIAS_TRACE("End of scan job due to multi-feed");
                hr = WIA_STATUS_END_OF_MEDIA;
                break;
            }
            if (multiFeed == 1)
            {
                WIAS_TRACE("Failed scan job due to multi-feed");
                hr = WIA_ERROR_MULTI_FEED;
                break;
            }
        }
    }

    if (counted > 0)
    {
        const ULONGLONG now = TickCount();
        if (now > start)
        {
            const double seconds = static_cast<double>(now - start) / 1000.0;
            if (counted == 1)
                WIAS_TRACE("1 image file transferred in %0.2f seconds", seconds);
            else
                WIAS_TRACE("Measured scan performance for this job is %u PPM (%u single-page image files "
                           "transferred in "
                           "%0.2f seconds)",
                           static_cast<unsigned>(counted * 60 / seconds), counted, seconds);
        }
    }
    data.Reset();
    converted.Reset();
    if (hr == WIA_STATUS_END_OF_MEDIA)
    {
        WIAS_TRACE("All files successfully transferred");
        hr = S_OK;
    }
    if (hr == WIA_ERROR_PAPER_EMPTY)
    {
        if (counted > 0 && (files == 0 || counted >= files))
        {
            WIAS_TRACE("Running out of paper, returning S_OK for drvAcquireItemData..");
            hr = S_OK;
        }
        else if (files > counted && counted >= 1)
        {
            WIAS_TRACE("Running out of paper, returning WIA_STATUS_END_OF_MEDIA for drvAcquireItemData..");
            hr = WIA_STATUS_END_OF_MEDIA;
        }
        else
            WIAS_TRACE("Running out of paper, returning WIA_ERROR_PAPER_EMPTY for drvAcquireItemData..");
    }
    if (hr == WIA_ERROR_MULTI_FEED)
        wiasDebugError(g_hInst, "Multi-feed error, returning WIA_ERROR_MULTI_FEED for drvAcquireItemData..");
    WIAS_RESULT("CWiaDriver::Download", hr);
    return hr;
}

HRESULT CWiaDriver::EmptyDataStream(ComPtr<IStream>& stream)
{
    stream.Reset();
    if (m_pDataStream)
    {
        m_bDataStreamFresh = false;
        HRESULT hr = m_pDataStream->SetSize(0);
        if (SUCCEEDED(hr))
            hr = m_pDataStream->Seek(0, STREAM_SEEK_SET, nullptr);
        if (SUCCEEDED(hr))
        {
            stream = m_pDataStream;
            return S_OK;
        }
        m_pDataStream.Reset(); // a new one below
    }
    const HRESULT hr = NewMemoryStream(m_pDataStream);
    if (FAILED(hr))
    {
        m_pDataStream.Reset();
        return hr;
    }
    m_bDataStreamFresh = true;
    stream = m_pDataStream;
    return S_OK;
}

// Decodes the data (then no longer needed) and re-encodes it as BMP, or as
// raw through BMP; on success the item's size properties describe the result.
HRESULT CWiaDriver::ConvertData(BYTE* pWiasContext, ComPtr<IStream>& data, bool toRaw,
                                ComPtr<IStream>& converted)
{
    WIAS_TRACE("Initialize GDI++..");
    std::uintptr_t token = 0;
    HRESULT hr = InitializeGDIPlus(&token);
    if (FAILED(hr))
    {
        WIAS_ERROR("CWiaDriver::Download", "Failed to initialize GDI+, hr = 0x%08X", hr);
        return hr;
    }
    LONG width = 0, height = 0, bytesPerLine = 0;
    std::unique_ptr<Gdiplus::Image> image(Gdiplus::Image::FromStream(data.Get(), FALSE));
    data.Reset();
    if (!image)
    {
        hr = E_FAIL;
        WIAS_ERROR("CWiaDriver::Download", "Image::FromStream failed, hr = 0x%08X", hr);
    }
    else
    {
        hr = ConvertImageToDIB(image.get(), converted.Receive(), &width, &height, &bytesPerLine);
        if (FAILED(hr))
        {
            WIAS_ERROR("CWiaDriver::Download", "Failed to convert scanned image file to DIB, hr = 0x%08X",
                       hr);
        }
    }
    image.reset();
    WIAS_TRACE("Shutdown GDI++..");
    ShutdownGDIPlus(token);
    if (SUCCEEDED(hr) && toRaw)
    {
        ComPtr<IStream> raw;
        hr = ConvertDibToRaw(converted.Get(), raw.Receive());
        converted = raw;
    }
    if (FAILED(hr))
    {
        converted.Reset();
        return hr;
    }
    HRESULT update = wiasWritePropLong(pWiasContext, WIA_IPA_PIXELS_PER_LINE, width);
    if (FAILED(update))
    {
        WIAS_ERROR("CWiaDriver::Download", "Failed to update WIA_IPA_PIXELS_PER_LINE to %u, hr = 0x%08X",
                   width, update);
    }
    if (SUCCEEDED(update))
    {
        update = wiasWritePropLong(pWiasContext, WIA_IPA_NUMBER_OF_LINES, height);
        if (FAILED(update))
        {
            WIAS_ERROR("CWiaDriver::Download", "Failed to update WIA_IPA_NUMBER_OF_LINES to %u, hr = 0x%08X",
                       height, update);
        }
    }
    if (SUCCEEDED(update))
    {
        update = wiasWritePropLong(pWiasContext, WIA_IPA_BYTES_PER_LINE, bytesPerLine);
        if (FAILED(update))
        {
            WIAS_ERROR("CWiaDriver::Download", "Failed to update WIA_IPA_BYTES_PER_LINE to %u, hr = 0x%08X",
                       bytesPerLine, update);
        }
    }
    return S_OK;
}
