/*
 * Drives a WiaDeviceHost against the fake driver library and checks that a refused write is
 * undone, that driver calls arrive one at a time, and that the item tree lives only while a client
 * is connected. The fixture opens the host and then connects one client, because Read and Write
 * name an item of that tree. Overlap and lock counts come from functions the driver library
 * exports.
 */
#include "platform/wia/wiadevicehost.h"
#include "platform/wia/wiaserviceitem.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <thread>

namespace
{

// Both ids must equal the driver's: its validation reads kValue and stores a hundred times that in
// kSide.
constexpr PROPID kValue = 50000;
constexpr PROPID kSide = 50001;
const char* const kChild = "FAKE\\Root\\Child";

class DeviceHost : public testing::Test
{
protected:
    void SetUp() override
    {
        WiaDeviceRegistration registration{};
        registration.deviceId = "FAKE";
        registration.driverLibrary = KVN_WIA_FAKE_DRIVER;
        registration.driverClsid = {0x4B56FA4E, 0x0001, 0x0002, {1, 2, 3, 4, 5, 6, 7, 8}};
        std::string error;
        ASSERT_EQ(m_host.Open(registration, error), S_OK) << error;
        ASSERT_EQ(m_host.ConnectClient(), S_OK);
    }

    LONG Read(PROPID id)
    {
        std::vector<WiaStoredProperty> properties;
        EXPECT_EQ(m_host.ReadProperties(kChild, {id}, properties), S_OK);
        // EXPECT_EQ lets a failed read go on, so the size is checked before indexing.
        return properties.size() == 1 ? properties[0].Value().lVal : -1;
    }

    HRESULT Write(LONG value)
    {
        PROPSPEC propSpec;
        propSpec.ulKind = PRSPEC_PROPID;
        propSpec.propid = kValue;
        PROPVARIANT variant;
        PropVariantInit(&variant);
        variant.vt = VT_I4;
        variant.lVal = value;
        return m_host.WriteProperties(kChild, 1, &propSpec, &variant);
    }

    WiaDeviceHost m_host;
};

TEST_F(DeviceHost, AWriteTheDriverRefusesIsRolledBack)
{
    EXPECT_EQ(Read(kValue), 1);
    ASSERT_EQ(Write(7), S_OK);
    EXPECT_EQ(Read(kValue), 7);
    EXPECT_EQ(Read(kSide), 700) << "the driver's validation wrote it";

    // The driver has already put 1300 in kSide when it refuses 13, so the host must restore both
    // values.
    EXPECT_EQ(Write(13), E_INVALIDARG);
    EXPECT_EQ(Read(kValue), 7) << "the refused value is gone";
    EXPECT_EQ(Read(kSide), 700) << "and so is what the validation wrote before refusing";
}

TEST_F(DeviceHost, CallsIntoTheDriverNeverOverlap)
{
    // RTLD_NOLOAD succeeds only if the library is already loaded, so these counters belong to the
    // driver the host uses.
    void* library = ::dlopen(KVN_WIA_FAKE_DRIVER, RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(library, nullptr);
    auto overlaps = reinterpret_cast<int (*)()>(::dlsym(library, "FakeDriverOverlaps"));
    ASSERT_NE(overlaps, nullptr);
    const int before = overlaps();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
    {
        threads.emplace_back(
            [this, t]
            {
                for (int i = 0; i < 20; ++i)
                {
                    if (t == 0)
                        Write(i);
                    else if (t == 1)
                        m_host.DeviceCommand("FAKE\\Root", WIA_CMD_SYNCHRONIZE);
                    else if (t == 2)
                    {
                        Read(kValue);
                        // The zeroed context has no callback, so no data moves; S_OK still shows
                        // that exactly one lock was held, since the driver otherwise returns
                        // E_UNEXPECTED.
                        MINIDRV_TRANSFER_CONTEXT transfer{};
                        EXPECT_EQ(m_host.AcquireItem(kChild, 0, transfer), S_OK)
                            << "under the driver's own lock";
                    }
                    else
                    {
                        // The fixture's client stays connected, so these pairs never take away the
                        // last client and its tree.
                        m_host.ConnectClient();
                        m_host.DisconnectClient();
                    }
                }
            });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(overlaps(), before);
    auto locks = reinterpret_cast<int (*)()>(::dlsym(library, "FakeDriverLocks"));
    ASSERT_NE(locks, nullptr);
    EXPECT_EQ(locks(), 0) << "every lock was let go";
    MINIDRV_TRANSFER_CONTEXT transfer{};
    EXPECT_EQ(m_host.AcquireItem("FAKE\\Root\\Nothing", 0, transfer), E_INVALIDARG);
    ::dlclose(library);
}

TEST_F(DeviceHost, TheTreeFollowsTheClients)
{
    std::vector<WiaItemInfo> items;
    ASSERT_EQ(m_host.ListItems(items), S_OK);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[1].fullName, kChild);
    ASSERT_EQ(m_host.DisconnectClient(), S_OK);
    // The vector still holds two entries, so the host must also empty it.
    ASSERT_EQ(m_host.ListItems(items), S_OK);
    EXPECT_TRUE(items.empty()) << "no client, no tree";
    EXPECT_EQ(m_host.ItemContext(kChild), nullptr);
}

TEST(DeviceHostOpen, ReportsWhatCannotBeLoaded)
{
    // The cases fail at successive steps of loading: no such file, a library without the driver's
    // entry point, and a driver that does not know the class.
    struct Case
    {
        const char* name;
        const char* library;
        CLSID clsid;
        HRESULT expected;
    } cases[] = {
        {"missing library", "/nonexistent/libnothing.so", GUID_NULL, HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND)},
        {"not a driver", "libc.so.6", GUID_NULL, HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND)},
        {"other class", KVN_WIA_FAKE_DRIVER, GUID_NULL, CLASS_E_CLASSNOTAVAILABLE},
    };
    for (const Case& c : cases)
    {
        WiaDeviceHost host;
        WiaDeviceRegistration registration{};
        registration.deviceId = "X";
        registration.driverLibrary = c.library;
        registration.driverClsid = c.clsid;
        std::string error;
        EXPECT_EQ(host.Open(registration, error), c.expected) << c.name;
        EXPECT_FALSE(error.empty()) << c.name;
        EXPECT_FALSE(host.IsOpen()) << c.name;
    }
}

} // namespace
