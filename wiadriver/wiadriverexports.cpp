// The library's entry points: module attach and detach, the class object,
// whether the library may be unloaded, and (empty) registration.

#include "wiadriver/cwiadriver.h"
#include "wiadriver/cwiadriverclassfactory.h"
#include "wiadriver/wiadriverlog.h"
#include "wiadriver/wiadriverstrings.h"

#include "platform/com/stringtable.h"

#include <new>
#include <sys/syscall.h>
#include <unistd.h>

HINSTANCE g_hInst = nullptr;
std::atomic<long> g_cObjects{0};
std::atomic<long> g_cServerLocks{0};

constexpr DWORD DLL_PROCESS_DETACH = 0;
constexpr DWORD DLL_PROCESS_ATTACH = 1;
constexpr DWORD DLL_THREAD_ATTACH = 2;
constexpr DWORD DLL_THREAD_DETACH = 3;

KVN_COM_EXPORT BOOL DllMain(HINSTANCE instance, DWORD reason, void*)
{
    g_hInst = instance;
    const unsigned process = static_cast<unsigned>(::getpid());
    const unsigned thread = static_cast<unsigned>(::syscall(SYS_gettid));
    switch (reason)
    {
    case DLL_PROCESS_ATTACH:
        // Thread notifications are never sent here; nothing to turn off.
        RegisterDriverStrings(instance);
        WIAS_TRACE("DLL_PROCESS_ATTACH (process: %u, thread: %u)", process, thread);
        break;
    case DLL_PROCESS_DETACH:
        WIAS_TRACE("DLL_PROCESS_DETACH (process: %u, thread: %u)", process, thread);
        UnregisterModuleStrings(instance);
        break;
    default:
        break;
    }
    return TRUE;
}

namespace
{

// The loader's counterpart of the platform's attach and detach calls.
__attribute__((constructor)) void AttachModule()
{
    DllMain(ModuleHandleOf(reinterpret_cast<const void*>(&AttachModule)), DLL_PROCESS_ATTACH, nullptr);
}

__attribute__((destructor)) void DetachModule()
{
    DllMain(ModuleHandleOf(reinterpret_cast<const void*>(&AttachModule)), DLL_PROCESS_DETACH, nullptr);
}

} // namespace

KVN_COM_EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** ppv)
{
    WIAS_ENTRY("DllGetClassObject");
    if (!ppv)
    {
        WIAS_ERROR("DllGetClassObject", "Invalid parameters, hr = 0x%08X", HRX(E_INVALIDARG));
        return E_INVALIDARG;
    }
    *ppv = nullptr;
    if (clsid != CLSID_KVNWiaDriver)
    {
        WIAS_ERROR("DllGetClassObject", "Class not available, hr = 0x%08X (CLASS_E_CLASSNOTAVAILABLE)",
                   HRX(CLASS_E_CLASSNOTAVAILABLE));
        return CLASS_E_CLASSNOTAVAILABLE;
    }
    auto* factory = new (std::nothrow) CWiaDriverClassFactory();
    if (!factory)
    {
        WIAS_ERROR("DllGetClassObject", "Failed to allocate WIA driver class factory object, hr = 0x%08X",
                   HRX(E_OUTOFMEMORY));
        return E_OUTOFMEMORY;
    }
    const HRESULT hr = factory->QueryInterface(riid, ppv);
    factory->Release();
    return hr;
}

KVN_COM_EXPORT HRESULT DllCanUnloadNow()
{
    // Not while an object of the library lives or a factory is locked.
    return g_cObjects.load() == 0 && g_cServerLocks.load() == 0 ? S_OK : S_FALSE;
}

KVN_COM_EXPORT HRESULT DllRegisterServer()
{
    return S_OK;
}

KVN_COM_EXPORT HRESULT DllUnregisterServer()
{
    return S_OK;
}
