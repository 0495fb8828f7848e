/*
 * Implements the COM object that the imaging service loads as its scanner driver, through IStiUSD
 * for device setup and status and IWiaMiniDrv for client sessions and item properties. Initialize
 * prepares formats, page sizes and the capability manager; drvInitializeWia then builds one item
 * tree shared by the connected clients, and drvUnInitializeWia takes it down when the last one
 * leaves. Property calls look at the item's type and pass the work on to helpers. Most failures
 * are also stored in m_hrLastError, which GetLastError and GetLastErrorInfo translate for the
 * caller. Separate mutexes guard the first-call data, the tree and the name of the available scan.
 */
#include "wiadriver/cwiadriver.h"

#include "wiadriver/datasourcebinding.h"
#include "wiadriver/wiadriverlog.h"

#include "platform/com/stringcopy.h"

#include <cstring>
#include <unistd.h>
#include <sys/syscall.h>

namespace
{

unsigned ProcessId()
{
    return static_cast<unsigned>(::getpid());
}

unsigned ThreadId()
{
    return static_cast<unsigned>(::syscall(SYS_gettid));
}

// The device error reported for a result: 0 for success, the system error
// for a result of the system facility, otherwise the result itself.
DWORD DeviceErrorOf(HRESULT hr)
{
    // Example: E_INVALIDARG is 0x80070057, whose facility is FACILITY_WIN32, so 0x57 = 87 is
    // reported. E_FAIL, 0x80004005, has another facility and is passed on whole.
    if (SUCCEEDED(hr))
        return 0;
    if (HRESULT_FACILITY(hr) == FACILITY_WIN32)
        return HRESULT_CODE(hr);
    return static_cast<DWORD>(hr);
}

void LogUnsupportedInterface(REFIID riid)
{
    wiasDebugError(
        g_hInst,
        "Unsupported interface (0x%08X, 0x%04X, 0x%04X, 0x%02X, 0x%02X, 0x%02X, 0x%02X, 0x%02X, 0x%02X, "
        "0x%02X, 0x%02X), hr = 0x%08X",
        riid.Data1, riid.Data2, riid.Data3, riid.Data4[0], riid.Data4[1], riid.Data4[2], riid.Data4[3],
        riid.Data4[4], riid.Data4[5], riid.Data4[6], riid.Data4[7], HRX(E_NOINTERFACE));
}

} // namespace

const CLSID CLSID_KVNWiaDriver = {
    0x7C2D94A1, 0x3E6F, 0x4B50, {0x8A, 0x1D, 0x5F, 0x09, 0xC6, 0xE2, 0xB7, 0xD4}};

// Without an outer object the driver acts as its own outer through m_innerUnknown, so
// QueryInterface, AddRef and Release can forward to m_punkOuter in both cases. The outer pointer
// is stored without AddRef, as COM aggregation demands; a counted one would form a cycle that
// keeps both objects alive.
CWiaDriver::CWiaDriver(IUnknown* outer)
    : m_punkOuter(outer ? outer : static_cast<IUnknown*>(&m_innerUnknown)), m_WiaFormatInfoArray(10),
      m_ValidPageSizes(10)
{
    std::memset(m_wszDevicePortName, 0, sizeof(m_wszDevicePortName));
    ++g_cObjects;
    WIAS_TRACE("Driver object (%p, process: %u) created", static_cast<void*>(this), ProcessId());
}

CWiaDriver::~CWiaDriver()
{
    WIAS_TRACE("Destroying driver object (%p, process: %u, thread: %u)..", static_cast<void*>(this),
               ProcessId(), ThreadId());
    SysFreeString(m_bstrDeviceID);
    m_bstrDeviceID = nullptr;
    SysFreeString(m_bstrRootFullItemName);
    m_bstrRootFullItemName = nullptr;
    m_WiaFormatInfoArray.RemoveAll();
    m_CapabilityManager.Destroy();
    DestroyDriverItemTree();
    {
        // Once more through the lock, so that no destroy is still running.
        std::lock_guard<std::recursive_mutex> lock(m_csDrvItemTree);
    }
    {
        // ScanAvailableItemName copies the string under this same lock, so it sees either the
        // whole string or null.
        std::lock_guard<std::mutex> lock(m_csScanAvailable);
        SysFreeString(m_bstrScanAvailableItem);
        m_bstrScanAvailableItem = nullptr;
    }
    m_bInitialized = 0;
    WIAS_TRACE("Driver object (%p, process: %u, thread: %u) destroyed", static_cast<void*>(this), ProcessId(),
               ThreadId());
    m_ValidPageSizes.Destroy();
    ReapRemoteScans(true);
    m_pAcquisitionServer.reset();
    m_WiaFormatInfoArray.Destroy();
    // Matches the increment in the constructor and comes last, so the object counts as alive until
    // the work above is finished.
    --g_cObjects;
}

// ---- Reference counting and aggregation ------------------------------------

HRESULT CWiaDriver::NonDelegatingQueryInterface(REFIID riid, void** ppv)
{
    if (!ppv)
        return E_INVALIDARG;
    *ppv = nullptr;
    // IUnknown is the one interface answered with the inner object and counted on the driver's own
    // counter. An aggregating object needs this to control the driver's lifetime.
    if (riid == IID_IUnknown)
    {
        *ppv = static_cast<IUnknown*>(&m_innerUnknown);
        NonDelegatingAddRef();
        return S_OK;
    }
    if (riid == IID_IStiUSD)
    {
        *ppv = static_cast<IStiUSD*>(this);
        // This AddRef goes through m_punkOuter, so for an aggregated driver the reference lands on
        // the outer object, which is also where the later Release on this interface pointer goes.
        static_cast<IStiUSD*>(this)->AddRef();
        return S_OK;
    }
    if (riid == IID_IWiaMiniDrv)
    {
        *ppv = static_cast<IWiaMiniDrv*>(this);
        static_cast<IWiaMiniDrv*>(this)->AddRef();
        return S_OK;
    }
    LogUnsupportedInterface(riid);
    return E_NOINTERFACE;
}

ULONG CWiaDriver::NonDelegatingAddRef()
{
    return m_cRef.Add();
}

ULONG CWiaDriver::NonDelegatingRelease()
{
    // The deletion is handed to the counter as a lambda. Once it has run the members are gone, so
    // nothing that uses the object may be added after this call.
    return m_cRef.Release(
        [this]
        {
            WIAS_TRACE(
                "INonDelegating::NonDelegatingRelease, deleting main driver object (%p, process: %u)..",
                static_cast<void*>(this), ProcessId());
            delete this;
        });
}

HRESULT CWiaDriver::QueryInterface(REFIID riid, void** ppv)
{
    // The answer comes from m_punkOuter, so a client of an aggregated driver can also reach the
    // interfaces of the outer object. NonDelegatingQueryInterface is the counterpart that answers
    // for the driver alone.
    if (!m_punkOuter)
    {
        WIAS_ERROR("CWiaDriver::QueryInterface", "NULL outer IUnknown*, hr = 0x%08X", HRX(E_NOINTERFACE));
        if (ppv)
            *ppv = nullptr;
        return E_NOINTERFACE;
    }
    return m_punkOuter->QueryInterface(riid, ppv);
}

ULONG CWiaDriver::AddRef()
{
    // Goes to the same object as Release, so the two stay balanced; the driver's own counter is
    // touched here only if the outer object leads back to it.
    if (!m_punkOuter)
    {
        WIAS_ERROR("CWiaDriver::AddRef", "NULL outer IUnknown*, returning 0");
        return 0;
    }
    return m_punkOuter->AddRef();
}

ULONG CWiaDriver::Release()
{
    if (!m_punkOuter)
    {
        WIAS_ERROR("CWiaDriver::Release", "NULL outer IUnknown*, returning 0");
        return 0;
    }
    return m_punkOuter->Release();
}

// ---- IStiUSD ------------------------------------------------------------------

HRESULT CWiaDriver::Initialize(IStiDeviceControl* control, DWORD /*stiVersion*/, HKEY parametersKey)
{
    // Each step runs only if the one before succeeded: arguments, port name, then device setup.
    // The outcome is written to m_hrLastError and m_bInitialized either way, so a successful call
    // also wipes out an older error, and a failed second call marks the object as not initialized.
    WIAS_ENTRY("CWiaDriver::Initialize");
    HRESULT hr = S_OK;
    if (!control || !parametersKey)
    {
        hr = E_INVALIDARG;
        WIAS_ERROR("CWiaDriver::Initialize", "Invalid parameter, hr = 0x%08X", HRX(hr));
    }
    if (SUCCEEDED(hr))
    {
        // The buffer is cleared first and its last element forced to zero afterwards, so the name
        // is terminated whatever the control object wrote, also when it failed or filled the whole
        // buffer.
        std::memset(m_wszDevicePortName, 0, sizeof(m_wszDevicePortName));
        hr = control->GetMyDevicePortName(m_wszDevicePortName, MAX_PATH);
        m_wszDevicePortName[MAX_PATH - 1] = L'\0';
        if (FAILED(hr))
            WIAS_ERROR("CWiaDriver::Initialize", "IStiDeviceControl::GetMyDevicePortName failed, hr = 0x%08X",
                       HRX(hr));
    }
    if (SUCCEEDED(hr))
    {
        // The handle is stored as it came and not duplicated here.
        m_hParametersKey = parametersKey;
        hr = InitializeDeviceConnection(m_wszDevicePortName, m_hParametersKey);
        if (FAILED(hr))
            WIAS_ERROR("CWiaDriver::Initialize",
                       "InitializeDeviceConnection for DevicePath %ws failed, hr = 0x%08X",
                       m_wszDevicePortName, HRX(hr));
    }
    if (SUCCEEDED(hr))
    {
        m_hrLastError = S_OK;
        m_bInitialized = 1;
    }
    else
    {
        m_hrLastError = hr;
        m_bInitialized = 0;
    }
    WIAS_EXIT(hr, "IStiUSD::Initialize 0x%08X", HRX(hr));
    return hr;
}

HRESULT CWiaDriver::InitializeDeviceConnection(LPCWSTR devicePath, HKEY parametersKey)
{
    // Despite the name no server is contacted here; that happens later, in
    // InitializeChildFromCurrentServer. The path is only checked for null, and the work is filling
    // the tables that later calls read.
    WIAS_ENTRY("CWiaDriver::InitializeDeviceConnection");
    HRESULT hr = S_OK;
    if (!devicePath || !parametersKey)
    {
        hr = E_INVALIDARG;
        WIAS_ERROR("CWiaDriver::InitializeDeviceConnection", "Invalid parameter, hr = 0x%08X", HRX(hr));
    }
    if (SUCCEEDED(hr))
    {
        hr = InitializeFormatInfoArray();
        if (FAILED(hr))
            WIAS_ERROR("CWiaDriver::InitializeDeviceConnection",
                       "Failed to initialize WIA_FORMAT_INFO arrays, hr = 0x%08X", HRX(hr));
    }
    if (SUCCEEDED(hr))
    {
        // Once per object: a second Initialize keeps the list it has.
        if (m_ValidPageSizes.Size() == 0)
        {
            // The custom and automatic entries go in before the real sizes, so they hold the first
            // two places of the list.
            m_ValidPageSizes.Append(WIA_PAGE_CUSTOM);
            m_ValidPageSizes.Append(WIA_PAGE_AUTO);
            AddSupportedPageSizes(8500, 11000, 1000, 1000, m_ValidPageSizes);
        }
        // Gives the capability manager the module its strings are loaded from; this has to precede
        // any AddCapability call.
        hr = m_CapabilityManager.Initialize(g_hInst);
        if (FAILED(hr))
            WIAS_ERROR("CWiaDriver::InitializeDeviceConnection",
                       "Failed to initialize the WIA driver capability manager object, hr = 0x%08X", HRX(hr));
    }
    WIAS_RESULT("CWiaDriver::InitializeDeviceConnection", hr);
    return hr;
}

HRESULT CWiaDriver::GetCapabilities(STI_USD_CAPS* caps)
{
    WIAS_ENTRY("CWiaDriver::GetCapabilities");
    if (!caps)
    {
        WIAS_ERROR("CWiaDriver::GetCapabilities", "Invalid parameter, hr = 0x%08X", HRX(E_INVALIDARG));
        m_hrLastError = E_INVALIDARG;
        return E_INVALIDARG;
    }
    // Clearing the whole structure first means that fields not set below reach the caller as zero.
    std::memset(caps, 0, sizeof(*caps));
    caps->dwVersion = 0x00000003 | STI_VERSION_FLAG_UNICODE;
    caps->dwGenericCaps = STI_GENCAP_NOTIFICATIONS | STI_GENCAP_WIA;
    WIAS_TRACE("Device capabilities: 0x%08X", caps->dwGenericCaps);
    return S_OK;
}

HRESULT CWiaDriver::GetStatus(STI_DEVICE_STATUS* status)
{
    WIAS_ENTRY("CWiaDriver::GetStatus");
    if (!status)
    {
        WIAS_ERROR("CWiaDriver::GetStatus", "Invalid parameter, hr = 0x%08X", HRX(E_INVALIDARG));
        m_hrLastError = E_INVALIDARG;
        return E_INVALIDARG;
    }
    // StatusMask is the caller's input and selects what is reported; the other fields are outputs
    // and are zeroed even if not asked for. The online state is a fixed answer: the server is not
    // asked whether it can be reached.
    status->dwOnlineState = 0;
    status->dwHardwareStatusCode = 0;
    status->dwEventHandlingState = 0;
    if (status->StatusMask & STI_DEVSTATUS_ONLINE_STATE)
        status->dwOnlineState = STI_ONLINESTATE_OPERATIONAL;
    return S_OK;
}

HRESULT CWiaDriver::DeviceReset()
{
    // Reports success without doing anything; the state of the object, including m_hrLastError,
    // stays as it is.
    WIAS_ENTRY("CWiaDriver::DeviceReset");
    return S_OK;
}

HRESULT CWiaDriver::Diagnostic(STI_DIAG* buffer)
{
    WIAS_TRACE("IStiUSD::Diagnostic..");
    constexpr DWORD kNeeded = sizeof(STI_DIAG);
    constexpr DWORD kErrorNeeded = sizeof(STI_ERROR_INFO);
    // The caller has to fill in both size fields, that of the buffer and that of the error block
    // inside it. The checks run left to right, so the sizes are not read through a null pointer,
    // and nothing is written unless both structures are large enough.
    if (!buffer || buffer->dwSize < kNeeded || buffer->sErrorInfo.dwSize < kErrorNeeded)
    {
        const HRESULT hr = E_INVALIDARG;
        WIAS_ERROR(
            "CWiaDriver::Diagnostic",
            "Invalid parameter (buffer: %p, size: %u bytes (needed: %u), error: %u bytes (needed: %u)), hr = "
            "0x%08X",
            static_cast<void*>(buffer), buffer ? buffer->dwSize : 0u, kNeeded,
            buffer ? buffer->sErrorInfo.dwSize : 0u, kErrorNeeded, HRX(hr));
        m_hrLastError = hr;
        return hr;
    }
    buffer->dwVendorDiagCode = 0;
    buffer->dwStatusMask = 0;
    buffer->sErrorInfo.dwGenericError = 0;
    buffer->sErrorInfo.dwVendorError = 0;
    std::memset(buffer->sErrorInfo.szExtendedErrorText, 0, sizeof(buffer->sErrorInfo.szExtendedErrorText));
    // No hardware test takes place: both branches just log, and an unknown code still ends in S_OK
    // with the error fields cleared.
    if (buffer->dwBasicDiagCode == STI_DIAGCODE_HWPRESENCE)
        WIAS_TRACE("STI_DIAGCODE_HWPRESENCE..");
    else
        WIAS_ERROR("CWiaDriver::Diagnostic", "Unknown basic diag code requested (and ignored): %u",
                   buffer->dwBasicDiagCode);
    return S_OK;
}

namespace
{

// Shared ending of the unsupported methods. Besides returning E_NOTIMPL it stores it, so a
// following GetLastError reports 0x80004001 instead of an older error.
HRESULT NotImplemented(std::atomic<HRESULT>& lastError, const char* name)
{
    WIAS_ERROR(name, "This method is not implemented or supported for this driver");
    lastError = E_NOTIMPL;
    return E_NOTIMPL;
}

} // namespace

HRESULT CWiaDriver::Escape(DWORD, void*, DWORD, void*, DWORD, DWORD* actualData)
{
    // The count is cleared although the call fails, so a caller that looks at it finds no bytes
    // returned.
    if (actualData)
        *actualData = 0;
    return NotImplemented(m_hrLastError, "CWiaDriver::Escape");
}

HRESULT CWiaDriver::GetLastError(DWORD* lastDeviceError)
{
    WIAS_ENTRY("CWiaDriver::GetLastError");
    HRESULT hr = S_OK;
    if (!lastDeviceError)
    {
        // The bad call itself becomes the last error, replacing the one the caller wanted to ask
        // for.
        hr = E_INVALIDARG;
        WIAS_ERROR("CWiaDriver::GetLastError", "Invalid parameter, hr = 0x%08X", HRX(hr));
        m_hrLastError = hr;
    }
    else
    {
        *lastDeviceError = DeviceErrorOf(m_hrLastError.load());
    }
    // Loaded a second time, for the log only; another thread may have changed the value since the
    // answer was given. Unlike GetLastErrorInfo, this method leaves the stored error in place, so
    // asking twice can give the same answer.
    const HRESULT last = m_hrLastError.load();
    WIAS_EXIT(hr, "IStiUSD::GetLastError 0x%08X (%u, 0x%08X)", HRX(hr), HRX(last), HRX(last));
    return hr;
}

HRESULT CWiaDriver::LockDevice()
{
    // Success here does not mean exclusive use: no lock is taken, and UnLockDevice has nothing to
    // undo.
    return S_OK;
}

HRESULT CWiaDriver::UnLockDevice()
{
    return S_OK;
}

HRESULT CWiaDriver::RawReadData(void*, DWORD*, void*)
{
    // The raw transfer methods ignore their arguments, so the caller's buffers and counts stay
    // unchanged.
    return NotImplemented(m_hrLastError, "CWiaDriver::RawReadData");
}

HRESULT CWiaDriver::RawWriteData(void*, DWORD, void*)
{
    return NotImplemented(m_hrLastError, "CWiaDriver::RawWriteData");
}

HRESULT CWiaDriver::RawReadCommand(void*, DWORD*, void*)
{
    return NotImplemented(m_hrLastError, "CWiaDriver::RawReadCommand");
}

HRESULT CWiaDriver::RawWriteCommand(void*, DWORD, void*)
{
    return NotImplemented(m_hrLastError, "CWiaDriver::RawWriteCommand");
}

HRESULT CWiaDriver::SetNotificationHandle(HANDLE event)
{
    WIAS_ENTRY("CWiaDriver::SetNotificationHandle");
    if (event && event != INVALID_HANDLE_VALUE)
    {
        // Stored twice on purpose of the two branches: a null or invalid handle clears
        // m_hNotificationHandle below, while m_hSavedNotificationHandle keeps the last valid
        // event.
        m_hNotificationHandle = event;
        m_hSavedNotificationHandle = event;
    }
    else
    {
        m_hNotificationHandle = nullptr;
    }
    return S_OK;
}

HRESULT CWiaDriver::GetNotificationData(STINOTIFY*)
{
    // No events of its own to report; not a failure worth keeping.
    return HRESULT_FROM_WIN32(ERROR_NO_MORE_ITEMS);
}

HRESULT CWiaDriver::GetLastErrorInfo(STI_ERROR_INFO* info)
{
    WIAS_ENTRY("CWiaDriver::GetLastErrorInfo");
    HRESULT hr = S_OK;
    // Read once, before anything can change it, so the value reported, the value cleared and the
    // value logged are the same.
    const HRESULT last = m_hrLastError.load();
    if (!info)
    {
        hr = E_INVALIDARG;
        WIAS_ERROR("CWiaDriver::GetLastErrorInfo", "Invalid parameter, hr = 0x%08X", HRX(hr));
        m_hrLastError = hr;
    }
    else
    {
        std::memset(info, 0, sizeof(*info));
        info->dwGenericError = DeviceErrorOf(last);
        // Reported once: the next call starts from success.
        HRESULT expected = last;
        // Clears the error only if it is still the one just reported. If another thread has stored
        // E_FAIL since E_INVALIDARG was loaded, the exchange does not take place and E_FAIL waits
        // for the next call.
        m_hrLastError.compare_exchange_strong(expected, S_OK);
    }
    WIAS_EXIT(hr, "IStiUSD::GetLastErrorInfo 0x%08X (%u, 0x%08X)", HRX(hr), HRX(last), HRX(last));
    return hr;
}

// ---- Clients ----------------------------------------------------------------------

HRESULT CWiaDriver::drvInitializeWia(BYTE* context, LONG, BSTR deviceId, BSTR rootFullItemName,
                                     IUnknown* stiDevice, IUnknown*, IWiaDrvItem** root, IUnknown** inner,
                                     LONG* deviceError)
{
    // Works in two stages with separate locks: the identity of the device is remembered under
    // m_csFirstCall, which is released at the end of its block, and the tree is then built or
    // reused under m_csDrvItemTree. The two locks are not held together here, so this method sets
    // no order between them.
    WIAS_ENTRY("CWiaDriver::drvInitializeWia");
    HRESULT hr = S_OK;
    if (!context || !deviceError)
    {
        hr = E_INVALIDARG;
        WIAS_ERROR("CWiaDriver::drvInitializeWia", "Invalid parameter, hr = 0x%08X", HRX(hr));
    }
    if (SUCCEEDED(hr))
    {
        *deviceError = 0;
        if (root)
            *root = nullptr;
        if (inner)
            *inner = nullptr;

        // The first non-null value of each kind wins. A second client passing another device id
        // does not replace the stored one, and a value that was null in the first call can still
        // be filled in by a later one.
        std::lock_guard<std::mutex> lock(m_csFirstCall);
        if (!m_bstrDeviceID && deviceId)
        {
            // A copy of its own, since the caller keeps its string; the destructor frees it.
            m_bstrDeviceID = SysAllocString(deviceId);
            if (!m_bstrDeviceID)
            {
                hr = E_OUTOFMEMORY;
                WIAS_ERROR("CWiaDriver::drvInitializeWia",
                           "Failed to allocate BSTR DeviceID string, hr = 0x%08X", HRX(hr));
            }
        }
        if (SUCCEEDED(hr) && !m_pIStiDevice)
            m_pIStiDevice = stiDevice;
        if (SUCCEEDED(hr) && !m_bstrRootFullItemName && rootFullItemName)
        {
            m_bstrRootFullItemName = SysAllocString(rootFullItemName);
            if (!m_bstrRootFullItemName)
            {
                hr = E_OUTOFMEMORY;
                WIAS_ERROR("CWiaDriver::drvInitializeWia",
                           "Failed to allocate BSTR Root full item name string, hr = 0x%08X", HRX(hr));
            }
        }
    }
    if (SUCCEEDED(hr))
    {
        // Holding the tree lock: a destroy by the last client leaving cannot
        // run between the build and the count going up.
        std::lock_guard<std::recursive_mutex> lock(m_csDrvItemTree);
        // The first client pays for the build and later ones share the same root. After the last
        // client has left, the next one finds no root and builds the tree anew.
        if (!m_pIDrvItemRoot)
        {
            hr = BuildDriverItemTreeLocked();
            if (FAILED(hr))
                WIAS_ERROR("CWiaDriver::drvInitializeWia",
                           "Failed to create the Driver Item Tree, hr = 0x%08X", HRX(hr));
        }
        if (SUCCEEDED(hr))
        {
            if (root)
                *root = m_pIDrvItemRoot;
            // Counted only when everything succeeded, so a client whose call failed must not be
            // matched by a drvUnInitializeWia; that would take away the count of another client.
            const LONG clients = ++m_lClientsConnected;
            WIAS_TRACE("drvInitializeWia, %d client(s) are currently connected to this driver", clients);
        }
    }
    if (FAILED(hr))
        m_hrLastError = hr;
    WIAS_EXIT(hr, "IWiaMiniDrv::drvInitializeWia 0x%08X", HRX(hr));
    return hr;
}

HRESULT CWiaDriver::drvUnInitializeWia(BYTE* context)
{
    WIAS_ENTRY("CWiaDriver::drvUnInitializeWia");
    // Held over both the decrement and the destroy, so a new client either joins before the count
    // reaches zero, and the tree stays, or waits and builds a fresh one.
    std::lock_guard<std::recursive_mutex> lock(m_csDrvItemTree);
    LONG clients = --m_lClientsConnected;
    if (clients < 0)
    {
        WIAS_TRACE(
            "drvUnInitializeWia, the client connection counter decremented below zero. Assuming no clients "
            "are currently connected and automatically setting to 0");
        // An unmatched call with the counter at 0 gives -1. Putting it back to 0 makes the next
        // client count as 1 again; left at -1, that client would bring it to 0 while still
        // connected.
        m_lClientsConnected = 0;
        clients = 0;
    }
    WIAS_TRACE("drvUnInitializeWia, %d client(s) are currently connected to this driver", clients);
    if (clients == 0)
        DestroyDriverItemTreeLocked();
    // The missing context is logged only after the count was lowered. The call has to count even
    // then, otherwise the tree would outlive its last client.
    if (!context)
        WIAS_ERROR("CWiaDriver::drvUnInitializeWia",
                   "drvUnInitializeWia called with NULL item context parameter (!!!); still, request "
                   "completed, hr = "
                   "0x%08X",
                   HRX(S_OK));
    return S_OK;
}

// ---- Properties ----------------------------------------------------------------------

HRESULT CWiaDriver::drvInitItemProperties(BYTE* context, LONG, LONG* deviceError)
{
    WIAS_ENTRY("CWiaDriver::drvInitItemProperties");
    HRESULT hr = S_OK;
    if (!context || !deviceError)
    {
        hr = E_INVALIDARG;
        WIAS_ERROR("CWiaDriver::drvInitItemProperties", "Invalid parameter, hr = 0x%08X", HRX(hr));
    }
    LONG itemFlags = 0;
    if (SUCCEEDED(hr))
    {
        *deviceError = 0;
        // TRUE says that the property must exist, so a missing one is a failure here and not an
        // item with flags of 0.
        hr = wiasReadPropLong(context, WIA_IPA_ITEM_FLAGS, &itemFlags, nullptr, TRUE);
        if (FAILED(hr))
            WIAS_ERROR("CWiaDriver::drvInitItemProperties",
                       "Failed to read WIA_IPA_ITEM_FLAGS property, hr = 0x%08X", HRX(hr));
    }
    if (SUCCEEDED(hr))
    {
        // All three bits are needed for a scan source, hence the comparison with kChild instead of
        // a test for non-zero. An item with just the transfer and file bits is not initialized as
        // a child and is rejected further down.
        constexpr LONG kChild = WiaItemTypeProgrammableDataSource | WiaItemTypeTransfer | WiaItemTypeFile;
        if (itemFlags & WiaItemTypeRoot)
        {
            WIAS_TRACE("IWiaMiniDrv::drvInitItemProperties called for Root..");
            hr = InitializeRootItemProperties(context);
            if (FAILED(hr))
                WIAS_ERROR("CWiaDriver::drvInitItemProperties",
                           "Failed to initialize root item properties, hr = 0x%08X", HRX(hr));
        }
        else if ((itemFlags & kChild) == kChild)
        {
            hr = InitializeChildFromCurrentServer(context);
        }
        else if (itemFlags & WiaItemTypeGenerated)
        {
            // Checked after the scan source test, so an item that carries the generated bit along
            // with all three child bits is still initialized as a child.
            hr = E_INVALIDARG;
            WIAS_ERROR("CWiaDriver::drvInitItemProperties",
                       "WiaItemTypeGenerated items are not supported by this driver, hr = 0x%08X", HRX(hr));
        }
        else
        {
            hr = E_INVALIDARG;
            WIAS_ERROR("CWiaDriver::drvInitItemProperties",
                       "Unsupported item (item flags: 0x%X), hr = 0x%08X", static_cast<unsigned>(itemFlags),
                       HRX(hr));
        }
    }
    if (FAILED(hr))
        m_hrLastError = hr;
    WIAS_EXIT(hr, "IWiaMiniDrv::drvInitItemProperties 0x%08X", HRX(hr));
    return hr;
}

HRESULT CWiaDriver::InitializeChildFromCurrentServer(BYTE* context)
{
    IWiaDrvItem* driverItem = nullptr;
    HRESULT hr = wiasGetDrvItem(context, &driverItem);
    if (FAILED(hr) || !driverItem)
    {
        // A success code with a null item would pass for a success later, so it is turned into
        // E_POINTER.
        hr = FAILED(hr) ? hr : E_POINTER;
        WIAS_ERROR("CWiaDriver::drvInitItemProperties",
                   "Failed to retrieve the current driver item to initialize, hr = 0x%08X", HRX(hr));
        return hr;
    }
    BstrHolder itemName;
    hr = driverItem->GetItemName(itemName.Receive());
    if (FAILED(hr))
    {
        WIAS_ERROR("CWiaDriver::drvInitItemProperties", "Failed to get the item name, hr = 0x%08X", HRX(hr));
        return hr;
    }

    // A fresh, read-only reading of the configuration: the driver follows the
    // server the user interfaces chose last and never writes the file.
    std::shared_ptr<Server> server;
    hr = ConnectToCurrentServer(server);
    if (FAILED(hr))
    {
        WIAS_ERROR("CWiaDriver::drvInitItemProperties", "Unable to connect to the server, hr = 0x%08X",
                   HRX(hr));
        return hr;
    }
    // A missing name becomes an empty string, which matches neither branch and ends as
    // E_INVALIDARG. The comparison is exact and respects case, so the names given to the items
    // when the tree is built must be these two.
    const std::wstring name = itemName.Get() ? itemName.Get() : L"";
    if (name == L"Flatbed")
    {
        WIAS_TRACE("IWiaMiniDrv::drvInitItemProperties called for Flatbed..");
        hr = InitializeChildItemProperties(context, kItemKindFlatbed, server);
        if (FAILED(hr))
            WIAS_ERROR("CWiaDriver::drvInitItemProperties",
                       "Failed to initialize the flatbed item's property set, hr = 0x%08X", HRX(hr));
    }
    else if (name == L"Feeder")
    {
        WIAS_TRACE("IWiaMiniDrv::drvInitItemProperties called for Feeder..");
        hr = InitializeChildItemProperties(context, kItemKindFeeder, server);
        if (FAILED(hr))
            WIAS_ERROR("CWiaDriver::drvInitItemProperties",
                       "Failed to initialize the feeder item's property set, hr = 0x%08X", HRX(hr));
    }
    else
    {
        // Does not return early: the connection is already open at this point, and every outcome
        // after it has to reach ReleaseServer below.
        hr = E_INVALIDARG;
        WIAS_ERROR("CWiaDriver::drvInitItemProperties", "Unsupported item (item name: %ws), hr = 0x%08X",
                   name.c_str(), HRX(hr));
    }
    // The last holder: releasing disconnects.
    ReleaseServer(server);
    return hr;
}

HRESULT CWiaDriver::drvValidateItemProperties(BYTE* context, LONG, ULONG count, const PROPSPEC* specs,
                                              LONG* deviceError)
{
    WIAS_ENTRY("CWiaDriver::drvValidateItemProperties");
    HRESULT hr = S_OK;
    if (!context || !specs || !deviceError || count == 0)
    {
        hr = E_INVALIDARG;
        WIAS_ERROR("CWiaDriver::drvValidateItemProperties", "Invalid parameter, hr = 0x%08X", HRX(hr));
    }
    LONG itemType = 0;
    if (SUCCEEDED(hr))
    {
        *deviceError = 0;
        hr = wiasGetItemType(context, &itemType);
        if (FAILED(hr))
            WIAS_ERROR("CWiaDriver::drvValidateItemProperties", "Failed to get item type, hr = 0x%08X",
                       HRX(hr));
    }
    // For the root item nothing is checked beyond its type, and the call succeeds.
    if (SUCCEEDED(hr) && !(itemType & WiaItemTypeRoot))
    {
        GUID category = GUID_NULL;
        hr = wiasReadPropGuid(context, WIA_IPA_ITEM_CATEGORY, &category, nullptr, TRUE);
        if (FAILED(hr))
            WIAS_ERROR("CWiaDriver::drvValidateItemProperties",
                       "Error reading current WIA_IPA_ITEM_CATEGORY, hr = 0x%08X", HRX(hr));
        // Anything but the feeder category counts as flatbed. If the category could not be read,
        // GUID_NULL also gives flatbed, but hr then keeps the value from being used.
        const LONG itemKind = category == WIA_CATEGORY_FEEDER ? kItemKindFeeder : kItemKindFlatbed;
        PROPID* ids = nullptr;
        if (SUCCEEDED(hr))
        {
            // The property context takes bare property ids, so they are copied out of the specs
            // into an array of the same length. It is released at the end of this block on every
            // path.
            ids = static_cast<PROPID*>(CoTaskMemAlloc(sizeof(PROPID) * count));
            if (!ids)
            {
                hr = E_OUTOFMEMORY;
                WIAS_ERROR("CWiaDriver::drvValidateItemProperties", "Out of memory, hr = 0x%08X", HRX(hr));
            }
        }
        WIA_PROPERTY_CONTEXT propContext;
        std::memset(&propContext, 0, sizeof(propContext));
        // Records that creation succeeded, because hr may change afterwards: a context must be
        // freed when validation fails, but not when it was never created.
        bool haveContext = false;
        if (SUCCEEDED(hr))
        {
            for (ULONG i = 0; i < count; ++i)
                ids[i] = specs[i].propid;
            hr = wiasCreatePropContext(count, const_cast<PROPSPEC*>(specs), count, ids, &propContext);
            haveContext = SUCCEEDED(hr);
            if (FAILED(hr))
                WIAS_ERROR("CWiaDriver::drvValidateItemProperties",
                           "Failed to create WIA property context to validate %u properties, hr = 0x%08X",
                           count, HRX(hr));
        }
        if (SUCCEEDED(hr))
        {
            hr = ValidateFormatProperties(context, &propContext, itemKind);
            if (FAILED(hr))
                WIAS_ERROR("CWiaDriver::drvValidateItemProperties",
                           "Failed to validate format properties, hr = 0x%08X", HRX(hr));
        }
        if (haveContext)
        {
            // Kept in a variable of its own, so a failed cleanup is logged without hiding the
            // validation result in hr.
            const HRESULT freed = wiasFreePropContext(&propContext);
            if (FAILED(freed))
                WIAS_ERROR("CWiaDriver::drvValidateItemProperties", "wiasFreePropContext failed, hr = 0x%08X",
                           HRX(freed));
        }
        CoTaskMemFree(ids);
    }
    if (FAILED(hr))
        m_hrLastError = hr;
    WIAS_EXIT(hr, "IWiaMiniDrv::drvValidateItemProperties 0x%08X", HRX(hr));
    return hr;
}

HRESULT CWiaDriver::drvWriteItemProperties(BYTE* context, LONG, PMINIDRV_TRANSFER_CONTEXT transfer,
                                           LONG* deviceError)
{
    WIAS_ENTRY("CWiaDriver::drvWriteItemProperties");
    HRESULT hr = S_OK;
    if (!context || !transfer || !deviceError)
    {
        hr = E_INVALIDARG;
        WIAS_ERROR("CWiaDriver::drvWriteItemProperties", "Invalid parameter, hr = 0x%08X", HRX(hr));
    }
    // Nothing is written to the device here and the transfer context is only checked for null. The
    // method serves as a gate before an acquisition: child items pass, the root is refused.
    LONG itemType = 0;
    if (SUCCEEDED(hr))
    {
        *deviceError = 0;
        hr = wiasGetItemType(context, &itemType);
        if (FAILED(hr))
            WIAS_ERROR("CWiaDriver::drvWriteItemProperties", "Failed to get item type, hr = 0x%08X", HRX(hr));
    }
    if (SUCCEEDED(hr) && (itemType & WiaItemTypeRoot))
    {
        // Stored in m_hrLastError below like the other failures, so the caller can also fetch it
        // through GetLastError.
        hr = E_FAIL;
        WIAS_ERROR("CWiaDriver::drvWriteItemProperties",
                   "Acquisitions are not supported from the Root item, hr = 0x%08X", HRX(hr));
    }
    if (FAILED(hr))
        m_hrLastError = hr;
    WIAS_EXIT(hr, "IWiaMiniDrv::drvWriteItemProperties 0x%08X", HRX(hr));
    return hr;
}

HRESULT CWiaDriver::drvReadItemProperties(BYTE* context, LONG, ULONG, const PROPSPEC* specs,
                                          LONG* deviceError)
{
    HRESULT hr = S_OK;
    if (!context || !specs || !deviceError)
    {
        hr = E_INVALIDARG;
        WIAS_ERROR("CWiaDriver::drvReadItemProperties", "Invalid parameter, hr = 0x%08X", HRX(hr));
    }
    LONG itemFlags = 0;
    if (SUCCEEDED(hr))
    {
        *deviceError = 0;
        hr = wiasReadPropLong(context, WIA_IPA_ITEM_FLAGS, &itemFlags, nullptr, TRUE);
        if (FAILED(hr))
            WIAS_ERROR("CWiaDriver::drvReadItemProperties",
                       "Failed to read WIA_IPA_ITEM_FLAGS property, hr = 0x%08X", HRX(hr));
    }
    if (SUCCEEDED(hr) && (itemFlags & WiaItemTypeRoot))
    {
        // The root is the one item with a value that changes behind the client's back, the name of
        // the available scan, so it is refreshed before the read. For other items the call checks
        // the flags and leaves the properties as they are.
        hr = UpdateScanAvailableItemProperty(context);
        if (FAILED(hr))
        {
            // Fetched as a copy for the message alone; the name may have changed since the update
            // failed.
            const std::wstring name = ScanAvailableItemName();
            WIAS_ERROR("CWiaDriver::drvReadItemProperties",
                       "Failed to update the WIA_DPS_SCAN_AVAILABLE_ITEM property (%ws), hr = 0x%08X",
                       name.empty() ? L"<empty string>" : name.c_str(), HRX(hr));
        }
    }
    if (FAILED(hr))
        m_hrLastError = hr;
    return hr;
}

HRESULT CWiaDriver::drvLockWiaDevice(BYTE*, LONG, LONG* deviceError)
{
    // Locking always succeeds and excludes nobody; the error output is optional here, unlike in
    // the property methods.
    if (deviceError)
        *deviceError = 0;
    return S_OK;
}

HRESULT CWiaDriver::drvUnLockWiaDevice(BYTE*, LONG, LONG* deviceError)
{
    if (deviceError)
        *deviceError = 0;
    return S_OK;
}

bool CWiaDriver::HasItemTree()
{
    // The answer holds for the moment of the call: once the lock is released another thread may
    // build or destroy the tree. The mutex is recursive, so a thread already holding it can ask
    // without blocking itself.
    std::lock_guard<std::recursive_mutex> lock(m_csDrvItemTree);
    return m_pIDrvItemRoot != nullptr;
}

std::wstring CWiaDriver::ScanAvailableItemName()
{
    std::lock_guard<std::mutex> lock(m_csScanAvailable);
    // The copy is complete before the lock is released, so the caller can keep it while another
    // thread replaces or frees the original. Null and an empty string look the same to the caller.
    return m_bstrScanAvailableItem ? std::wstring(m_bstrScanAvailableItem) : std::wstring();
}
