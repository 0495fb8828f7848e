/*
 * Creates the driver object for COM callers and feeds the module's two counters, one of live
 * objects and one of server locks. The factory adds itself to g_cObjects for as long as it exists.
 * CreateInstance builds a CWiaDriver, asks it for the wanted interface and then gives up its own
 * reference, so on success the caller's reference is what keeps the driver alive.
 */
#include "wiadriver/cwiadriverclassfactory.h"

#include "wiadriver/cwiadriver.h"
#include "wiadriver/wiadriverlog.h"

#include <new>
#include <unistd.h>

CWiaDriverClassFactory::CWiaDriverClassFactory()
{
    ++g_cObjects;
}

CWiaDriverClassFactory::~CWiaDriverClassFactory()
{
    WIAS_TRACE("IClassFactory::Release, deleting driver class factory object..");
    --g_cObjects;
}

HRESULT CWiaDriverClassFactory::QueryInterface(REFIID riid, void** ppv)
{
    if (!ppv)
        return E_INVALIDARG;
    return QueryInterfaceFromTable(riid, ppv, {{IID_IClassFactory, static_cast<IClassFactory*>(this)}});
}

// Errors are gathered in hr rather than returned at once, so that each path ends in the
// WIAS_RESULT line.
HRESULT CWiaDriverClassFactory::CreateInstance(IUnknown* outer, REFIID riid, void** ppv)
{
    WIAS_ENTRY("CWiaDriverClassFactory::CreateInstance");
    HRESULT hr = S_OK;
    if (!ppv)
    {
        hr = E_INVALIDARG;
        WIAS_ERROR("CWiaDriverClassFactory::CreateInstance", "Invalid parameter, hr = 0x%08X", HRX(hr));
    }
    else
    {
        *ppv = nullptr;
        // COM's aggregation rule: an outer object must first ask for the inner IUnknown, because
        // the other interfaces delegate their reference counting to the outer one.
        if (outer && riid != IID_IUnknown)
            hr = CLASS_E_NOAGGREGATION;
    }
    if (SUCCEEDED(hr))
    {
        auto* driver = new (std::nothrow) CWiaDriver(outer);
        if (!driver)
        {
            hr = E_OUTOFMEMORY;
            WIAS_ERROR("CWiaDriverClassFactory::CreateInstance",
                       "Failed to allocate WIA driver class object, hr = 0x%08X", HRX(hr));
        }
        else
        {
            // The non-delegating pair acts on the driver itself; under aggregation the ordinary
            // calls would go to the outer object.
            hr = driver->NonDelegatingQueryInterface(riid, ppv);
            // A failed query leaves only this reference: the object goes.
            driver->NonDelegatingRelease();
            if (SUCCEEDED(hr))
                WIAS_TRACE("IClassFactory::CreateInstance, created main driver object (%p, process: %u)",
                           static_cast<void*>(driver), static_cast<unsigned>(::getpid()));
        }
    }
    WIAS_RESULT("CWiaDriverClassFactory::CreateInstance", hr);
    return hr;
}

// An unlock at a count of zero changes nothing and still returns S_OK.
HRESULT CWiaDriverClassFactory::LockServer(BOOL lock)
{
    // Counted, so that the library is not unloaded under a locked factory.
    if (lock)
        ++g_cServerLocks;
    else if (g_cServerLocks.load() > 0)
        --g_cServerLocks;
    return S_OK;
}
