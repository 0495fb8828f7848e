// The extension as a component library, loaded by name as an imaging
// application loads it: its class object, the lock count that decides
// whether it may be unloaded, and the transfer callback's stream handling.

#include "platform/com/comptr.h"
#include "platform/com/refcounted.h"
#include "platform/wia/wiaappinterfaces.h"
#include "wiauiextension/csimplewiacallback2.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <functional>

namespace
{

// Has to equal the class id built into the library, or DllGetClassObject answers
// CLASS_E_CLASSNOTAVAILABLE.
const CLSID kExtensionClass = {0xA8E0F37B, 0x6C21, 0x4D9E, {0xB2, 0x74, 0x0E, 0x6D, 0x91, 0xA5, 0xC4, 0x8F}};

class ExtensionLibrary : public testing::Test
{
protected:
    void SetUp() override
    {
        // RTLD_NOW resolves the library's functions at once, so an undefined one fails here with a
        // dlerror text and not at its first call. RTLD_LOCAL keeps its symbols out of the lookup
        // for libraries loaded later, which leaves dlsym as the way in.
        m_handle = ::dlopen(KVN_WIA_UI_EXTENSION, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(nullptr, m_handle) << ::dlerror();
        getClassObject =
            reinterpret_cast<DllGetClassObjectFunction>(::dlsym(m_handle, kDllGetClassObjectName));
        canUnloadNow = reinterpret_cast<DllCanUnloadNowFunction>(::dlsym(m_handle, kDllCanUnloadNowName));
        // Registering and unregistering have the same signature, so one function type serves both.
        registerServer =
            reinterpret_cast<DllRegisterServerFunction>(::dlsym(m_handle, kDllRegisterServerName));
        unregisterServer =
            reinterpret_cast<DllRegisterServerFunction>(::dlsym(m_handle, kDllUnregisterServerName));
        ASSERT_TRUE(getClassObject && canUnloadNow && registerServer && unregisterServer);
    }
    // The library stays loaded: it installed wx's application factory.

    void* m_handle = nullptr;
    DllGetClassObjectFunction getClassObject = nullptr;
    DllCanUnloadNowFunction canUnloadNow = nullptr;
    DllRegisterServerFunction registerServer = nullptr;
    DllRegisterServerFunction unregisterServer = nullptr;
};

TEST_F(ExtensionLibrary, ClassObjectAndLockCountStepByStep)
{
    // Shared by the steps: one step fills factory or extension and later ones use it, so the steps
    // depend on their order and cannot be run singly.
    IClassFactory* factory = nullptr;
    IWiaUIExtension2* extension = nullptr;
    // An address that is neither null nor usable, so that a call that clears the pointer can be
    // told from one that leaves it alone.
    void* out = reinterpret_cast<void*>(0x1);
    const struct Step
    {
        const char* what;
        // The table just stores the calls; the loop at the end runs them. They capture by
        // reference so that they see the pointers as earlier steps left them.
        std::function<HRESULT()> run;
        HRESULT expected;
        // S_OK when nothing holds the library, S_FALSE while an object or a server lock does.
        HRESULT unload;         // DllCanUnloadNow afterwards
        bool clearsOut = false; // the step's out pointer is `out`, set to null on failure
    } steps[] = {
        {"no out pointer", [&] { return getClassObject(kExtensionClass, IID_IClassFactory, nullptr); },
         E_INVALIDARG, S_OK},
        {"another class",
         [&]
         {
             // An interface id serves as a class id the library does not know. A pointer that was
             // not cleared turns the result into E_UNEXPECTED and fails the step.
             const HRESULT hr = getClassObject(IID_IClassFactory, IID_IClassFactory, &out);
             return out ? E_UNEXPECTED : hr;
         },
         CLASS_E_CLASSNOTAVAILABLE, S_OK, true},
        {"the extension's own interface from the library",
         [&] { return getClassObject(kExtensionClass, IID_IWiaUIExtension2, &out); }, E_NOINTERFACE, S_OK,
         true},
        {"the class object",
         [&]
         { return getClassObject(kExtensionClass, IID_IClassFactory, reinterpret_cast<void**>(&factory)); },
         S_OK, S_FALSE},
        {"the class object as IUnknown, then released",
         [&]
         {
             // This reference is given back at once, yet the library stays in use because factory
             // still holds the one from the step before.
             IUnknown* unknown = nullptr;
             const HRESULT hr =
                 getClassObject(kExtensionClass, IID_IUnknown, reinterpret_cast<void**>(&unknown));
             if (unknown)
                 unknown->Release();
             return hr;
         },
         S_OK, S_FALSE},
        {"class object asked for the extension interface",
         [&] { return factory->QueryInterface(IID_IWiaUIExtension2, &out); }, E_NOINTERFACE, S_FALSE, true},
        {"class object without out pointer", [&] { return factory->QueryInterface(IID_IUnknown, nullptr); },
         E_POINTER, S_FALSE},
        {"aggregated creation",
         [&] {
             // An outer object that is not null is what asks for aggregation; the class object
             // merely fills that place.
             return factory->CreateInstance(reinterpret_cast<IUnknown*>(factory), IID_IWiaUIExtension2, &out);
         },
         CLASS_E_NOAGGREGATION, S_FALSE, true},
        {"creation for an interface it does not offer",
         [&] { return factory->CreateInstance(nullptr, IID_IClassFactory, &out); }, E_NOINTERFACE, S_FALSE,
         true},
        {"creation without out pointer",
         [&] { return factory->CreateInstance(nullptr, IID_IUnknown, nullptr); }, E_POINTER, S_FALSE},
        {"the extension object",
         [&] {
             // From here on extension holds the library too, so it stays in use when the next step
             // releases the class object.
             return factory->CreateInstance(nullptr, IID_IWiaUIExtension2,
                                            reinterpret_cast<void**>(&extension));
         },
         S_OK, S_FALSE},
        {"class object released, the extension lives on",
         [&]
         {
             // factory must not be used after this. Later steps that need a class object ask the
             // library for one again.
             factory->Release();
             return S_OK;
         },
         S_OK, S_FALSE},
        {"extension asked for the class object interface",
         [&] { return extension->QueryInterface(IID_IClassFactory, &out); }, E_NOINTERFACE, S_FALSE, true},
        {"no device icon",
         [&]
         {
             // Has its own marker and check, because the loop looks at out alone.
             void* icon = reinterpret_cast<void*>(0x1);
             const HRESULT hr = extension->GetDeviceIcon(nullptr, &icon, 32);
             return icon ? E_UNEXPECTED : hr;
         },
         E_FAIL, S_FALSE},
        {"a second reference to the extension, released again",
         [&]
         {
             IUnknown* unknown = nullptr;
             const HRESULT hr = extension->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknown));
             // Release returns the number of references left, and 1 is the one extension holds.
             return unknown->Release() == 1 ? hr : E_UNEXPECTED;
         },
         S_OK, S_FALSE},
        {"the last reference to the extension",
         [&] { return extension->Release() == 0 ? S_OK : E_UNEXPECTED; }, S_OK, S_OK},
        {"a server lock",
         [&]
         {
             IClassFactory* again = nullptr;
             getClassObject(kExtensionClass, IID_IClassFactory, reinterpret_cast<void**>(&again));
             // The class object is released within the step, so the S_FALSE that follows comes
             // from the lock alone.
             const HRESULT hr = again->LockServer(TRUE);
             again->Release();
             return hr;
         },
         S_OK, S_FALSE},
        {"the server lock taken off",
         [&]
         {
             IClassFactory* again = nullptr;
             getClassObject(kExtensionClass, IID_IClassFactory, reinterpret_cast<void**>(&again));
             // The lock is taken off through a class object asked for anew: it counts for the
             // library, not for the reference it was set through.
             const HRESULT hr = again->LockServer(FALSE);
             again->Release();
             return hr;
         },
         S_OK, S_OK},
        {"registration is left to the installation", [&] { return registerServer(); }, S_OK, S_OK},
        {"and so is its removal", [&] { return unregisterServer(); }, S_OK, S_OK},
    };
    for (const Step& step : steps)
    {
        // Set again before each step, or a null left by an earlier step would pass for this one's.
        out = reinterpret_cast<void*>(0x1);
        EXPECT_EQ(step.expected, step.run()) << step.what;
        // Asked after the step has run, since the answer depends on what that step created or
        // released.
        EXPECT_EQ(step.unload, canUnloadNow()) << step.what;
        if (step.clearsOut)
        {
            EXPECT_EQ(nullptr, out) << step.what;
        }
    }
}

// A stream that counts its references.
class CountedStream final : public ScopedRefCounted<IStream>
{
public:
    // The stream offers no interfaces and moves no data; the test looks at its identity and its
    // reference count.
    HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    HRESULT Read(void*, ULONG, ULONG*) override { return E_NOTIMPL; }
    HRESULT Write(const void*, ULONG, ULONG*) override { return E_NOTIMPL; }
    HRESULT Seek(LONGLONG, DWORD, ULONGLONG*) override { return E_NOTIMPL; }
    HRESULT SetSize(ULONGLONG) override { return E_NOTIMPL; }
    HRESULT Stat(STATSTG*, DWORD) override { return E_NOTIMPL; }
    HRESULT Commit(DWORD) override { return E_NOTIMPL; }
};

TEST(TransferCallback, EveryStreamHandedOutCarriesItsOwnReference)
{
    // Lives on the stack with one reference for its creator, so the callback has to let go of it
    // before the test ends.
    CountedStream stream;
    auto* callback = new CSimpleWIACallback2(&stream);
    EXPECT_EQ(2u, stream.References()); // the creator's and the callback's

    IStream* first = nullptr;
    IStream* second = nullptr;
    ASSERT_EQ(S_OK, callback->GetNextStream(0, nullptr, nullptr, &first));
    ASSERT_EQ(S_OK, callback->GetNextStream(0, nullptr, nullptr, &second));
    EXPECT_EQ(static_cast<IStream*>(&stream), first);
    EXPECT_EQ(first, second); // the same file for every file of the transfer
    // Two from before and one for each stream handed out. A receiver can therefore release its
    // stream without taking away the reference the callback itself holds.
    EXPECT_EQ(4u, stream.References());
    first->Release();
    second->Release();
    EXPECT_EQ(2u, stream.References());

    WiaTransferParams params{};
    params.lMessage = WIA_TRANSFER_MSG_STATUS;
    EXPECT_EQ(S_OK, callback->TransferCallback(0, &params));
    // A missing out pointer is reported as E_POINTER, although there is a stream to hand out.
    EXPECT_EQ(E_POINTER, callback->GetNextStream(0, nullptr, nullptr, nullptr));

    IWiaTransferCallback* asCallback = nullptr;
    void* other = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(S_OK,
              callback->QueryInterface(IID_IWiaTransferCallback, reinterpret_cast<void**>(&asCallback)));
    EXPECT_EQ(E_NOINTERFACE, callback->QueryInterface(IID_IStream, &other));
    EXPECT_EQ(nullptr, other);
    // QueryInterface had raised the callback's count to 2, so this Release leaves 1. The next one
    // leaves 0, which destroys the callback and drops its reference to the stream.
    EXPECT_EQ(1u, asCallback->Release());
    EXPECT_EQ(0u, callback->Release());
    EXPECT_EQ(1u, stream.References()); // only the creator's is left
}

TEST(TransferCallback, WithoutAStreamItHandsOutNothing)
{
    auto* callback = new CSimpleWIACallback2(nullptr);
    // Not null beforehand, so the null check below proves that the failed call cleared it.
    IStream* stream = reinterpret_cast<IStream*>(0x1);
    EXPECT_EQ(E_FAIL, callback->GetNextStream(0, nullptr, nullptr, &stream));
    EXPECT_EQ(nullptr, stream);
    EXPECT_EQ(0u, callback->Release());
}

} // namespace
