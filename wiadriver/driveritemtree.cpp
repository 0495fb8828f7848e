// The item tree (root, flatbed, feeder), the device commands, the transfer
// formats, power and connection notifications, and the per-item calls the
// driver refuses.

#include "wiadriver/cwiadriver.h"

#include "wiadriver/wiadriverlog.h"

#include "platform/com/stringcopy.h"
#include "platform/com/taskmemory.h"

#include <cstring>

namespace
{

constexpr LONG kRootFlags = WiaItemTypeFolder | WiaItemTypeRoot | WiaItemTypeDevice;
constexpr LONG kChildFlags =
    WiaItemTypeImage | WiaItemTypeFile | WiaItemTypeTransfer | WiaItemTypeProgrammableDataSource;
// Eight bytes hold one interface pointer, 32 or 64 bits wide, which is how drvFreeDrvItemContext
// reads the block. CreateWIAChildItem passes the same size as a literal 8, so the two must change
// together: raising this constant alone would make ZeroContext write past a child's context.
constexpr LONG kItemContextSize = 8;
constexpr LONG kTransferBufferSize = 65536;

// A new item's context must start as zeros because drvFreeDrvItemContext takes non-zero content
// for an interface pointer and calls Release on it. Null is skipped, which CreateWIAChildItem
// relies on, as it does not check the pointer itself.
void ZeroContext(BYTE* context)
{
    if (context)
        std::memset(context, 0, kItemContextSize);
}

} // namespace

// Takes the tree lock and leaves the work to BuildDriverItemTreeLocked. Code that already holds
// the lock calls the Locked form directly, as drvDeviceCommand does to keep a destroy and the
// build after it in one locked stretch.
HRESULT CWiaDriver::BuildDriverItemTree()
{
    std::lock_guard<std::recursive_mutex> lock(m_csDrvItemTree);
    return BuildDriverItemTreeLocked();
}

HRESULT CWiaDriver::DestroyDriverItemTree()
{
    std::lock_guard<std::recursive_mutex> lock(m_csDrvItemTree);
    return DestroyDriverItemTreeLocked();
}

// The caller must hold m_csDrvItemTree. The steps form a chain gated by hr: format array, root
// name, root item, Flatbed, Feeder. The first failure skips the rest and falls through to the
// cleanup at the end, so a new step belongs in the same kind of SUCCEEDED block; an early return
// would leak rootName or leave half a tree.
HRESULT CWiaDriver::BuildDriverItemTreeLocked()
{
    WIAS_ENTRY("CWiaDriver::BuildDriverItemTree");
    // A root left in place means a whole tree, since a failed build removes its root again.
    // Repeated calls therefore build nothing and return S_OK.
    if (m_pIDrvItemRoot)
        return S_OK;
    WIAS_TRACE("Building Driver Item Tree....");
    HRESULT hr = S_OK;
    if (!m_bInitialized)
    {
        hr = E_UNEXPECTED;
        WIAS_ERROR("CWiaDriver::BuildDriverItemTree",
                   "Driver not fully initialized, cannot create Driver Item Tree, hr = 0x%08X", HRX(hr));
    }
    if (SUCCEEDED(hr))
    {
        // drvGetWiaFormatInfo hands out this array and fails while it is empty, so it is filled
        // before there is an item whose formats could be asked for.
        hr = InitializeFormatInfoArray();
        if (FAILED(hr))
            WIAS_ERROR("CWiaDriver::BuildDriverItemTree",
                       "Failed to initialize WIA_FORMAT_INFO array, hr = 0x%08X", HRX(hr));
    }
    BSTR rootName = nullptr;
    if (SUCCEEDED(hr))
    {
        rootName = SysAllocString(L"Root");
        if (!rootName)
        {
            hr = E_OUTOFMEMORY;
            WIAS_ERROR("CWiaDriver::BuildDriverItemTree",
                       "Failed to allocate memory for the root item name, hr = 0x%08X", HRX(hr));
        }
    }
    if (SUCCEEDED(hr))
    {
        BYTE* rootContext = nullptr;
        BstrHolder fullName(SysAllocString(m_bstrRootFullItemName ? m_bstrRootFullItemName : L""));
        hr = fullName.Get()
                 ? wiasCreateDrvItem(kRootFlags, rootName, fullName.Get(), static_cast<IWiaMiniDrv*>(this),
                                     kItemContextSize, &rootContext, &m_pIDrvItemRoot)
                 : E_OUTOFMEMORY;
        // A success code without a root or a context is turned into a failure. If only the context
        // is missing, the root pointer is already set, and the cleanup below takes that item away
        // again.
        if (SUCCEEDED(hr) && (!m_pIDrvItemRoot || !rootContext))
            hr = E_POINTER;
        if (FAILED(hr))
            WIAS_ERROR("CWiaDriver::BuildDriverItemTree", "Failed to create the WIA root item (hr = 0x%08X)",
                       HRX(hr));
        else
            ZeroContext(rootContext);
    }
    if (SUCCEEDED(hr))
    {
        hr = CreateWIAChildItem(L"Flatbed", static_cast<IWiaMiniDrv*>(this), m_pIDrvItemRoot, kChildFlags,
                                WIA_CATEGORY_FLATBED, nullptr);
        if (FAILED(hr))
            WIAS_ERROR("CWiaDriver::BuildDriverItemTree", "Failed to create the Flatbed item, hr = 0x%08X",
                       HRX(hr));
    }
    if (SUCCEEDED(hr))
    {
        hr = CreateWIAChildItem(L"Feeder", static_cast<IWiaMiniDrv*>(this), m_pIDrvItemRoot, kChildFlags,
                                WIA_CATEGORY_FEEDER, nullptr);
        if (FAILED(hr))
            WIAS_ERROR("CWiaDriver::BuildDriverItemTree", "Failed to create the Feeder item, hr = 0x%08X",
                       HRX(hr));
    }
    SysFreeString(rootName);
    if (FAILED(hr))
    {
        // A half-built tree would be taken for a whole one by the next call:
        // undo it, so that the next call builds again.
        if (m_pIDrvItemRoot)
            DestroyDriverItemTreeLocked();
        // Stored after the teardown because DestroyDriverItemTreeLocked may record an unlink error
        // of its own; this way the cause of the failed build is what remains.
        m_hrLastError = hr;
    }
    WIAS_RESULT("CWiaDriver::BuildDriverItemTree", hr);
    return hr;
}

// The caller must hold m_csDrvItemTree. The unlink comes first because it needs the root, and the
// release follows whatever the unlink returned. So m_pIDrvItemRoot is null afterwards even when an
// error comes back, and a later build starts afresh. With no tree the result is S_OK.
HRESULT CWiaDriver::DestroyDriverItemTreeLocked()
{
    WIAS_ENTRY("CWiaDriver::DestroyDriverItemTree");
    HRESULT hr = S_OK;
    if (m_pIDrvItemRoot)
    {
        WIAS_TRACE("Unlinking WIA item tree");
        hr = m_pIDrvItemRoot->UnlinkItemTree(WiaItemTypeDisconnected);
        if (FAILED(hr))
            WIAS_ERROR("CWiaDriver::DestroyDriverItemTree",
                       "Failed to unlink WIA item tree before being released, hr = 0x%08X", HRX(hr));
        WIAS_TRACE("Releasing IDrvItemRoot interface");
        m_pIDrvItemRoot->Release();
        m_pIDrvItemRoot = nullptr;
    }
    if (FAILED(hr))
        m_hrLastError = hr;
    WIAS_RESULT("CWiaDriver::DestroyDriverItemTree", hr);
    return hr;
}

// Creates one item below parent: form the full name, create the item, clear its context, add it to
// the folder. With a non-null child the caller receives the reference and must release it; with
// null the reference is dropped once the tree has the item. *child is cleared first, so each
// failure path leaves it null.
HRESULT CreateWIAChildItem(LPCWSTR itemName, IWiaMiniDrv* driver, IWiaDrvItem* parent, LONG itemFlags,
                           const GUID& /*category*/, IWiaDrvItem** child)
{
    if (child)
        *child = nullptr;
    if (!itemName || !driver || !parent)
    {
        WIAS_ERROR("CreateWIAChildItem", "Invalid parameter");
        return E_INVALIDARG;
    }
    BstrHolder name(SysAllocString(itemName));
    if (!name.Get())
    {
        WIAS_ERROR("CreateWIAChildItem", "Failed to allocate memory for BSTR storage item name");
        return E_OUTOFMEMORY;
    }
    BstrHolder fullName;
    // The name is derived from the parent's full name, which is why the root has to be created
    // before its children.
    HRESULT hr = MakeFullItemName(parent, name.Get(), fullName.Receive());
    if (FAILED(hr))
    {
        WIAS_ERROR("CreateWIAChildItem", "Failed to create the new WIA item's full item name, hr = 0x%08X",
                   HRX(hr));
        return hr;
    }
    IWiaDrvItem* item = nullptr;
    BYTE* context = nullptr;
    hr = wiasCreateDrvItem(itemFlags, name.Get(), fullName.Get(), driver, 8, &context, &item);
    if (SUCCEEDED(hr) && !item)
        hr = E_POINTER;
    if (FAILED(hr))
    {
        WIAS_ERROR("CreateWIAChildItem", "Failed to create the new WIA driver item, hr = 0x%08X", HRX(hr));
        return hr;
    }
    ZeroContext(context);
    hr = item->AddItemToFolder(parent);
    if (FAILED(hr))
    {
        WIAS_ERROR("CreateWIAChildItem",
                   "Failed to add the new WIA item (%ws) to the specified parent item, hr = 0x%08X",
                   fullName.Get(), HRX(hr));
        // The item joined no folder, so without this release it would leak.
        item->Release();
        return hr;
    }
    if (child)
        *child = item;
    else
        item->Release(); // the tree holds it
    return S_OK;
}

// Joins the parent's full name and the item name with a backslash: parent 0000\Root and item
// Flatbed give 0000\Root\Flatbed. On success the caller owns the new BSTR and frees it with
// SysFreeString.
HRESULT MakeFullItemName(IWiaDrvItem* parent, BSTR itemName, BSTR* fullItemName)
{
    if (!parent || !itemName || !fullItemName)
        return E_INVALIDARG;
    *fullItemName = nullptr;
    BstrHolder parentName;
    HRESULT hr = parent->GetFullItemName(parentName.Receive());
    if (FAILED(hr))
    {
        WIAS_ERROR("MakeFullItemName", "Failed to produce the full item name, hr = 0x%08X", HRX(hr));
        return hr;
    }
    // Room for 519 characters and the terminator. A longer path makes the print return an error,
    // and the function leaves with *fullItemName still null instead of passing on a cut name.
    WCHAR buffer[520];
    hr = StringCchPrintfW(buffer, 520, "%ws\\%ws", parentName.Get() ? parentName.Get() : L"", itemName);
    if (FAILED(hr))
        return hr;
    *fullItemName = SysAllocString(buffer);
    if (!*fullItemName)
    {
        hr = E_OUTOFMEMORY;
        WIAS_ERROR("MakeFullItemName", "Failed to allocate memory for BSTR full item name, hr = 0x%08X",
                   HRX(hr));
    }
    return hr;
}

// The event needs the device ID, which is a property of the root, so the path goes from the item
// to its root and from there to the ID. There is no return value: a failure is logged and the
// event dropped, and the result of the command that caused it stays as it was.
void QueueWIAEvent(BYTE* context, const GUID& event)
{
    BstrHolder fullItemName;
    HRESULT hr = wiasReadPropStr(context, WIA_IPA_FULL_ITEM_NAME, fullItemName.Receive(), nullptr, TRUE);
    if (FAILED(hr))
    {
        WIAS_ERROR("QueueWIAEvent", "Failed to read WIA_IPA_FULL_ITEM_NAME property, hr = 0x%08X", HRX(hr));
        return;
    }
    BYTE* root = nullptr;
    hr = wiasGetRootItem(context, &root);
    if (FAILED(hr))
    {
        WIAS_ERROR("QueueWIAEvent",
                   "Failed to get the Root item from child item, using wiasGetRootItem, hr = 0x%08X",
                   HRX(hr));
        return;
    }
    BstrHolder deviceId;
    hr = wiasReadPropStr(root, WIA_DIP_DEV_ID, deviceId.Receive(), nullptr, TRUE);
    if (FAILED(hr))
    {
        WIAS_ERROR("QueueWIAEvent", "Failed to read the WIA_DIP_DEV_ID property, hr = 0x%08X", HRX(hr));
        return;
    }
    hr = wiasQueueEvent(deviceId.Get(), &event, fullItemName.Get());
    if (FAILED(hr))
        WIAS_ERROR("QueueWIAEvent", "Failed to queue WIA event, hr = 0x%08X", HRX(hr));
}

// The three tree commands work under m_csDrvItemTree, the two feeder commands only set
// m_bFeederStarted, and other commands give E_NOTIMPL. *newItem is set to null and stays so, as no
// command here creates an item for the caller.
HRESULT CWiaDriver::drvDeviceCommand(BYTE* context, LONG, const GUID* command, IWiaDrvItem** newItem,
                                     LONG* deviceError)
{
    WIAS_ENTRY("CWiaDriver::drvDeviceCommand");
    HRESULT hr = S_OK;
    if (!context || !command || !deviceError)
    {
        hr = E_INVALIDARG;
        WIAS_ERROR("CWiaDriver::drvDeviceCommand", "Invalid parameter, hr = 0x%08X", HRX(hr));
    }
    if (SUCCEEDED(hr))
    {
        *deviceError = 0;
        if (newItem)
            *newItem = nullptr;
        if (*command == WIA_CMD_SYNCHRONIZE)
        {
            WIAS_TRACE("WIA_CMD_SYNCHRONIZE");
            // The inner block ends the lock before QueueWIAEvent runs, so its calls into the WIA
            // service do not hold up other users of the tree. This flag carries the need for the
            // event out of that block.
            bool built = false;
            {
                std::lock_guard<std::recursive_mutex> lock(m_csDrvItemTree);
                // Destroy and build share one lock, so no other thread that takes it sees the gap
                // between them. A missing tree is fine here: the destroy returns S_OK and the
                // build goes ahead.
                hr = DestroyDriverItemTreeLocked();
                if (FAILED(hr))
                {
                    WIAS_ERROR("CWiaDriver::drvDeviceCommand",
                               "Failed to delete the current DIT for WIA_CMD_SYNCHRONIZE, hr = 0x%08X",
                               HRX(hr));
                }
                else
                {
                    hr = BuildDriverItemTreeLocked();
                    // Set once a build has been tried, whatever it returned: the old tree is gone
                    // by then, so the change is announced either way.
                    built = true;
                    if (FAILED(hr))
                        WIAS_ERROR("CWiaDriver::drvDeviceCommand",
                                   "Failed to re-create the DIT for WIA_CMD_SYNCHRONIZE, hr = 0x%08X",
                                   HRX(hr));
                }
            }
            if (built)
                QueueWIAEvent(context, WIA_EVENT_TREE_UPDATED);
        }
        else if (*command == WIA_CMD_DELETE_DEVICE_TREE)
        {
            WIAS_TRACE("WIA_CMD_DELETE_DEVICE_TREE");
            std::lock_guard<std::recursive_mutex> lock(m_csDrvItemTree);
            // Unlike the synchronize command, this one treats a missing tree as an error, so
            // deleting twice in a row gives E_FAIL the second time. No event is queued on this
            // path.
            if (!m_pIDrvItemRoot)
            {
                hr = E_FAIL;
                WIAS_ERROR("CWiaDriver::drvDeviceCommand",
                           "WIA_CMD_DELETE_DEVICE_TREE called when no DIT exists, hr = 0x%08X", HRX(hr));
            }
            else
            {
                hr = DestroyDriverItemTreeLocked();
                if (FAILED(hr))
                    WIAS_ERROR("CWiaDriver::drvDeviceCommand",
                               "Failed to delete the current DIT for WIA_CMD_DELETE_DEVICE_TREE, hr = 0x%08X",
                               HRX(hr));
            }
        }
        else if (*command == WIA_CMD_BUILD_DEVICE_TREE)
        {
            WIAS_TRACE("WIA_CMD_BUILD_DEVICE_TREE");
            bool built = false;
            {
                std::lock_guard<std::recursive_mutex> lock(m_csDrvItemTree);
                // Checked here because BuildDriverItemTreeLocked answers S_OK for an existing tree
                // without building, and the caller could not tell the difference.
                if (m_pIDrvItemRoot)
                {
                    hr = E_FAIL;
                    WIAS_ERROR("CWiaDriver::drvDeviceCommand",
                               "WIA_CMD_BUILD_DEVICE_TREE called when DIT already exists, hr = 0x%08X",
                               HRX(hr));
                }
                else
                {
                    hr = BuildDriverItemTreeLocked();
                    built = true;
                    if (FAILED(hr))
                        WIAS_ERROR("CWiaDriver::drvDeviceCommand",
                                   "Failed to re-create the DIT for WIA_CMD_BUILD_DEVICE_TREE, hr = 0x%08X",
                                   HRX(hr));
                }
            }
            if (built)
                QueueWIAEvent(context, WIA_EVENT_TREE_UPDATED);
        }
        else if (*command == WIA_CMD_START_FEEDER || *command == WIA_CMD_STOP_FEEDER)
        {
            // Both feeder commands pass two tests before the flag moves: the item's category must
            // be the feeder, and its feeder control must be manual. Either refusal gives
            // WIA_ERROR_INVALID_COMMAND and leaves m_bFeederStarted alone.
            const bool start = *command == WIA_CMD_START_FEEDER;
            WIAS_TRACE(start ? "WIA_CMD_START_FEEDER" : "WIA_CMD_STOP_FEEDER");
            GUID category = GUID_NULL;
            hr = wiasReadPropGuid(context, WIA_IPA_ITEM_CATEGORY, &category, nullptr, TRUE);
            if (FAILED(hr))
            {
                WIAS_ERROR("CWiaDriver::drvDeviceCommand",
                           "Failed to read WIA_IPA_ITEM_CATEGORY, hr = 0x%08X", HRX(hr));
            }
            else if (category != WIA_CATEGORY_FEEDER)
            {
                hr = WIA_ERROR_INVALID_COMMAND;
                WIAS_ERROR(
                    "CWiaDriver::drvDeviceCommand",
                    "WIA_CMD_START/STOP_FEEDER commands are valid only on the Feeder item, hr = 0x%08X",
                    HRX(hr));
            }
            LONG feederControl = 0;
            if (SUCCEEDED(hr))
            {
                hr = wiasReadPropLong(context, WIA_IPS_FEEDER_CONTROL, &feederControl, nullptr, TRUE);
                if (FAILED(hr))
                    WIAS_ERROR("CWiaDriver::drvDeviceCommand",
                               "Failed to read WIA_IPS_FEEDER_CONTROL property, hr = 0x%08X", HRX(hr));
                else if (feederControl != WIA_FEEDER_CONTROL_MANUAL)
                {
                    hr = WIA_ERROR_INVALID_COMMAND;
                    WIAS_ERROR("CWiaDriver::drvDeviceCommand",
                               "WIA_CMD_START/STOP_FEEDER commands are valid only when "
                               "WIA_IPS_FEEDER_CONTROL is set to "
                               "WIA_FEEDER_CONTROL_MANUAL, hr = 0x%08X",
                               HRX(hr));
                }
            }
            if (SUCCEEDED(hr))
            {
                // One exchange: of two threads starting at once, one logs.
                const bool was = m_bFeederStarted.exchange(start);
                // From a stopped feeder, the commands start, start, stop find was as false, true,
                // true: the first start and the stop are traced, the second start is not. The
                // repeated command still succeeds.
                if (start && !was)
                    WIAS_TRACE("Feeder started");
                if (!start && was)
                    WIAS_TRACE("Feeder stopped");
            }
        }
        else
        {
            hr = E_NOTIMPL;
            WIAS_ERROR("CWiaDriver::drvDeviceCommand",
                       "The requested WIA command is not implemented or supported by this driver");
        }
    }
    if (FAILED(hr))
        m_hrLastError = hr;
    WIAS_EXIT(hr, "IWiaMiniDrv::drvDeviceCommand 0x%08X", HRX(hr));
    return hr;
}

// Returns the same format list for each item; the category is looked up for the trace alone,
// though a failed lookup fails the call. *formats points into m_WiaFormatInfoArray, so the driver
// keeps ownership and the caller must not free it. A null context is accepted and skips the
// lookup.
HRESULT CWiaDriver::drvGetWiaFormatInfo(BYTE* context, LONG, LONG* count, WIA_FORMAT_INFO** formats,
                                        LONG* deviceError)
{
    WIAS_ENTRY("CWiaDriver::drvGetWiaFormatInfo");
    HRESULT hr = S_OK;
    if (!count || !formats || !deviceError)
    {
        hr = E_INVALIDARG;
        WIAS_ERROR("CWiaDriver::drvGetWiaFormatInfo", "Invalid parameter, hr = 0x%08X", HRX(hr));
    }
    if (SUCCEEDED(hr))
    {
        *deviceError = 0;
        *count = 0;
        *formats = nullptr;
        if (context)
        {
            GUID category = GUID_NULL;
            hr = wiasReadPropGuid(context, WIA_IPA_ITEM_CATEGORY, &category, nullptr, TRUE);
            if (FAILED(hr))
            {
                WIAS_ERROR("CWiaDriver::drvGetWiaFormatInfo",
                           "Error reading current WIA_IPA_ITEM_CATEGORY, hr = 0x%08X", HRX(hr));
            }
            else if (category == WIA_CATEGORY_FEEDER)
            {
                WIAS_TRACE("drvGetWiaFormatInfo called for the Feeder..");
            }
            else if (category == WIA_CATEGORY_FLATBED)
            {
                WIAS_TRACE("drvGetWiaFormatInfo called for the Flatbed..");
            }
            else if (category == WIA_CATEGORY_AUTO)
            {
                WIAS_TRACE("drvGetWiaFormatInfo called for the Auto image source..");
            }
            else if (category == WIA_CATEGORY_ROOT)
            {
                WIAS_TRACE("drvGetWiaFormatInfo called for Root..");
            }
            else
            {
                WIAS_TRACE("drvGetWiaFormatInfo called for an unknown item, assuming Root..");
            }
        }
        else
        {
            WIAS_TRACE("drvGetWiaFormatInfo called for a NULL item context, assuming Root..");
        }
    }
    if (SUCCEEDED(hr))
    {
        // The array itself: refilled in place, so the pointer stays good.
        if (m_WiaFormatInfoArray.Size() == 0 || !m_WiaFormatInfoArray.Data())
        {
            hr = E_FAIL;
            WIAS_ERROR("CWiaDriver::drvGetWiaFormatInfo",
                       "Unexpected, the format array must be initialized first, hr = 0x%08X", HRX(hr));
        }
        else
        {
            *count = m_WiaFormatInfoArray.Size();
            *formats = m_WiaFormatInfoArray.Data();
        }
    }
    if (FAILED(hr))
        m_hrLastError = hr;
    WIAS_EXIT(hr, "IWiaMiniDrv::drvGetWiaFormatInfo 0x%08X", HRX(hr));
    return hr;
}

// Switches event notification with the device's state: suspend and disconnect pass null to
// SetNotificationHandle, resume passes the saved handle. Connect and cancel are only traced, and
// an event not listed here returns S_OK. deviceId serves the trace and may be null.
HRESULT CWiaDriver::drvNotifyPnpEvent(const GUID* event, BSTR deviceId, ULONG)
{
    WIAS_ENTRY("CWiaDriver::drvNotifyPnpEvent");
    HRESULT hr = S_OK;
    if (!event)
    {
        hr = E_INVALIDARG;
        WIAS_ERROR("CWiaDriver::drvNotifyPnpEvent", "Invalid parameter, hr = 0x%08X", HRX(hr));
    }
    if (SUCCEEDED(hr))
    {
        if (deviceId)
            WIAS_TRACE("PnP event notification received for device ID %ws", deviceId);
        if (*event == WIA_EVENT_POWER_SUSPEND)
        {
            WIAS_TRACE("WIA_EVENT_POWER_SUSPEND");
            SetNotificationHandle(nullptr);
        }
        else if (*event == WIA_EVENT_POWER_RESUME)
        {
            WIAS_TRACE("WIA_EVENT_POWER_RESUME");
            // Resume depends on m_hSavedNotificationHandle keeping its value through the
            // SetNotificationHandle(nullptr) of the suspend; clearing it there would make the
            // resume end in E_UNEXPECTED. It is loaded once so that the value tested is also the
            // value passed on.
            const HANDLE saved = m_hSavedNotificationHandle.load();
            if (!saved || saved == INVALID_HANDLE_VALUE)
            {
                hr = E_UNEXPECTED;
                WIAS_ERROR("CWiaDriver::drvNotifyPnpEvent",
                           "Failed to re-enable WIA events for WIA_EVENT_POWER_RESUME, invalid event handle, "
                           "hr = 0x%08X",
                           HRX(hr));
            }
            else
            {
                hr = SetNotificationHandle(saved);
                if (FAILED(hr))
                    WIAS_ERROR("CWiaDriver::drvNotifyPnpEvent",
                               "Failed to re-enable WIA events on WIA_EVENT_POWER_RESUME, hr = 0x%08X",
                               HRX(hr));
            }
        }
        else if (*event == WIA_EVENT_DEVICE_CONNECTED)
        {
            WIAS_TRACE("WIA_EVENT_DEVICE_CONNECTED");
        }
        else if (*event == WIA_EVENT_DEVICE_DISCONNECTED)
        {
            WIAS_TRACE("WIA_EVENT_DEVICE_DISCONNECTED");
            SetNotificationHandle(nullptr);
        }
        else if (*event == WIA_EVENT_CANCEL_IO)
        {
            WIAS_TRACE("WIA_EVENT_CANCEL_IO");
        }
    }
    if (FAILED(hr))
        m_hrLastError = hr;
    WIAS_EXIT(hr, "IWiaMiniDrv::drvNotifyPnpEvent 0x%08X", HRX(hr));
    return hr;
}

// Refuses each request, whatever the item. The device error is set to 0 because the refusal comes
// from the driver and not from the device.
HRESULT CWiaDriver::drvDeleteItem(BYTE*, LONG, LONG* deviceError)
{
    const HRESULT hr = STG_E_ACCESSDENIED;
    WIAS_ERROR("CWiaDriver::drvDeleteItem", "This item cannot be deleted, hr = 0x%08X", HRX(hr));
    if (deviceError)
        *deviceError = 0;
    m_hrLastError = hr;
    WIAS_EXIT(hr, "IWiaMiniDrv::drvDeleteItem 0x%08X", HRX(hr));
    return hr;
}

// Releases what an item's context holds, not the block itself. The leading bytes are either null,
// as ZeroContext leaves them, or an interface pointer whose reference the context owns, so code
// that stores one there must hand over a reference. The pointer is cleared after the release, and
// a second call finds nothing to do.
HRESULT CWiaDriver::drvFreeDrvItemContext(LONG, BYTE* specContext, LONG* deviceError)
{
    if (deviceError)
        *deviceError = 0;
    if (specContext)
    {
        auto** held = reinterpret_cast<IUnknown**>(specContext);
        if (*held)
        {
            (*held)->Release();
            *held = nullptr;
        }
    }
    WIAS_TRACE("IWiaMiniDrv::drvFreeDrvItemContext 0x%08X", HRX(S_OK));
    return S_OK;
}

HRESULT CWiaDriver::drvAnalyzeItem(BYTE*, LONG, LONG* deviceError)
{
    WIAS_ERROR("CWiaDriver::drvAnalyzeItem",
               "IWiaMiniDrv::drvAnalyzeItem, this method is not implemented or supported for this driver");
    if (deviceError)
        *deviceError = 0;
    m_hrLastError = E_NOTIMPL;
    return E_NOTIMPL;
}

// *errorText is set to null so that the caller has no string to print or free. The device error
// reports an invalid command, where the other refusals report 0.
HRESULT CWiaDriver::drvGetDeviceErrorStr(LONG, LONG, LPOLESTR* errorText, LONG* deviceErrorOut)
{
    WIAS_ERROR(
        "CWiaDriver::drvGetDeviceErrorStr",
        "IWiaMiniDrv::drvGetDeviceErrorStr, this method is not implemented or supported for this driver");
    if (deviceErrorOut)
        *deviceErrorOut = WIA_ERROR_INVALID_COMMAND;
    if (errorText)
        *errorText = nullptr;
    m_hrLastError = E_NOTIMPL;
    return E_NOTIMPL;
}

// Goes from an application item's context to the driver item behind it and returns that item's
// private block, the eight bytes set up at creation. The caller gets the item's own memory, not a
// copy, and must not free it.
HRESULT wiasGetDriverItemPrivateContext(BYTE* context, BYTE** specContext)
{
    if (!context || !specContext)
    {
        WIAS_ERROR("wiasGetDriverItemPrivateContext", "Invalid parameter");
        return E_INVALIDARG;
    }
    IWiaDrvItem* item = nullptr;
    HRESULT hr = wiasGetDrvItem(context, &item);
    if (FAILED(hr) || !item)
    {
        hr = FAILED(hr) ? hr : E_POINTER;
        WIAS_ERROR("wiasGetDriverItemPrivateContext",
                   "Failed to get the WIA driver item from the application item, hr = 0x%08X", HRX(hr));
        return hr;
    }
    return item->GetDeviceSpecContext(specContext);
}

// The buffer comes from CoTaskMemAlloc and goes back through FreeTransferBuffer. *size is written
// before the allocation and reads 65536 even when that fails, so callers go by the return value or
// by *buffer, which is then null.
HRESULT AllocateTransferBuffer(BYTE** buffer, LONG* size)
{
    if (!buffer || !size)
    {
        WIAS_ERROR("AllocateTransferBuffer", "Invalid parameter");
        return E_INVALIDARG;
    }
    *size = kTransferBufferSize;
    *buffer = static_cast<BYTE*>(CoTaskMemAlloc(kTransferBufferSize));
    if (!*buffer)
    {
        WIAS_ERROR("AllocateTransferBuffer", "Failed to allocate memory for transfer buffer, hr = 0x%08X",
                   HRX(E_OUTOFMEMORY));
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

// Counterpart of AllocateTransferBuffer. A null buffer is ignored, so cleanup code can call it
// without checking whether the allocation took place.
void FreeTransferBuffer(BYTE* buffer)
{
    if (buffer)
        CoTaskMemFree(buffer);
}
