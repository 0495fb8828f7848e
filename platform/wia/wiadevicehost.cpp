/*
 * Turns requests that name an item by its full name into driver calls on that item's context. Open
 * goes from the loaded library through the class object and the outer object to the two driver
 * interfaces; Close drops the items, the driver and the library in that order. Between them
 * m_items is a flat, referenced copy of the driver's tree, with m_root as its first entry.
 * SyncTree refreshes that copy after a successful connect, after a disconnect or a command, and
 * before a listing; the other calls look names up in it as it stands.
 */
#include "platform/wia/wiadevicehost.h"

#include "platform/com/refcounted.h"
#include "platform/com/stringcopy.h"
#include "platform/wia/wiaservicelog.h"
#include "platform/wia/wiaserviceitem.h"

#include <algorithm>
#include <cstring>
#include <dlfcn.h>

// The service's side of the aggregation: it answers the two driver
// interfaces through the driver's inner unknown.
class WiaDeviceHost::Outer final : public RefCounted<IUnknown>
{
public:
    // IUnknown is answered by this object itself, because COM identity requires one IUnknown for
    // the whole aggregate. Other interfaces come from the driver, and the reference taken on them
    // lands back on this object.
    HRESULT QueryInterface(REFIID riid, void** ppv) override
    {
        if (!ppv)
            return E_POINTER;
        *ppv = nullptr;
        if (riid == IID_IUnknown)
        {
            *ppv = static_cast<IUnknown*>(this);
            AddRef();
            return S_OK;
        }
        // Still null while CreateInstance runs, so a driver that queries its outer object during
        // construction gets E_NOINTERFACE for anything but IUnknown.
        if (m_inner)
            return m_inner->QueryInterface(riid, ppv);
        return E_NOINTERFACE;
    }

    // The driver's own unknown, which does not delegate to this object; an interface that
    // delegates would send QueryInterface round in a circle. Open hands over the reference that
    // CreateInstance returned.
    IUnknown* m_inner = nullptr;

private:
    // Runs when the last reference to the aggregate goes, whether the host or a user of a driver
    // interface held it. Releasing the inner unknown here is what ends the driver.
    ~Outer() override
    {
        if (m_inner)
            m_inner->Release();
    }
};

// Handed to the driver in Initialize. It is reference counted, so a driver that takes its own
// reference can keep it after the host has dropped its own.
class WiaDeviceHost::DeviceControl final : public RefCounted<IStiDeviceControl>
{
public:
    explicit DeviceControl(const std::string& portName) : m_portName(Utf8ToWide(portName)) {}
    HRESULT QueryInterface(REFIID riid, void** ppv) override
    {
        return QueryInterfaceFromTable(riid, ppv,
                                       {{IID_IStiDeviceControl, static_cast<IStiDeviceControl*>(this)}});
    }
    // chars counts the terminating null, so a port name of 4 characters needs a buffer of 5.
    HRESULT GetMyDevicePortName(LPWSTR buffer, DWORD chars) override
    {
        return StringCchCopyW(buffer, chars, m_portName.c_str());
    }

private:
    ~DeviceControl() override = default;
    std::wstring m_portName;
};

namespace
{

PROPSPEC SpecOf(PROPID id)
{
    PROPSPEC propSpec;
    propSpec.ulKind = PRSPEC_PROPID;
    propSpec.propid = id;
    return propSpec;
}

// The device properties the service gives every root.
void AddDeviceProperties(WiaServiceItem* root, const WiaDeviceRegistration& registration)
{
    const std::wstring id = Utf8ToWide(registration.deviceId);
    const std::wstring name = Utf8ToWide(registration.friendlyName);
    const std::wstring port = Utf8ToWide(registration.portName);
    const std::wstring ui = Utf8ToWide(GuidToString(registration.uiExtensionClsid));
    // text points at the local strings above, which have to outlive the loop.
    struct Row
    {
        PROPID id;
        const wchar_t* name;
        const std::wstring* text;
    } rows[] = {{WIA_DIP_DEV_ID, L"Unique Device ID", &id},
                {WIA_DIP_DEV_NAME, L"Name", &name},
                {WIA_DIP_PORT_NAME, L"Port", &port},
                {WIA_DIP_UI_CLSID, L"UI Class ID", &ui}};
    for (const Row& row : rows)
    {
        PROPID ids[] = {row.id};
        LPOLESTR names[] = {const_cast<LPOLESTR>(row.name)};
        BstrHolder text(SysAllocString(row.text->c_str()));
        PROPVARIANT value;
        PropVariantInit(&value);
        value.vt = VT_BSTR;
        // The variant only borrows the string held by text, so it is not cleared here; clearing it
        // would free the same BSTR a second time.
        value.bstrVal = text.Get();
        const PROPSPEC propSpec = SpecOf(row.id);
        WIA_PROPERTY_INFO info;
        std::memset(&info, 0, sizeof(info));
        // Read access without write access: these values describe the registration and are not the
        // client's to change.
        info.lAccessFlags = WIA_PROP_READ | WIA_PROP_NONE;
        info.vt = VT_BSTR;
        root->Properties().SetNames(1, ids, names);
        root->Properties().WriteValues(1, &propSpec, &value, false);
        root->Properties().SetAttributes(1, &propSpec, &info);
    }
}

} // namespace

WiaDeviceHost::WiaDeviceHost() = default;

WiaDeviceHost::~WiaDeviceHost()
{
    Close();
}

HRESULT WiaDeviceHost::Open(const WiaDeviceRegistration& registration, std::string& error)
{
    std::lock_guard<std::recursive_mutex> lock(m_deviceLock);
    // A second Open keeps the running driver and ignores the new registration, even if it names
    // another device. Close has to come first to switch.
    if (m_driver)
        return S_OK;
    // Copied before anything can fail. Initialize gets a pointer to this member, not to the
    // caller's object, so the data stays in place after Open returns.
    m_registration = registration;
    // RTLD_LOCAL keeps one driver's exports from satisfying symbols of libraries loaded later,
    // which matters as drivers export the same entry point names. With RTLD_LAZY a missing
    // function can go unnoticed until its first call.
    m_library = ::dlopen(registration.driverLibrary.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (!m_library)
    {
        // Read at once, since a later dl call can replace or clear the message.
        const char* reason = ::dlerror();
        error = "cannot load " + registration.driverLibrary + ": " + (reason ? reason : "unknown reason");
        return HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND);
    }
    auto getClassObject =
        reinterpret_cast<DllGetClassObjectFunction>(::dlsym(m_library, kDllGetClassObjectName));
    if (!getClassObject)
    {
        error = registration.driverLibrary + " has no " + kDllGetClassObjectName;
        Close();
        return HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND);
    }
    IClassFactory* factory = nullptr;
    HRESULT hr =
        getClassObject(registration.driverClsid, IID_IClassFactory, reinterpret_cast<void**>(&factory));
    // A success code with a null pointer counts as failure too, and is reported as E_POINTER so
    // that the caller never sees success without a driver.
    if (FAILED(hr) || !factory)
    {
        error = "the driver has no class object for " + GuidToString(registration.driverClsid);
        Close();
        return FAILED(hr) ? hr : E_POINTER;
    }
    // Aggregated, as the service creates drivers: the driver's interfaces
    // count their references on the service's outer object.
    m_outer = new Outer();
    // Aggregation permits only IID_IUnknown here: the result has to be the inner unknown, which
    // alone controls the driver's lifetime.
    hr = factory->CreateInstance(m_outer, IID_IUnknown, reinterpret_cast<void**>(&m_inner));
    factory->Release();
    if (FAILED(hr) || !m_inner)
    {
        error = "the driver's class object did not create a driver (" + HResultText(hr) + ")";
        // Outer has not been given the pointer yet, so its destructor has nothing to release when
        // Close drops it.
        m_inner = nullptr;
        Close();
        return FAILED(hr) ? hr : E_POINTER;
    }
    // Ownership passes to the outer object. The host's m_inner is from here on a plain copy, which
    // Close clears without releasing.
    m_outer->m_inner = m_inner;
    // Interfaces of an aggregated object are held without a reference on
    // the outer object, which would otherwise never go.
    hr = m_inner->QueryInterface(IID_IStiUSD, reinterpret_cast<void**>(&m_sti));
    if (SUCCEEDED(hr))
        m_outer->Release();
    if (SUCCEEDED(hr))
        hr = m_inner->QueryInterface(IID_IWiaMiniDrv, reinterpret_cast<void**>(&m_driver));
    if (SUCCEEDED(hr))
        m_outer->Release();
    if (FAILED(hr))
    {
        // Neither pointer owns a reference, so clearing them is enough; Close then frees the
        // aggregate.
        m_sti = nullptr;
        m_driver = nullptr;
        error = "the driver lacks a driver interface (" + HResultText(hr) + ")";
        Close();
        return hr;
    }
    m_control = new DeviceControl(registration.portName);
    hr = m_sti->Initialize(m_control, STI_VERSION_REAL | STI_VERSION_FLAG_UNICODE, &m_registration);
    if (FAILED(hr))
    {
        error = "the driver's initialisation failed (" + HResultText(hr) + ")";
        Close();
        return hr;
    }
    WriteWiaServiceLog(false, "service",
                       "Device " + registration.deviceId + " opened with " + registration.driverLibrary);
    return S_OK;
}

// Works on a half-opened host as well, since each step checks its own pointer; Open relies on this
// in its error paths and calls it with the recursive lock already held. m_registration is kept, so
// RootFullName still answers afterwards.
void WiaDeviceHost::Close()
{
    std::lock_guard<std::recursive_mutex> lock(m_deviceLock);
    // Items go while the driver and its code are still loaded, because they are created with a
    // pointer to the driver.
    ReleaseItems();
    m_sti = nullptr;
    m_driver = nullptr;
    if (m_outer)
    {
        m_outer->Release(); // the driver goes with it
        m_outer = nullptr;
        m_inner = nullptr;
    }
    // Released after the driver, which was given this pointer in Initialize and may use it until
    // it goes.
    if (m_control)
    {
        m_control->Release();
        m_control = nullptr;
    }
    if (m_library)
    {
        // Asked only after the host's references are gone. The test is for S_OK exactly, as
        // S_FALSE is also a success code but means no. On a refusal the handle is forgotten and
        // the library stays loaded.
        if (CanUnloadNow() == S_OK)
            ::dlclose(m_library);
        m_library = nullptr;
    }
}

HRESULT WiaDeviceHost::CanUnloadNow()
{
    if (!m_library)
        return S_OK;
    auto canUnload = reinterpret_cast<DllCanUnloadNowFunction>(::dlsym(m_library, kDllCanUnloadNowName));
    // A library without the export gives S_FALSE, so Close leaves it loaded.
    return canUnload ? canUnload() : S_FALSE;
}

// Drops one reference per entry. m_root has none of its own beyond its entry in the list, so both
// are cleared together.
void WiaDeviceHost::ReleaseItems()
{
    for (WiaServiceItem* item : m_items)
        item->Release();
    m_items.clear();
    m_root = nullptr;
}

// Rebuilds the list only when the root is a different object. The reference held on the old root
// keeps its address from being reused, so equal pointers do mean the same root. The caller holds
// the device lock.
void WiaDeviceHost::SyncTree()
{
    WiaServiceItem* root = WiaServiceItem::CurrentRoot(m_driver);
    if (root == m_root && root)
    {
        // CurrentRoot took a new reference, while the list already has one.
        root->Release();
        return;
    }
    ReleaseItems();
    if (!root)
        return;
    m_root = root;
    m_items.push_back(root); // the reference CurrentRoot took
    // Walks the tree breadth first while the list grows, by index because push_back can invalidate
    // iterators. A root with children A and B, where A has a child C, gives root, A, B, C.
    // ReleaseItems later drops one reference for each entry.
    for (std::size_t i = 0; i < m_items.size(); ++i)
    {
        for (WiaServiceItem* child : m_items[i]->Children())
            m_items.push_back(child);
    }
    // Done before the driver's hook runs, so that drvInitItemProperties already finds the device's
    // values on the root.
    AddDeviceProperties(root, m_registration);
    for (WiaServiceItem* item : m_items)
    {
        LONG deviceError = 0;
        const HRESULT hr = m_driver->drvInitItemProperties(item->Context(), 0, &deviceError);
        // A failure is only logged: the item stays listed and the remaining items still get their
        // turn.
        if (FAILED(hr))
            WriteWiaServiceLog(true, "service",
                               "Properties of " + WideToUtf8(item->FullName()) + " were not initialised (" +
                                   HResultText(hr) + ")");
    }
}

std::string WiaDeviceHost::RootFullName() const
{
    return m_registration.deviceId + "\\Root";
}

// On failure the out pointer is null and there is nothing to release.
HRESULT WiaDeviceHost::MakeStandInRoot(WiaServiceItem** item)
{
    // Not flagged as a root: the driver's own roots are the ones followed.
    // It carries the device's properties, so that what the driver reads
    // through it (the device ID of an event) is there.
    *item = nullptr;
    BstrHolder name(SysAllocString(L"Root"));
    BstrHolder fullName(SysAllocStringUtf8(RootFullName()));
    IWiaDrvItem* created = nullptr;
    const HRESULT hr =
        wiasCreateDrvItem(WiaItemTypeFolder, name.Get(), fullName.Get(), m_driver, 0, nullptr, &created);
    if (FAILED(hr))
        return hr;
    *item = static_cast<WiaServiceItem*>(created);
    AddDeviceProperties(*item, m_registration);
    return S_OK;
}

HRESULT WiaDeviceHost::ConnectClient()
{
    std::lock_guard<std::recursive_mutex> lock(m_deviceLock);
    if (!m_driver)
        return E_UNEXPECTED;
    // The item context of a client's first call: the current root, or a
    // stand-in while there is none.
    WiaServiceItem* context = m_root;
    WiaServiceItem* placeholder = nullptr;
    if (!context)
    {
        const HRESULT hr = MakeStandInRoot(&placeholder);
        if (FAILED(hr))
            return hr;
        context = placeholder;
    }
    BstrHolder deviceId(SysAllocStringUtf8(m_registration.deviceId));
    BstrHolder rootName(SysAllocStringUtf8(RootFullName()));
    IWiaDrvItem* root = nullptr;
    IUnknown* inner = nullptr;
    LONG deviceError = 0;
    const HRESULT hr = m_driver->drvInitializeWia(context->Context(), 0, deviceId.Get(), rootName.Get(),
                                                  nullptr, m_outer, &root, &inner, &deviceError);
    // Released on failure too; its context is needed only for the call above.
    if (placeholder)
        placeholder->Release();
    if (SUCCEEDED(hr))
        SyncTree();
    return hr;
}

HRESULT WiaDeviceHost::DisconnectClient()
{
    std::lock_guard<std::recursive_mutex> lock(m_deviceLock);
    if (!m_driver)
        return E_UNEXPECTED;
    const HRESULT hr = m_driver->drvUnInitializeWia(m_root ? m_root->Context() : nullptr);
    // Runs whatever the driver answered, since it may have dropped its tree even when it reports
    // an error.
    SyncTree();
    return hr;
}

// Returns a borrowed pointer, good only until the next ReleaseItems; a caller that lets the tree
// change meanwhile takes its own reference. The match is exact, including case.
WiaServiceItem* WiaDeviceHost::FindItem(const std::string& fullName)
{
    for (WiaServiceItem* item : m_items)
    {
        if (WideToUtf8(item->FullName()) == fullName)
            return item;
    }
    return nullptr;
}

// The lock ends with this call but the context belongs to the item, so a caller that goes on using
// it should hold DeviceLock() around both.
BYTE* WiaDeviceHost::ItemContext(const std::string& fullName)
{
    std::lock_guard<std::recursive_mutex> lock(m_deviceLock);
    WiaServiceItem* item = FindItem(fullName);
    return item ? item->Context() : nullptr;
}

HRESULT WiaDeviceHost::ListItems(std::vector<WiaItemInfo>& items)
{
    std::lock_guard<std::recursive_mutex> lock(m_deviceLock);
    items.clear();
    SyncTree();
    for (WiaServiceItem* item : m_items)
        items.push_back({WideToUtf8(item->Name()), WideToUtf8(item->FullName()), item->Flags()});
    return S_OK;
}

HRESULT WiaDeviceHost::ReadProperties(const std::string& fullName, const std::vector<PROPID>& ids,
                                      std::vector<WiaStoredProperty>& properties)
{
    std::lock_guard<std::recursive_mutex> lock(m_deviceLock);
    properties.clear();
    WiaServiceItem* item = FindItem(fullName);
    if (!item || !m_driver)
        return E_INVALIDARG;
    // Only properties the item has are passed on, so unknown ids are dropped without an error.
    // Asked for two ids of which the item has one, the driver gets a count of 1. With no match the
    // driver is not called and the result is an empty list with S_OK.
    std::vector<PROPSPEC> specs;
    for (const WiaStoredProperty& property : item->Properties().Snapshot())
    {
        if (ids.empty() || std::find(ids.begin(), ids.end(), property.Id()) != ids.end())
            specs.push_back(SpecOf(property.Id()));
    }
    if (!specs.empty())
    {
        LONG deviceError = 0;
        const HRESULT hr = m_driver->drvReadItemProperties(
            item->Context(), 0, static_cast<ULONG>(specs.size()), specs.data(), &deviceError);
        if (FAILED(hr))
            return hr;
    }
    // A second snapshot, because the driver's read hook may have updated values since the first.
    // Results follow the store's order, not the order of ids.
    for (const WiaStoredProperty& property : item->Properties().Snapshot())
    {
        if (ids.empty() || std::find(ids.begin(), ids.end(), property.Id()) != ids.end())
            properties.push_back(property);
    }
    return S_OK;
}

HRESULT WiaDeviceHost::WriteProperties(const std::string& fullName, ULONG count, const PROPSPEC* specs,
                                       const PROPVARIANT* values)
{
    std::lock_guard<std::recursive_mutex> lock(m_deviceLock);
    WiaServiceItem* item = FindItem(fullName);
    if (!item || !m_driver)
        return E_INVALIDARG;
    // The whole set is kept, not just the values being written, because validation may let the
    // driver adjust other properties that depend on them.
    const std::vector<WiaStoredProperty> before = item->Properties().Snapshot();
    HRESULT hr = item->Properties().ApplicationWrite(count, specs, values);
    if (FAILED(hr))
        return hr;
    LONG deviceError = 0;
    hr = m_driver->drvValidateItemProperties(item->Context(), 0, count, specs, &deviceError);
    if (FAILED(hr))
    {
        item->Properties().Restore(before);
        return hr;
    }
    return S_OK;
}

HRESULT WiaDeviceHost::DeviceCommand(const std::string& fullName, const GUID& command)
{
    std::lock_guard<std::recursive_mutex> lock(m_deviceLock);
    if (!m_driver)
        return E_UNEXPECTED;
    WiaServiceItem* item = FindItem(fullName);
    if (item)
    {
        // The calling item stays alive through a rebuild: the service holds it.
        item->AddRef();
    }
    else if (!m_root && fullName == RootFullName())
    {
        // No tree (a client deleted it): the command goes to the driver on
        // a stand-in for the root, as any other command, so that the driver
        // can build the tree again.
        const HRESULT hr = MakeStandInRoot(&item);
        if (FAILED(hr))
            return hr;
    }
    else
    {
        return E_INVALIDARG;
    }
    IWiaDrvItem* newItem = nullptr;
    LONG deviceError = 0;
    const HRESULT hr = m_driver->drvDeviceCommand(item->Context(), 0, &command, &newItem, &deviceError);
    item->Release();
    SyncTree();
    return hr;
}

bool WiaDeviceHost::HasItem(const std::string& fullName)
{
    std::lock_guard<std::recursive_mutex> lock(m_deviceLock);
    // The same two cases that DeviceCommand accepts; keep them in step.
    return FindItem(fullName) != nullptr || (!m_root && fullName == RootFullName());
}

HRESULT WiaDeviceHost::AcquireItem(const std::string& fullName, LONG flags,
                                   MINIDRV_TRANSFER_CONTEXT& transfer)
{
    std::lock_guard<std::recursive_mutex> lock(m_deviceLock);
    WiaServiceItem* item = FindItem(fullName);
    if (!item || !m_driver)
        return E_INVALIDARG;
    // The device lock is recursive, so a callback on this thread can come back into the host and
    // rebuild the list during the transfer. This reference keeps the item and its context alive
    // until the unlock.
    item->AddRef();
    LONG deviceError = 0;
    HRESULT hr = m_driver->drvLockWiaDevice(item->Context(), 0, &deviceError);
    if (SUCCEEDED(hr))
    {
        hr = m_driver->drvAcquireItemData(item->Context(), flags, &transfer, &deviceError);
        // Unlocks after a failed transfer as well, but not when locking failed. A transfer error
        // takes precedence: a failed unlock is returned only if the transfer succeeded. A transfer
        // that returns S_FALSE keeps that code when the unlock succeeds.
        const HRESULT unlocked = m_driver->drvUnLockWiaDevice(item->Context(), 0, &deviceError);
        if (SUCCEEDED(hr) && FAILED(unlocked))
            hr = unlocked;
    }
    item->Release();
    WriteWiaServiceLog(FAILED(hr), "service",
                       "Acquisition from " + fullName + " ended, hr = " + HResultText(hr));
    return hr;
}

HRESULT WiaDeviceHost::GetCapabilities(LONG flags, std::vector<WiaCapabilityInfo>& capabilities)
{
    std::lock_guard<std::recursive_mutex> lock(m_deviceLock);
    capabilities.clear();
    if (!m_driver)
        return E_UNEXPECTED;
    LONG count = 0;
    WIA_DEV_CAP_DRV* records = nullptr;
    LONG deviceError = 0;
    const HRESULT hr = m_driver->drvGetCapabilities(m_root ? m_root->Context() : nullptr, flags, &count,
                                                    &records, &deviceError);
    if (FAILED(hr))
        return hr;
    // The records stay the driver's: they are copied into strings and not freed here. A null array
    // yields an empty list, and a record without a GUID gets GUID_NULL.
    for (LONG i = 0; records && i < count; ++i)
    {
        const WIA_DEV_CAP_DRV& record = records[i];
        capabilities.push_back({record.guid ? *record.guid : GUID_NULL, record.ulFlags,
                                BstrToUtf8(record.wszName), BstrToUtf8(record.wszDescription),
                                BstrToUtf8(record.wszIcon)});
    }
    return hr;
}

HRESULT WiaDeviceHost::GetFormats(const std::string& fullName, std::vector<WIA_FORMAT_INFO>& formats)
{
    std::lock_guard<std::recursive_mutex> lock(m_deviceLock);
    formats.clear();
    if (!m_driver)
        return E_UNEXPECTED;
    // An empty name asks with a null context, not tied to an item; a name that is given but not
    // found is refused instead of falling back to that.
    WiaServiceItem* item = fullName.empty() ? nullptr : FindItem(fullName);
    if (!fullName.empty() && !item)
        return E_INVALIDARG;
    LONG count = 0;
    WIA_FORMAT_INFO* records = nullptr;
    LONG deviceError = 0;
    const HRESULT hr =
        m_driver->drvGetWiaFormatInfo(item ? item->Context() : nullptr, 0, &count, &records, &deviceError);
    if (SUCCEEDED(hr) && records)
        formats.assign(records, records + count);
    return hr;
}
