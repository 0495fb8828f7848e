/*
 * Creates extension objects for COM and turns references to the static class object, and server
 * locks, into library locks, so the library stays loaded while a client holds either.
 */
#include "wiauiextension/cuiext2classobject.h"

#include "wiauiextension/cwiauiextension2.h"
#include "wiauiextension/modulelock.h"

#include <new>

const CLSID CLSID_KVNWIA2UIExtension = {
    0xA8E0F37B, 0x6C21, 0x4D9E, {0xB2, 0x74, 0x0E, 0x6D, 0x91, 0xA5, 0xC4, 0x8F}};

CUIExt2ClassObject& CUIExt2ClassObject::Instance()
{
    static CUIExt2ClassObject object;
    return object;
}

HRESULT CUIExt2ClassObject::QueryInterface(REFIID riid, void** ppv)
{
    return QueryInterfaceFromTable(riid, ppv, {{IID_IClassFactory, static_cast<IClassFactory*>(this)}});
}

ULONG CUIExt2ClassObject::AddRef()
{
    modulelock::Lock();
    // A fixed value, not a real count; the static object is never deleted.
    return 2;
}

ULONG CUIExt2ClassObject::Release()
{
    modulelock::Unlock();
    return 1;
}

HRESULT CUIExt2ClassObject::CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppv)
{
    if (!ppv)
        return E_POINTER;
    *ppv = nullptr;
    if (pUnkOuter)
        return CLASS_E_NOAGGREGATION;
    auto* extension = new (std::nothrow) CWiaUIExtension2();
    if (!extension)
        return E_OUTOFMEMORY;
    // On success the count goes from 1 to 2, and the Release below leaves the caller as sole
    // owner.
    const HRESULT hr = extension->QueryInterface(riid, ppv);
    extension->Release(); // an interface it does not offer leaves it deleted
    return hr;
}

HRESULT CUIExt2ClassObject::LockServer(BOOL lock)
{
    if (lock)
        modulelock::Lock();
    else
        modulelock::Unlock();
    return S_OK;
}
