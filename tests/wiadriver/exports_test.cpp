/*
 * Calls the driver library through its exported functions, as COM would, and checks result codes,
 * out pointers and reference counts. A class object comes from DllGetClassObject, the factory
 * makes driver objects with or without an outer object, and DllCanUnloadNow tells whether the
 * library may go. The object and lock counts belong to the library and not to a test, so a
 * reference left over in one test would spoil the counts expected in the next.
 */
#include "driverfixture.h"

#include "platform/com/refcounted.h"
#include "wiadriver/wiadriverlog.h"

namespace
{

using wiatest::Logged;

// An id that stands for an unknown interface and, since CLSID and IID are both GUIDs, for an
// unknown class too. Its fields differ from one another, so the logged text also proves their
// order.
const IID kOtherIid = {0x12345678, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};

// An aggregating object that counts what the driver's interfaces send it.
class CountingOuter final : public ScopedRefCounted<IUnknown>
{
public:
    // Answers IUnknown with itself and passes other requests to the inner object, as COM
    // aggregation requires: a client must get the same identity from whichever interface it asks.
    // The count goes up before the branch, so requests for IUnknown are counted too.
    HRESULT QueryInterface(REFIID riid, void** ppv) override
    {
        ++queries;
        if (riid == IID_IUnknown)
        {
            *ppv = this;
            // A pointer handed out by QueryInterface carries its own reference, which the receiver
            // releases.
            AddRef();
            return S_OK;
        }
        return inner ? inner->QueryInterface(riid, ppv) : E_NOINTERFACE;
    }
    // Borrowed: the test that sets it releases it. It must be the IUnknown that CreateInstance
    // returned, because that one answers queries itself; a delegating interface would send the
    // query back here without end.
    IUnknown* inner = nullptr;
    int queries = 0;
};

TEST(DriverExports, ClassObjectRequests)
{
    struct Case
    {
        const char* name;
        const CLSID* clsid;
        const IID* iid;
        bool withOut;
        HRESULT expected;
        bool handsOut;
    } cases[] = {
        {"factory", &CLSID_KVNWiaDriver, &IID_IClassFactory, true, S_OK, true},
        {"unknown of the factory", &CLSID_KVNWiaDriver, &IID_IUnknown, true, S_OK, true},
        {"other interface", &CLSID_KVNWiaDriver, &kOtherIid, true, E_NOINTERFACE, false},
        {"other class", &kOtherIid, &IID_IClassFactory, true, CLASS_E_CLASSNOTAVAILABLE, false},
        {"no out pointer", &CLSID_KVNWiaDriver, &IID_IClassFactory, false, E_INVALIDARG, false},
    };
    for (const Case& c : cases)
    {
        // Starts as a non-null value, so the null expected after a refusal proves that the call
        // cleared the pointer.
        void* out = reinterpret_cast<void*>(1);
        EXPECT_EQ(DllGetClassObject(*c.clsid, *c.iid, c.withOut ? &out : nullptr), c.expected) << c.name;
        // Without an out argument the variable still holds 1, which must be neither checked nor
        // released.
        if (!c.withOut)
            continue;
        EXPECT_EQ(out != nullptr, c.handsOut) << c.name;
        if (out)
            static_cast<IUnknown*>(out)->Release();
    }
    EXPECT_EQ(DllCanUnloadNow(), S_OK) << "every factory went";
}

TEST(DriverExports, CreateInstanceRequests)
{
    IClassFactory* factory = nullptr;
    ASSERT_EQ(DllGetClassObject(CLSID_KVNWiaDriver, IID_IClassFactory, reinterpret_cast<void**>(&factory)),
              S_OK);
    CountingOuter outer;
    // With an outer object, creation may ask for IUnknown alone, since the outer object needs the
    // inner one's own IUnknown to control it. The unknown interface shows the order of the checks:
    // plain creation gives E_NOINTERFACE, aggregated creation gives CLASS_E_NOAGGREGATION before
    // the interface matters.
    struct Case
    {
        const char* name;
        IUnknown* outer;
        const IID* iid;
        HRESULT expected;
    } cases[] = {
        {"plain, mini-driver", nullptr, &IID_IWiaMiniDrv, S_OK},
        {"plain, still-image", nullptr, &IID_IStiUSD, S_OK},
        {"plain, unknown", nullptr, &IID_IUnknown, S_OK},
        {"plain, other", nullptr, &kOtherIid, E_NOINTERFACE},
        {"aggregated, unknown", &outer, &IID_IUnknown, S_OK},
        {"aggregated, mini-driver", &outer, &IID_IWiaMiniDrv, CLASS_E_NOAGGREGATION},
        {"aggregated, other", &outer, &kOtherIid, CLASS_E_NOAGGREGATION},
    };
    for (const Case& c : cases)
    {
        void* out = reinterpret_cast<void*>(1);
        EXPECT_EQ(factory->CreateInstance(c.outer, *c.iid, &out), c.expected) << c.name;
        EXPECT_EQ(out != nullptr, SUCCEEDED(c.expected)) << c.name;
        if (out)
            static_cast<IUnknown*>(out)->Release();
    }
    EXPECT_EQ(factory->CreateInstance(nullptr, IID_IUnknown, nullptr), E_INVALIDARG);
    // Failed queries deleted their objects at once: only the factory lives.
    EXPECT_EQ(g_cObjects.load(), 1);
    factory->Release();
    EXPECT_EQ(g_cObjects.load(), 0);
}

TEST(DriverExports, AggregatedInterfacesCountOnTheOuterObject)
{
    IClassFactory* factory = nullptr;
    ASSERT_EQ(DllGetClassObject(CLSID_KVNWiaDriver, IID_IClassFactory, reinterpret_cast<void**>(&factory)),
              S_OK);
    CountingOuter outer;
    IUnknown* inner = nullptr;
    ASSERT_EQ(factory->CreateInstance(&outer, IID_IUnknown, reinterpret_cast<void**>(&inner)), S_OK);
    // The driver object doesn't depend on the factory that made it, so the factory can go first.
    factory->Release();
    outer.inner = inner;

    IWiaMiniDrv* mini = nullptr;
    // Asked directly, the inner IUnknown answers without passing through the outer object, which
    // is why the query count is still 0 after this. The interface it hands out counts on the outer
    // object, from 1 to 2.
    ASSERT_EQ(inner->QueryInterface(IID_IWiaMiniDrv, reinterpret_cast<void**>(&mini)), S_OK);
    EXPECT_EQ(outer.References(), 2u) << "the reference went to the outer object";
    IStiUSD* sti = nullptr;
    // This query takes the long way: the mini-driver interface passes it to the outer object,
    // which counts it and forwards it to the inner IUnknown. The new interface adds one more outer
    // reference, from 2 to 3.
    ASSERT_EQ(mini->QueryInterface(IID_IStiUSD, reinterpret_cast<void**>(&sti)), S_OK);
    EXPECT_EQ(outer.queries, 1) << "queries go through the outer object";
    EXPECT_EQ(outer.References(), 3u);
    sti->Release();
    mini->Release();
    EXPECT_EQ(outer.References(), 1u);

    void* other = reinterpret_cast<void*>(1);
    EXPECT_EQ(inner->QueryInterface(kOtherIid, &other), E_NOINTERFACE);
    EXPECT_EQ(other, nullptr);
    EXPECT_TRUE(
        Logged("Unsupported interface (0x12345678, 0x1234, 0x5678, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, "
               "0x07, 0x08), hr = 0x80004002",
               true));
    EXPECT_EQ(DllCanUnloadNow(), S_FALSE) << "a driver object lives";
    // The inner IUnknown keeps a count of its own, untouched by the interfaces above, so this one
    // release ends the driver object.
    EXPECT_EQ(inner->Release(), 0u);
    EXPECT_EQ(DllCanUnloadNow(), S_OK);
}

TEST(DriverExports, UnloadIsRefusedWhileObjectsOrLocksLive)
{
    IClassFactory* factory = nullptr;
    ASSERT_EQ(DllGetClassObject(CLSID_KVNWiaDriver, IID_IClassFactory, reinterpret_cast<void**>(&factory)),
              S_OK);
    EXPECT_EQ(DllCanUnloadNow(), S_FALSE) << "factory alive";
    EXPECT_EQ(factory->LockServer(TRUE), S_OK);
    factory->Release();
    EXPECT_EQ(DllCanUnloadNow(), S_FALSE) << "factory locked";
    // The lock outlives the factory that set it, so a second factory can take it off again. Both
    // the lock and this factory must go before unloading is allowed.
    EXPECT_EQ(DllGetClassObject(CLSID_KVNWiaDriver, IID_IClassFactory, reinterpret_cast<void**>(&factory)),
              S_OK);
    EXPECT_EQ(factory->LockServer(FALSE), S_OK);
    factory->Release();
    EXPECT_EQ(DllCanUnloadNow(), S_OK);
}

TEST(DriverExports, RegistrationDoesNothing)
{
    EXPECT_EQ(DllRegisterServer(), S_OK);
    EXPECT_EQ(DllUnregisterServer(), S_OK);
}

} // namespace
