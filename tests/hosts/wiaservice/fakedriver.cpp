// A small driver for the service's own tests: one root with one child item
// whose validation refuses the value 13 (after changing another property,
// so that a rollback has two values to restore), calls that report when
// two of them overlap, and an acquisition of one small file with a status
// message at 0, 50 and 100 percent.

#include "platform/com/refcounted.h"
#include "platform/wia/wiaservice.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

namespace
{

// The device host test registers this same class id; DllGetClassObject refuses all others.
const CLSID kFakeClsid = {0x4B56FA4E, 0x0001, 0x0002, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr PROPID kValue = 50000;
constexpr PROPID kSide = 50001;

// These are atomic because overlapping calls, the very thing being counted, would come from
// different threads.
std::atomic<int> g_inCall{0};
std::atomic<int> g_overlaps{0};
// A count rather than a flag, so that a second lock shows as 2 and a surplus unlock as -1.
std::atomic<int> g_locked{0};

// Counts the calls that run while another is running.
struct CallGuard
{
    CallGuard()
    {
        // The increment and its test are one atomic step: if two calls meet, the later one sees 2
        // and is counted.
        if (++g_inCall > 1)
            ++g_overlaps;
        // Staying inside for a moment makes calls that are not serialised likely to meet.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ~CallGuard() { --g_inCall; }
};

// Makes one VT_I4 property in three steps: name it, give it its value, then set its access flags.
// A failed step skips the later ones, and its code is returned.
HRESULT AddLong(BYTE* context, PROPID id, const wchar_t* name, LONG value)
{
    PROPID ids[] = {id};
    LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
    HRESULT hr = wiasSetItemPropNames(context, 1, ids, names);
    if (SUCCEEDED(hr))
        hr = wiasWritePropLong(context, id, value);
    PROPSPEC propSpec;
    propSpec.ulKind = PRSPEC_PROPID;
    propSpec.propid = id;
    WIA_PROPERTY_INFO info;
    std::memset(&info, 0, sizeof(info));
    info.lAccessFlags = WIA_PROP_RW | WIA_PROP_NONE;
    info.vt = VT_I4;
    if (SUCCEEDED(hr))
        hr = wiasSetItemPropAttribs(context, 1, &propSpec, &info);
    return hr;
}

// A COM object built for aggregation. Its own IUnknown methods pass to m_outer, which must
// therefore not be null, while Inner holds the count that decides the driver's lifetime.
class FakeDriver final : public IStiUSD, public IWiaMiniDrv
{
public:
    explicit FakeDriver(IUnknown* outer) : m_outer(outer) {}

    class Inner final : public IUnknown
    {
    public:
        explicit Inner(FakeDriver* owner) : m_owner(owner) {}
        HRESULT QueryInterface(REFIID riid, void** ppv) override
        {
            if (riid == IID_IUnknown)
                *ppv = this;
            else if (riid == IID_IStiUSD)
                *ppv = static_cast<IStiUSD*>(m_owner);
            else if (riid == IID_IWiaMiniDrv)
                *ppv = static_cast<IWiaMiniDrv*>(m_owner);
            else
                return *ppv = nullptr, E_NOINTERFACE;
            // The reference is taken on the object whose Release the caller will reach: Inner for
            // IUnknown, the outer object for the two driver interfaces.
            if (riid == IID_IUnknown)
                AddRef();
            else
                m_owner->m_outer->AddRef();
            return S_OK;
        }
        ULONG AddRef() override { return m_refs.Add(); }
        ULONG Release() override
        {
            // Inner is a member of the driver it deletes, so nothing of it may be touched
            // afterwards.
            return m_refs.Release([this] { delete m_owner; });
        }

    private:
        FakeDriver* m_owner;
        RefCount m_refs;
    };

    Inner m_inner{this};
    // Kept without a reference: the outer object owns this one, and a counted pointer back would
    // keep both alive for good.
    IUnknown* m_outer;
    // The driver's own reference to the tree; null until the first client initializes and again
    // after the last one leaves.
    IWiaDrvItem* m_root = nullptr;
    LONG m_clients = 0;

    HRESULT QueryInterface(REFIID riid, void** ppv) override { return m_outer->QueryInterface(riid, ppv); }
    ULONG AddRef() override { return m_outer->AddRef(); }
    ULONG Release() override { return m_outer->Release(); }

    // None of the IStiUSD calls takes a CallGuard, so they do not show up in the overlap count.
    HRESULT Initialize(IStiDeviceControl*, DWORD, HKEY) override { return S_OK; }
    HRESULT GetCapabilities(STI_USD_CAPS*) override { return E_NOTIMPL; }
    HRESULT GetStatus(STI_DEVICE_STATUS*) override { return E_NOTIMPL; }
    HRESULT DeviceReset() override { return S_OK; }
    HRESULT Diagnostic(STI_DIAG*) override { return E_NOTIMPL; }
    HRESULT Escape(DWORD, void*, DWORD, void*, DWORD, DWORD*) override { return E_NOTIMPL; }
    HRESULT GetLastError(DWORD*) override { return E_NOTIMPL; }
    HRESULT LockDevice() override { return S_OK; }
    HRESULT UnLockDevice() override { return S_OK; }
    HRESULT RawReadData(void*, DWORD*, void*) override { return E_NOTIMPL; }
    HRESULT RawWriteData(void*, DWORD, void*) override { return E_NOTIMPL; }
    HRESULT RawReadCommand(void*, DWORD*, void*) override { return E_NOTIMPL; }
    HRESULT RawWriteCommand(void*, DWORD, void*) override { return E_NOTIMPL; }
    HRESULT SetNotificationHandle(HANDLE) override { return S_OK; }
    HRESULT GetNotificationData(STINOTIFY*) override { return E_NOTIMPL; }
    HRESULT GetLastErrorInfo(STI_ERROR_INFO*) override { return E_NOTIMPL; }

    HRESULT drvInitializeWia(BYTE*, LONG, BSTR, BSTR, IUnknown*, IUnknown*, IWiaDrvItem** root, IUnknown**,
                             LONG* deviceError) override
    {
        CallGuard guard;
        *deviceError = 0;
        // The first client builds the tree and later ones share it: a second call only raises
        // m_clients to 2.
        if (!m_root)
        {
            BstrHolder name(SysAllocString(L"Root"));
            BstrHolder fullName(SysAllocString(L"FAKE\\Root"));
            wiasCreateDrvItem(WiaItemTypeFolder | WiaItemTypeRoot | WiaItemTypeDevice, name.Get(),
                              fullName.Get(), this, 8, nullptr, &m_root);
            BstrHolder childName(SysAllocString(L"Child"));
            BstrHolder childFull(SysAllocString(L"FAKE\\Root\\Child"));
            IWiaDrvItem* child = nullptr;
            wiasCreateDrvItem(WiaItemTypeImage | WiaItemTypeFile | WiaItemTypeTransfer, childName.Get(),
                              childFull.Get(), this, 8, nullptr, &child);
            child->AddItemToFolder(m_root);
            child->Release();
        }
        ++m_clients;
        // Handed out without an AddRef; the reference stays with m_root until the last client
        // leaves or the driver is destroyed.
        if (root)
            *root = m_root;
        return S_OK;
    }
    HRESULT drvUnInitializeWia(BYTE*) override
    {
        CallGuard guard;
        // With two clients the first call leaves 1 and keeps the tree. The second reaches 0, and
        // the tree is unlinked before its reference goes; the null lets a later client build a new
        // one.
        if (--m_clients <= 0 && m_root)
        {
            m_clients = 0;
            m_root->UnlinkItemTree(WiaItemTypeDisconnected);
            m_root->Release();
            m_root = nullptr;
        }
        return S_OK;
    }
    HRESULT drvInitItemProperties(BYTE* context, LONG, LONG* deviceError) override
    {
        CallGuard guard;
        *deviceError = 0;
        LONG flags = 0;
        wiasGetItemType(context, &flags);
        // The root gets no properties of its own, so only the child can be read and written by
        // these ids.
        if (flags & WiaItemTypeRoot)
            return S_OK;
        // The starting values, 1 and 100, already keep the hundredfold relation that validation
        // maintains.
        HRESULT hr = AddLong(context, kValue, L"Value", 1);
        return SUCCEEDED(hr) ? AddLong(context, kSide, L"Side", 100) : hr;
    }
    HRESULT drvValidateItemProperties(BYTE* context, LONG, ULONG, const PROPSPEC*, LONG* deviceError) override
    {
        CallGuard guard;
        *deviceError = 0;
        LONG value = 0;
        wiasReadPropLong(context, kValue, &value, nullptr, TRUE);
        // Derived values are written first, as a validation does.
        wiasWritePropLong(context, kSide, value * 100);
        // For 13, kSide already holds 1300 at this point; for 7 it holds 700 and the write stands.
        return value == 13 ? E_INVALIDARG : S_OK;
    }
    HRESULT drvReadItemProperties(BYTE*, LONG, ULONG, const PROPSPEC*, LONG* deviceError) override
    {
        CallGuard guard;
        *deviceError = 0;
        return S_OK;
    }
    HRESULT drvDeviceCommand(BYTE*, LONG, const GUID*, IWiaDrvItem**, LONG* deviceError) override
    {
        CallGuard guard;
        *deviceError = 0;
        return S_OK;
    }
    HRESULT drvAcquireItemData(BYTE*, LONG, PMINIDRV_TRANSFER_CONTEXT transfer, LONG* deviceError) override
    {
        CallGuard guard;
        *deviceError = 0;
        // Exactly one lock must be held: 0 means the host did not lock the device, 2 that it
        // locked twice.
        if (g_locked.load() != 1)
            return E_UNEXPECTED;
        IWiaMiniDrvTransferCallback* callback = nullptr;
        // A caller without a transfer callback gets success and no data, which lets a test check
        // the locking alone.
        if (!transfer || !transfer->pIWiaMiniDrvCallBack ||
            FAILED(transfer->pIWiaMiniDrvCallBack->QueryInterface(IID_IWiaMiniDrvTransferCallback,
                                                                  reinterpret_cast<void**>(&callback))))
            return S_OK;
        BstrHolder name(SysAllocString(L"Child"));
        BstrHolder fullName(SysAllocString(L"FAKE\\Root\\Child"));
        IStream* stream = nullptr;
        HRESULT hr = callback->GetNextStream(0, name.Get(), fullName.Get(), &stream);
        // Each round writes 4 bytes before its message, so a complete file has 12, though every
        // message reports 4.
        for (LONG percent : {0, 50, 100})
        {
            // Tested before each write, this stops on a refused stream, a failure, or S_FALSE from
            // the last message.
            if (hr != S_OK)
                break;
            ULONG written = 0;
            hr = stream->Write("fake", 4, &written);
            WiaTransferParams params{WIA_TRANSFER_MSG_STATUS, percent, 4, 0};
            if (SUCCEEDED(hr))
                hr = callback->SendMessage(0, &params);
        }
        if (stream)
            stream->Release();
        callback->Release();
        // S_FALSE is the application skipping or cancelling, which ends the acquisition early but
        // is no driver error.
        return hr == S_FALSE ? S_OK : hr;
    }
    HRESULT drvWriteItemProperties(BYTE*, LONG, PMINIDRV_TRANSFER_CONTEXT, LONG*) override { return S_OK; }
    HRESULT drvLockWiaDevice(BYTE*, LONG, LONG*) override
    {
        // Counted without a CallGuard; drvAcquireItemData checks the number and FakeDriverLocks
        // reports it.
        ++g_locked;
        return S_OK;
    }
    HRESULT drvUnLockWiaDevice(BYTE*, LONG, LONG*) override
    {
        --g_locked;
        return S_OK;
    }
    HRESULT drvAnalyzeItem(BYTE*, LONG, LONG*) override { return E_NOTIMPL; }
    HRESULT drvGetDeviceErrorStr(LONG, LONG, LPOLESTR*, LONG*) override { return E_NOTIMPL; }
    HRESULT drvGetCapabilities(BYTE*, LONG, LONG* count, WIA_DEV_CAP_DRV** caps, LONG*) override
    {
        *count = 0;
        *caps = nullptr;
        return S_OK;
    }
    HRESULT drvDeleteItem(BYTE*, LONG, LONG*) override { return E_NOTIMPL; }
    HRESULT drvFreeDrvItemContext(LONG, BYTE*, LONG*) override { return S_OK; }
    HRESULT drvGetWiaFormatInfo(BYTE*, LONG, LONG*, WIA_FORMAT_INFO**, LONG*) override { return E_NOTIMPL; }
    HRESULT drvNotifyPnpEvent(const GUID*, BSTR, ULONG) override { return S_OK; }

private:
    // Private, so that only Inner's last Release destroys the driver. It drops a tree left by
    // clients that were never uninitialized.
    ~FakeDriver()
    {
        if (m_root)
            m_root->Release();
    }
    friend class Inner;
};

class Factory final : public IClassFactory
{
public:
    HRESULT QueryInterface(REFIID, void** ppv) override
    {
        *ppv = this;
        return S_OK;
    }
    // The one factory is a static object, so its references are not counted and Release never
    // deletes it.
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
    HRESULT CreateInstance(IUnknown* outer, REFIID, void** ppv) override
    {
        // The caller gets Inner, not the driver's delegating IUnknown, whose calls would only lead
        // back to the outer object.
        auto* driver = new FakeDriver(outer);
        *ppv = &driver->m_inner;
        return S_OK;
    }
    HRESULT LockServer(BOOL) override { return S_OK; }
};

} // namespace

KVN_COM_EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID, void** ppv)
{
    static Factory factory;
    if (clsid != kFakeClsid)
        return CLASS_E_CLASSNOTAVAILABLE;
    *ppv = &factory;
    return S_OK;
}

KVN_COM_EXPORT HRESULT DllCanUnloadNow()
{
    return S_FALSE; // statics of this library stay
}

KVN_COM_EXPORT int FakeDriverLocks()
{
    // Returns to 0 once each lock has been matched by an unlock.
    return g_locked.load();
}

KVN_COM_EXPORT int FakeDriverOverlaps()
{
    // A running total that nothing resets, so a test compares it before and after its own calls.
    return g_overlaps.load();
}
