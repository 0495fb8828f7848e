#pragma once

// The scanner driver object: one per device, created by the class factory,
// serving the still-image interface (IStiUSD) and the mini-driver interface
// (IWiaMiniDrv), aggregatable through its non-delegating unknown. The device
// is the current server of the configuration file: a root item with a
// flatbed and a feeder.
//
// Threads: the service calls the driver on several threads. Reference
// counts, the client count, the last error and the feeder flag are atomic;
// the tree lock serialises building and destroying the item tree; the
// scan-available name has a lock of its own.

#include "wiadriver/cwiacapabilitymanager.h"
#include "wiadriver/growablearray.h"

#include "platform/wia/wiadriverinterfaces.h"
#include "platform/wia/wiaservice.h"

#include "kvndatasource/kvntypes.h"
#include "kvndatasource/scannerattribute.h"
#include "platform/com/comptr.h"
#include "platform/com/refcounted.h"

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include <wx/string.h>

class ScanAPIComponent;
class Server;

// The driver's class id.
extern const CLSID CLSID_KVNWiaDriver;

// Live driver objects and class factories, and factory locks, of the module.
extern std::atomic<long> g_cObjects;
extern std::atomic<long> g_cServerLocks;

class INonDelegatingUnknown
{
public:
    virtual HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) = 0;
    virtual ULONG NonDelegatingAddRef() = 0;
    virtual ULONG NonDelegatingRelease() = 0;

protected:
    ~INonDelegatingUnknown() = default;
};

// Item kinds of the property routines: the document-handling bits.
constexpr LONG kItemKindFeeder = FEEDER;
constexpr LONG kItemKindFlatbed = FLATBED;

// What the acquisition keeps between its steps.
struct AcquisitionRequest
{
    LONG lJobId = 0;
    wxString strMailboxName;
    wxString strMailboxPassword;
    KVNTypes::FileFormat eServerFileFormat = KVNTypes::TIFF;
    // The item's settings as the server's scan attribute values.
    wxString strSource;
    wxString strSides;
    wxString strPageSize;
    wxString strResolution;
    wxString strColorMode;
    LONG lScannedPageCount = 0;
    LONG lUIMode = 0;
};

class CWiaDriver final : public INonDelegatingUnknown, public IStiUSD, public IWiaMiniDrv
{
public:
    explicit CWiaDriver(IUnknown* outer);

    // INonDelegatingUnknown
    HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override;
    ULONG NonDelegatingAddRef() override;
    ULONG NonDelegatingRelease() override;

    // IUnknown of both platform interfaces: to the outer unknown.
    HRESULT QueryInterface(REFIID riid, void** ppv) override;
    ULONG AddRef() override;
    ULONG Release() override;

    // IStiUSD
    HRESULT Initialize(IStiDeviceControl* control, DWORD stiVersion, HKEY parametersKey) override;
    HRESULT GetCapabilities(STI_USD_CAPS* caps) override;
    HRESULT GetStatus(STI_DEVICE_STATUS* status) override;
    HRESULT DeviceReset() override;
    HRESULT Diagnostic(STI_DIAG* buffer) override;
    HRESULT Escape(DWORD function, void* inData, DWORD inSize, void* outData, DWORD outSize,
                   DWORD* actualData) override;
    HRESULT GetLastError(DWORD* lastDeviceError) override;
    HRESULT LockDevice() override;
    HRESULT UnLockDevice() override;
    HRESULT RawReadData(void* buffer, DWORD* size, void* overlapped) override;
    HRESULT RawWriteData(void* buffer, DWORD size, void* overlapped) override;
    HRESULT RawReadCommand(void* buffer, DWORD* size, void* overlapped) override;
    HRESULT RawWriteCommand(void* buffer, DWORD size, void* overlapped) override;
    HRESULT SetNotificationHandle(HANDLE event) override;
    HRESULT GetNotificationData(STINOTIFY* notify) override;
    HRESULT GetLastErrorInfo(STI_ERROR_INFO* info) override;

    // IWiaMiniDrv
    HRESULT drvInitializeWia(BYTE* context, LONG flags, BSTR deviceId, BSTR rootFullItemName,
                             IUnknown* stiDevice, IUnknown* outer, IWiaDrvItem** root, IUnknown** inner,
                             LONG* deviceError) override;
    HRESULT drvAcquireItemData(BYTE* context, LONG flags, PMINIDRV_TRANSFER_CONTEXT transfer,
                               LONG* deviceError) override;
    HRESULT drvInitItemProperties(BYTE* context, LONG flags, LONG* deviceError) override;
    HRESULT drvValidateItemProperties(BYTE* context, LONG flags, ULONG count, const PROPSPEC* specs,
                                      LONG* deviceError) override;
    HRESULT drvWriteItemProperties(BYTE* context, LONG flags, PMINIDRV_TRANSFER_CONTEXT transfer,
                                   LONG* deviceError) override;
    HRESULT drvReadItemProperties(BYTE* context, LONG flags, ULONG count, const PROPSPEC* specs,
                                  LONG* deviceError) override;
    HRESULT drvLockWiaDevice(BYTE* context, LONG flags, LONG* deviceError) override;
    HRESULT drvUnLockWiaDevice(BYTE* context, LONG flags, LONG* deviceError) override;
    HRESULT drvAnalyzeItem(BYTE* context, LONG flags, LONG* deviceError) override;
    HRESULT drvGetDeviceErrorStr(LONG flags, LONG deviceError, LPOLESTR* errorText,
                                 LONG* deviceErrorOut) override;
    HRESULT drvDeviceCommand(BYTE* context, LONG flags, const GUID* command, IWiaDrvItem** newItem,
                             LONG* deviceError) override;
    HRESULT drvGetCapabilities(BYTE* context, LONG flags, LONG* count, WIA_DEV_CAP_DRV** capabilities,
                               LONG* deviceError) override;
    HRESULT drvDeleteItem(BYTE* context, LONG flags, LONG* deviceError) override;
    HRESULT drvFreeDrvItemContext(LONG flags, BYTE* specContext, LONG* deviceError) override;
    HRESULT drvGetWiaFormatInfo(BYTE* context, LONG flags, LONG* count, WIA_FORMAT_INFO** formats,
                                LONG* deviceError) override;
    HRESULT drvNotifyPnpEvent(const GUID* event, BSTR deviceId, ULONG reserved) override;
    HRESULT drvUnInitializeWia(BYTE* context) override;

    // Item tree (serialised by the tree lock; a failed build is undone).
    HRESULT BuildDriverItemTree();
    HRESULT DestroyDriverItemTree();

    // Item properties and the lists they use.
    HRESULT InitializeRootItemProperties(BYTE* context);
    HRESULT InitializeChildItemProperties(BYTE* context, LONG itemKind, std::shared_ptr<Server> server);
    HRESULT InitializeCommonChildProperties(BYTE* context, LONG itemKind,
                                            const std::shared_ptr<Server>& server);
    HRESULT InitializeFlatbedFeederProperties(BYTE* context, LONG itemKind,
                                              const std::shared_ptr<Server>& server);
    HRESULT InitializeFeederSpecificProperties(BYTE* context, const std::shared_ptr<Server>& server);
    HRESULT InitializeFormatInfoArray();
    int AddSupportedPageSizes(LONG maxWidth, LONG maxHeight, LONG minWidth, LONG minHeight,
                              GrowableArray<LONG>& pageSizes);
    HRESULT UpdateScanAvailableItemName(LPCWSTR name);
    HRESULT UpdateScanAvailableItemProperty(BYTE* context);

    // Format validation of an application's write (item kind as above).
    HRESULT ValidateFormatProperties(BYTE* context, WIA_PROPERTY_CONTEXT* propContext, LONG itemKind);

    // Acquisition: the per-file loop, the server's side and the copy into the
    // application's stream.
    HRESULT Download(BYTE* context, const GUID& itemCategory, BSTR itemName, BSTR fullItemName,
                     PMINIDRV_TRANSFER_CONTEXT transfer, BYTE* buffer, ULONG bufferSize,
                     IWiaMiniDrvTransferCallback* callback, WiaTransferParams* params,
                     BYTE* driverItemContext);
    // In scan mode the application is asked through callback, while the scan
    // runs, whether it still wants it (see RunRemoteScan).
    HRESULT InitiateScan(BYTE* context, IStream* stream, ULONGLONG* bytes,
                         IWiaMiniDrvTransferCallback* callback = nullptr,
                         WiaTransferParams* params = nullptr);
    HRESULT RetrieveScannedImage(IStream* stream, ULONGLONG* bytes, LONG pageIndex);
    std::array<ScannerAttribute, 6> GetScanAttributes();
    static KVNTypes::FileFormat GetServerFileFormat(const GUID& format);
    HRESULT TransferFile(IStream* source, IStream* destination, BYTE* buffer, ULONG bufferSize,
                         IWiaMiniDrvTransferCallback* callback, WiaTransferParams* params,
                         ULONGLONG expectedSize, bool* cancelled);

    // State read by tests and the acquisition.
    HRESULT LastError() const { return m_hrLastError.load(); }
    void SetLastError(HRESULT hr) { m_hrLastError.store(hr); }
    bool FeederStarted() const { return m_bFeederStarted.load(); }
    void SetFeederStarted(bool started) { m_bFeederStarted.store(started); }
    LONG ConnectedClients() const { return m_lClientsConnected.load(); }
    bool HasItemTree();
    GrowableArray<WIA_FORMAT_INFO>& FormatArray() { return m_WiaFormatInfoArray; }
    GrowableArray<LONG>& ValidPageSizes() { return m_ValidPageSizes; }
    // A copy of the scan-available item name (empty when none is held).
    std::wstring ScanAvailableItemName();
    bool Initialized() const { return m_bInitialized.load() != 0; }

private:
    // The non-delegating unknown as an IUnknown, for the aggregating object
    // (and as the outer unknown of an object that is not aggregated).
    class InnerUnknown final : public IUnknown
    {
    public:
        explicit InnerUnknown(CWiaDriver* owner) : m_owner(owner) {}
        HRESULT QueryInterface(REFIID riid, void** ppv) override
        {
            return m_owner->NonDelegatingQueryInterface(riid, ppv);
        }
        ULONG AddRef() override { return m_owner->NonDelegatingAddRef(); }
        ULONG Release() override { return m_owner->NonDelegatingRelease(); }

    private:
        CWiaDriver* m_owner;
    };

    ~CWiaDriver();
    HRESULT InitializeDeviceConnection(LPCWSTR devicePath, HKEY parametersKey);
    HRESULT BuildDriverItemTreeLocked();
    HRESULT DestroyDriverItemTreeLocked();
    HRESULT InitializeChildFromCurrentServer(BYTE* context);
    HRESULT ConvertData(BYTE* context, ComPtr<IStream>& data, bool toRaw, ComPtr<IStream>& converted);
    // The kept data stream, emptied and at its start (made on first use).
    HRESULT EmptyDataStream(ComPtr<IStream>& stream);
    HRESULT SendTransferStatus(IWiaMiniDrvTransferCallback* callback, WiaTransferParams* params,
                               bool& cancelled, const char* failedText, const char* unknownText);

    struct RemoteScan;
    // Runs the remote scan on a worker of its own and waits for its end.
    // Meanwhile the application hears a device status message every
    // kScanWatchInterval: a cancel (S_FALSE), or a failure (its connection
    // closed), cancels the scan at the server from another worker, and the
    // acquisition ends at once with that answer; S_OK with the scan's result
    // in *started otherwise. Called under m_acquisitionMutex.
    HRESULT RunRemoteScan(const std::shared_ptr<ScanAPIComponent>& component,
                          const std::array<ScannerAttribute, 6>& attributes, int* jobId, int* started,
                          IWiaMiniDrvTransferCallback* callback, WiaTransferParams* params);
    // Joins the workers of remote scans that have ended; with all, first
    // ends those still running (the driver object goes).
    void ReapRemoteScans(bool all);

    RefCount m_cRef;
    InnerUnknown m_innerUnknown{this};
    IUnknown* m_punkOuter;
    IUnknown* m_pIStiDevice = nullptr;
    IWiaDrvItem* m_pIDrvItemRoot = nullptr;
    std::atomic<LONG> m_lClientsConnected{0};
    BSTR m_bstrDeviceID = nullptr;
    BSTR m_bstrRootFullItemName = nullptr;
    std::atomic<HRESULT> m_hrLastError{S_OK};
    WCHAR m_wszDevicePortName[MAX_PATH];
    HKEY m_hParametersKey = nullptr;
    GrowableArray<WIA_FORMAT_INFO> m_WiaFormatInfoArray;
    CWIACapabilityManager m_CapabilityManager;
    std::atomic<HANDLE> m_hNotificationHandle{nullptr};
    std::atomic<HANDLE> m_hSavedNotificationHandle{nullptr};
    BSTR m_bstrScanAvailableItem = nullptr;
    std::atomic<DWORD> m_bInitialized{0};
    std::recursive_mutex m_csDrvItemTree;
    std::shared_ptr<Server> m_pAcquisitionServer;
    AcquisitionRequest m_AcquisitionRequest;
    GrowableArray<LONG> m_ValidPageSizes;
    std::atomic<bool> m_bFeederStarted{false};
    // One acquisition at a time: the acquisition state above is the object's.
    std::mutex m_acquisitionMutex;
    // The acquisitions' data stream, kept with its memory from one
    // acquisition (and page) to the next: a job of many megabytes then finds
    // its pages mapped instead of faulting in and zeroing fresh ones. Used
    // under m_acquisitionMutex only; true while it was never written.
    ComPtr<IStream> m_pDataStream;
    bool m_bDataStreamFresh = false;
    // The block the server's bytes arrive in, kept likewise: a fresh one
    // would be faulted in and cleared for every acquisition and page.
    std::vector<unsigned char> m_block;
    // Remote scans whose workers may still run: one the application left
    // ends at the server's pace, not the acquisition's. Under
    // m_acquisitionMutex.
    std::vector<std::shared_ptr<RemoteScan>> m_remoteScans;

    // Guards the client count's first-call members (device ID, root name,
    // STI device) and the scan-available name.
    std::mutex m_csFirstCall;
    std::mutex m_csScanAvailable;
    std::mutex m_csCapabilities;
};

// Free functions of the item tree and the acquisition.
HRESULT CreateWIAChildItem(LPCWSTR itemName, IWiaMiniDrv* driver, IWiaDrvItem* parent, LONG itemFlags,
                           const GUID& category, IWiaDrvItem** child);
HRESULT MakeFullItemName(IWiaDrvItem* parent, BSTR itemName, BSTR* fullItemName);
void QueueWIAEvent(BYTE* context, const GUID& event);
HRESULT wiasGetDriverItemPrivateContext(BYTE* context, BYTE** specContext);
HRESULT AllocateTransferBuffer(BYTE** buffer, LONG* size);
void FreeTransferBuffer(BYTE* buffer);
