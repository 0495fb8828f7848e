#pragma once

// The interfaces between the imaging service and a device driver: the
// still-image driver interface (device control, status, diagnostics,
// notifications), the mini-driver interface (items, properties, commands,
// capabilities, transfers), the service's driver items and the transfer
// callbacks.
//
// Item contexts: the service passes each item as an opaque BYTE* context;
// the service functions (wiaservice.h) take it back.

#include "platform/com/stream.h"
#include "platform/com/unknown.h"
#include "platform/wia/wiatypes.h"

extern const IID IID_IStiUSD;
extern const IID IID_IWiaMiniDrv;
extern const IID IID_IStiDeviceControl;
extern const IID IID_IWiaDrvItem;
extern const IID IID_IWiaMiniDrvCallBack;
extern const IID IID_IWiaMiniDrvTransferCallback;

// ---- Still-image driver -------------------------------------------------

constexpr DWORD STI_VERSION_REAL = 0x00000002;
constexpr DWORD STI_VERSION_FLAG_UNICODE = 0x01000000;
constexpr DWORD STI_GENCAP_NOTIFICATIONS = 0x00000001;
constexpr DWORD STI_GENCAP_POLLING_NEEDED = 0x00000002;
constexpr DWORD STI_GENCAP_GENERATE_ARRIVALEVENT = 0x00000004;
constexpr DWORD STI_GENCAP_AUTO_PORTSELECT = 0x00000008;
constexpr DWORD STI_GENCAP_WIA = 0x00000010;
constexpr DWORD STI_DEVSTATUS_ONLINE_STATE = 0x0001;
constexpr DWORD STI_DEVSTATUS_EVENTS_STATE = 0x0002;
constexpr DWORD STI_ONLINESTATE_OPERATIONAL = 0x00000001;
constexpr DWORD STI_DIAGCODE_HWPRESENCE = 0x00000001;
constexpr std::size_t MAX_NOTIFICATION_DATA = 64;

struct STI_USD_CAPS
{
    DWORD dwVersion;
    DWORD dwGenericCaps;
};

struct STI_DEVICE_STATUS
{
    DWORD dwSize;
    DWORD StatusMask;
    DWORD dwOnlineState;
    DWORD dwHardwareStatusCode;
    DWORD dwVendorStatusCode;
    DWORD dwEventHandlingState;
    DWORD dwPollingInterval;
};

// The extended text is UTF-16 (255 code units), so that the record keeps
// the sizes drivers check against: 524 bytes, and 540 for STI_DIAG.
struct STI_ERROR_INFO
{
    DWORD dwSize;
    DWORD dwGenericError;
    DWORD dwVendorError;
    std::uint16_t szExtendedErrorText[255];
};

struct STI_DIAG
{
    DWORD dwSize;
    DWORD dwBasicDiagCode;
    DWORD dwVendorDiagCode;
    DWORD dwStatusMask;
    STI_ERROR_INFO sErrorInfo;
};
static_assert(sizeof(STI_ERROR_INFO) == 524, "error record size");
static_assert(sizeof(STI_DIAG) == 540, "diagnostic record size");

struct STINOTIFY
{
    DWORD dwSize;
    GUID guidNotificationCode;
    BYTE abNotificationData[MAX_NOTIFICATION_DATA];
};

// What the service tells a driver about its device.
class IStiDeviceControl : public IUnknown
{
public:
    // Copies the device's port name, at most chars characters with the null.
    virtual HRESULT GetMyDevicePortName(LPWSTR buffer, DWORD chars) = 0;

protected:
    ~IStiDeviceControl() = default;
};

class IStiUSD : public IUnknown
{
public:
    virtual HRESULT Initialize(IStiDeviceControl* control, DWORD stiVersion, HKEY parametersKey) = 0;
    virtual HRESULT GetCapabilities(STI_USD_CAPS* caps) = 0;
    virtual HRESULT GetStatus(STI_DEVICE_STATUS* status) = 0;
    virtual HRESULT DeviceReset() = 0;
    virtual HRESULT Diagnostic(STI_DIAG* buffer) = 0;
    virtual HRESULT Escape(DWORD function, void* inData, DWORD inSize, void* outData, DWORD outSize,
                           DWORD* actualData) = 0;
    virtual HRESULT GetLastError(DWORD* lastDeviceError) = 0;
    virtual HRESULT LockDevice() = 0;
    virtual HRESULT UnLockDevice() = 0;
    virtual HRESULT RawReadData(void* buffer, DWORD* size, void* overlapped) = 0;
    virtual HRESULT RawWriteData(void* buffer, DWORD size, void* overlapped) = 0;
    virtual HRESULT RawReadCommand(void* buffer, DWORD* size, void* overlapped) = 0;
    virtual HRESULT RawWriteCommand(void* buffer, DWORD size, void* overlapped) = 0;
    virtual HRESULT SetNotificationHandle(HANDLE event) = 0;
    virtual HRESULT GetNotificationData(STINOTIFY* notify) = 0;
    virtual HRESULT GetLastErrorInfo(STI_ERROR_INFO* info) = 0;

protected:
    ~IStiUSD() = default;
};

// ---- Driver items --------------------------------------------------------

class IWiaDrvItem : public IUnknown
{
public:
    virtual HRESULT GetItemFlags(LONG* flags) = 0;
    // The driver's own bytes of this item (size given at creation).
    virtual HRESULT GetDeviceSpecContext(BYTE** context) = 0;
    virtual HRESULT GetFullItemName(BSTR* name) = 0;
    virtual HRESULT GetItemName(BSTR* name) = 0;
    // Adds this item as the last child of parent (the parent holds a reference).
    virtual HRESULT AddItemToFolder(IWiaDrvItem* parent) = 0;
    // Detaches this item and everything below it, marking them with reason
    // (item flags), and drops the references the tree held.
    virtual HRESULT UnlinkItemTree(LONG reason) = 0;
    virtual HRESULT RemoveItemFromFolder(LONG reason) = 0;
    // Each hands out a new reference; S_FALSE and null when there is none.
    virtual HRESULT FindChildItemByName(BSTR name, IWiaDrvItem** item) = 0;
    virtual HRESULT GetParentItem(IWiaDrvItem** parent) = 0;
    virtual HRESULT GetFirstChildItem(IWiaDrvItem** child) = 0;
    virtual HRESULT GetNextSiblingItem(IWiaDrvItem** sibling) = 0;

protected:
    ~IWiaDrvItem() = default;
};

// ---- Transfers ------------------------------------------------------------

class IWiaMiniDrvCallBack;

struct MINIDRV_TRANSFER_CONTEXT
{
    LONG lSize;
    LONG lWidth;
    LONG lHeight;
    LONG lDepth;
    LONG lXRes;
    LONG lYRes;
    LONG lCompression;
    GUID guidFormatID;
    LONG tymed;
    std::intptr_t hFile;
    LONG cbOffset;
    LONG lBufferSize;
    LONG lActiveBuffer;
    LONG lNumBuffers;
    BYTE* pBaseBuffer;
    BYTE* pTransferBuffer;
    BOOL bTransferDataCB;
    BOOL bClassDrvAllocBuf;
    std::intptr_t lClientAddress;
    IWiaMiniDrvCallBack* pIWiaMiniDrvCallBack;
    LONG lImageSize;
    LONG lHeaderSize;
    LONG lItemSize;
    LONG cbWidthInBytes;
    LONG lPage;
    LONG lCurIfdOffset;
    LONG lPrevIfdOffset;
};
using PMINIDRV_TRANSFER_CONTEXT = MINIDRV_TRANSFER_CONTEXT*;

// drvAcquireItemData flags: the stream-based download.
constexpr LONG WIA_MINIDRV_TRANSFER_DOWNLOAD = 0x2;

// Status reports of a transfer (reason codes of MiniDrvCallback).
constexpr LONG IT_MSG_DATA_HEADER = 0x0001;
constexpr LONG IT_MSG_DATA = 0x0002;
constexpr LONG IT_MSG_STATUS = 0x0003;
constexpr LONG IT_MSG_TERMINATION = 0x0004;
constexpr LONG IT_MSG_NEW_PAGE = 0x0005;
constexpr LONG IT_MSG_FILE_PREVIEW_DATA = 0x0006;
constexpr LONG IT_MSG_FILE_PREVIEW_DATA_HEADER = 0x0007;
constexpr LONG IT_STATUS_TRANSFER_FROM_DEVICE = 0x0001;
constexpr LONG IT_STATUS_PROCESSING_DATA = 0x0002;
constexpr LONG IT_STATUS_TRANSFER_TO_CLIENT = 0x0004;
constexpr LONG IT_STATUS_MASK = 0x0007;

class IWiaMiniDrvCallBack : public IUnknown
{
public:
    virtual HRESULT MiniDrvCallback(LONG reason, LONG status, LONG percentComplete, LONG offset, LONG length,
                                    PMINIDRV_TRANSFER_CONTEXT context, LONG reserved) = 0;

protected:
    ~IWiaMiniDrvCallBack() = default;
};

// Messages of the stream-based transfer (SendMessage).
constexpr LONG WIA_TRANSFER_MSG_STATUS = 0x00001;
constexpr LONG WIA_TRANSFER_MSG_END_OF_STREAM = 0x00002;
constexpr LONG WIA_TRANSFER_MSG_END_OF_TRANSFER = 0x00003;
constexpr LONG WIA_TRANSFER_MSG_DEVICE_STATUS = 0x00005;
constexpr LONG WIA_TRANSFER_MSG_NEW_PAGE = 0x00006;

struct WiaTransferParams
{
    LONG lMessage;
    LONG lPercentComplete;
    ULONGLONG ulTransferredBytes;
    HRESULT hrErrorStatus;
};

// The stream-based transfer: the driver asks for a stream per file it
// delivers and reports progress; S_FALSE from SendMessage or
// WIA_STATUS_SKIP_ITEM / S_FALSE from GetNextStream are the application's
// cancel and skip answers.
class IWiaMiniDrvTransferCallback : public IUnknown
{
public:
    virtual HRESULT GetNextStream(LONG flags, BSTR itemName, BSTR fullItemName, IStream** stream) = 0;
    virtual HRESULT SendMessage(LONG flags, WiaTransferParams* params) = 0;

protected:
    ~IWiaMiniDrvTransferCallback() = default;
};

// ---- Mini-driver -----------------------------------------------------------

class IWiaMiniDrv : public IUnknown
{
public:
    virtual HRESULT drvInitializeWia(BYTE* context, LONG flags, BSTR deviceId, BSTR rootFullItemName,
                                     IUnknown* stiDevice, IUnknown* outer, IWiaDrvItem** root,
                                     IUnknown** inner, LONG* deviceError) = 0;
    virtual HRESULT drvAcquireItemData(BYTE* context, LONG flags, PMINIDRV_TRANSFER_CONTEXT transfer,
                                       LONG* deviceError) = 0;
    virtual HRESULT drvInitItemProperties(BYTE* context, LONG flags, LONG* deviceError) = 0;
    virtual HRESULT drvValidateItemProperties(BYTE* context, LONG flags, ULONG count, const PROPSPEC* specs,
                                              LONG* deviceError) = 0;
    virtual HRESULT drvWriteItemProperties(BYTE* context, LONG flags, PMINIDRV_TRANSFER_CONTEXT transfer,
                                           LONG* deviceError) = 0;
    virtual HRESULT drvReadItemProperties(BYTE* context, LONG flags, ULONG count, const PROPSPEC* specs,
                                          LONG* deviceError) = 0;
    virtual HRESULT drvLockWiaDevice(BYTE* context, LONG flags, LONG* deviceError) = 0;
    virtual HRESULT drvUnLockWiaDevice(BYTE* context, LONG flags, LONG* deviceError) = 0;
    virtual HRESULT drvAnalyzeItem(BYTE* context, LONG flags, LONG* deviceError) = 0;
    virtual HRESULT drvGetDeviceErrorStr(LONG flags, LONG deviceError, LPOLESTR* errorText,
                                         LONG* deviceErrorOut) = 0;
    virtual HRESULT drvDeviceCommand(BYTE* context, LONG flags, const GUID* command, IWiaDrvItem** newItem,
                                     LONG* deviceError) = 0;
    virtual HRESULT drvGetCapabilities(BYTE* context, LONG flags, LONG* count, WIA_DEV_CAP_DRV** capabilities,
                                       LONG* deviceError) = 0;
    virtual HRESULT drvDeleteItem(BYTE* context, LONG flags, LONG* deviceError) = 0;
    virtual HRESULT drvFreeDrvItemContext(LONG flags, BYTE* specContext, LONG* deviceError) = 0;
    virtual HRESULT drvGetWiaFormatInfo(BYTE* context, LONG flags, LONG* count, WIA_FORMAT_INFO** formats,
                                        LONG* deviceError) = 0;
    virtual HRESULT drvNotifyPnpEvent(const GUID* event, BSTR deviceId, ULONG reserved) = 0;
    virtual HRESULT drvUnInitializeWia(BYTE* context) = 0;

protected:
    ~IWiaMiniDrv() = default;
};
