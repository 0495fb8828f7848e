// A driver object created through the library's class object, initialised
// as the service would, with item contexts of its own.

#pragma once

#include "wiadriver/cwiadriver.h"

#include "platform/com/stringcopy.h"
#include "platform/com/traceformat.h"
#include "platform/wia/wiaeventqueue.h"
#include "platform/wia/wiaservicelog.h"
#include "platform/wia/wiaserviceitem.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <atomic>
#include <string>
#include <vector>

// Declared by hand so that SetUp can call DllGetClassObject directly, without COM registration or
// activation.
KVN_COM_EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** ppv);
KVN_COM_EXPORT HRESULT DllCanUnloadNow();
KVN_COM_EXPORT HRESULT DllRegisterServer();
KVN_COM_EXPORT HRESULT DllUnregisterServer();

namespace wiatest
{

// The device control that Initialize hands to the driver. It is a member of the fixture, so the
// reference counts are constants and Release deletes nothing.
class PortControl final : public IStiDeviceControl
{
public:
    HRESULT QueryInterface(REFIID, void** ppv) override
    {
        *ppv = nullptr;
        // COM wants the out pointer null whenever an interface is refused.
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
    HRESULT GetMyDevicePortName(LPWSTR buffer, DWORD chars) override
    {
        if (fail != S_OK)
            return fail;
        return StringCchCopyW(buffer, chars, L"torvo://127.0.0.1");
    }
    // Any other value makes the port name query return it, which lets a test fail the driver's
    // initialisation.
    HRESULT fail = S_OK;
};

// Whether the service log holds a line with exactly this text.
inline bool Logged(const std::string& text, bool error)
{
    for (const WiaLogLine& line : WiaServiceLogLines())
    {
        if (line.text == text && line.error == error)
            return true;
    }
    return false;
}

// Unlike Logged, counts error and ordinary lines alike.
inline int CountLogged(const std::string& text)
{
    int n = 0;
    for (const WiaLogLine& line : WiaServiceLogLines())
        n += line.text == text ? 1 : 0;
    return n;
}

// Holds one driver object, a context item to call with and references on the items last listed.
// SetUp neither initialises nor connects the driver; a test calls Initialize, then Connect, which
// also fills m_items.
class DriverFixture : public testing::Test
{
protected:
    void SetUp() override
    {
        ClearWiaServiceLogLines();
        TakeWiaEvents();
        IClassFactory* factory = nullptr;
        ASSERT_EQ(
            DllGetClassObject(CLSID_KVNWiaDriver, IID_IClassFactory, reinterpret_cast<void**>(&factory)),
            S_OK);
        ASSERT_EQ(factory->CreateInstance(nullptr, IID_IWiaMiniDrv, reinterpret_cast<void**>(&m_mini)), S_OK);
        factory->Release();
        // m_driver and m_sti point into the object that m_mini refers to and hold no references of
        // their own, so TearDown releases m_mini alone.
        m_driver = static_cast<CWiaDriver*>(m_mini);
        m_sti = static_cast<IStiUSD*>(m_driver);
        m_context = NewItem(WiaItemTypeFolder, L"Context", L"KVN0000");
    }

    // The pointers keep their old values afterwards. A test that calls this itself must run SetUp
    // again before it uses them.
    void TearDown() override
    {
        ReleaseItems();
        if (m_mini)
            m_mini->Release();
        m_context->Release();
    }

    // The new item is outside the driver's tree, and its one reference is the caller's to release.
    static WiaServiceItem* NewItem(LONG flags, const wchar_t* name, const wchar_t* fullName)
    {
        BstrHolder n(SysAllocString(name));
        BstrHolder f(SysAllocString(fullName));
        IWiaDrvItem* item = nullptr;
        EXPECT_EQ(wiasCreateDrvItem(flags, n.Get(), f.Get(), Dummy(), 8, nullptr, &item), S_OK);
        return static_cast<WiaServiceItem*>(item);
    }

    // An owner address for such items that is not null and not the driver. It points to an int, so
    // nothing may be called through it.
    static IWiaMiniDrv* Dummy()
    {
        static int marker;
        return reinterpret_cast<IWiaMiniDrv*>(&marker);
    }

    HRESULT Initialize()
    {
        int key = 0;
        return m_sti->Initialize(&m_control, STI_VERSION_REAL, &key);
    }

    // drvInitializeWia as a client; the driver's tree then shown in m_items.
    HRESULT Connect(const wchar_t* deviceId = L"KVN0000", const wchar_t* rootName = L"KVN0000\\Root")
    {
        BstrHolder id(SysAllocString(deviceId));
        BstrHolder root(SysAllocString(rootName));
        IWiaDrvItem* rootItem = nullptr;
        IUnknown* inner = reinterpret_cast<IUnknown*>(1);
        LONG deviceError = -1;
        const HRESULT hr = m_mini->drvInitializeWia(m_context->Context(), 0, id.Get(), root.Get(), nullptr,
                                                    nullptr, &rootItem, &inner, &deviceError);
        EXPECT_EQ(inner, nullptr);
        EXPECT_EQ(deviceError, 0);
        // Also runs after a failed connect; without a tree it leaves m_items empty.
        ShowTree();
        return hr;
    }

    // Takes references on the driver's current tree, as the service does,
    // and gives the root its device id.
    void ShowTree()
    {
        // Pointers obtained from Item earlier may dangle after this unless the test took its own
        // reference.
        ReleaseItems();
        WiaServiceItem* root = WiaServiceItem::CurrentRoot(m_mini);
        if (!root)
            return;
        m_items.push_back(root);
        // Walks the tree breadth first, parents before children. m_items grows inside the loop, so
        // an index is used: push_back can invalidate iterators.
        for (std::size_t i = 0; i < m_items.size(); ++i)
        {
            for (WiaServiceItem* child : m_items[i]->Children())
                m_items.push_back(child);
        }
        PROPID ids[] = {WIA_DIP_DEV_ID};
        LPOLESTR names[] = {const_cast<LPOLESTR>(L"Unique Device ID")};
        root->Properties().SetNames(1, ids, names);
        EXPECT_EQ(
            wiasWritePropStr(root->Context(), WIA_DIP_DEV_ID, BstrHolder(SysAllocString(L"KVN0000")).Get()),
            S_OK);
    }

    void ReleaseItems()
    {
        for (WiaServiceItem* item : m_items)
            item->Release();
        m_items.clear();
    }

    // Returns null if no listed item has the name. The pointer is borrowed from m_items, so the
    // caller does not release it.
    WiaServiceItem* Item(const std::wstring& name)
    {
        for (WiaServiceItem* item : m_items)
        {
            if (item->Name() == name)
                return item;
        }
        return nullptr;
    }

    IWiaMiniDrv* m_mini = nullptr;
    IStiUSD* m_sti = nullptr;
    CWiaDriver* m_driver = nullptr;
    PortControl m_control;
    WiaServiceItem* m_context = nullptr;
    std::vector<WiaServiceItem*> m_items;
};

} // namespace wiatest
