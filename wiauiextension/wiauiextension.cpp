// The component entry points of the user-interface extension.

#include "platform/wia/wiaappinterfaces.h"
#include "wiauiextension/cuiext2classobject.h"
#include "wiauiextension/modulelock.h"

KVN_COM_EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** ppv)
{
    if (!ppv)
        return E_INVALIDARG;
    *ppv = nullptr;
    if (clsid != CLSID_KVNWIA2UIExtension)
        return CLASS_E_CLASSNOTAVAILABLE;
    if (riid != IID_IUnknown && riid != IID_IClassFactory)
        return E_NOINTERFACE;
    CUIExt2ClassObject& object = CUIExt2ClassObject::Instance();
    object.AddRef();
    *ppv = static_cast<IClassFactory*>(&object);
    return S_OK;
}

KVN_COM_EXPORT HRESULT DllCanUnloadNow()
{
    return modulelock::Count() == 0 ? S_OK : S_FALSE;
}

// The class and the device's extension are registered by the installation.
KVN_COM_EXPORT HRESULT DllRegisterServer()
{
    return S_OK;
}

KVN_COM_EXPORT HRESULT DllUnregisterServer()
{
    return S_OK;
}
