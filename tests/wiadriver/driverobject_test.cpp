/*
 * Exercises the driver object from its first initialisation to its last client: still image calls,
 * the stored last error, notification handles, the client count with its shared tree, and item
 * properties. The still image and minidriver interfaces belong to one object, so a call through
 * either can be checked through m_driver. The driver starts out uninitialised here; a test that
 * needs a tree calls Initialize and then Connect. Some tests run calls from several threads to
 * check the state they share.
 */
#include "driverfixture.h"

#include <thread>

namespace
{

using wiatest::CountLogged;
using wiatest::DriverFixture;
using wiatest::Logged;

// Adds nothing to the fixture; it gives these tests a suite name of their own.
class DriverObject : public DriverFixture
{
};

// Initialisation fails without a device control, fails again when the port name cannot be read,
// then succeeds on the same object, so a failed attempt does not spoil a later one.
TEST_F(DriverObject, InitializeSetsUpTheDeviceConnection)
{
    int key = 0;
    EXPECT_EQ(m_sti->Initialize(nullptr, 0, &key), E_INVALIDARG);
    EXPECT_FALSE(m_driver->Initialized());
    // The code of the failed port name query has to come back unchanged, become the last error and
    // appear in the log as 0x80070005.
    m_control.fail = E_ACCESSDENIED;
    EXPECT_EQ(m_sti->Initialize(&m_control, 0, &key), E_ACCESSDENIED);
    EXPECT_EQ(m_driver->LastError(), E_ACCESSDENIED);
    EXPECT_TRUE(Logged("IStiDeviceControl::GetMyDevicePortName failed, hr = 0x80070005", true));
    m_control.fail = S_OK;

    ASSERT_EQ(Initialize(), S_OK);
    EXPECT_TRUE(m_driver->Initialized());
    // Success replaces the E_ACCESSDENIED kept from the attempt before.
    EXPECT_EQ(m_driver->LastError(), S_OK);
    EXPECT_TRUE(Logged("IStiUSD::Initialize 0x00000000", false));
    // Fatal, because both entries are read next.
    ASSERT_EQ(m_driver->FormatArray().Size(), 2);
    EXPECT_EQ(m_driver->FormatArray()[0].guidFormatID, WiaImgFmt_EXIF);
    EXPECT_EQ(m_driver->FormatArray()[1].guidFormatID, WiaImgFmt_TIFF);
    // The order is checked along with the values, and the list is not sorted: 100 comes second.
    const std::vector<LONG> expected = {2,  100, 1,  5,  6,  11, 12, 13, 14, 15, 16, 22, 23, 24, 25,
                                        26, 27,  33, 34, 35, 36, 37, 38, 44, 45, 46, 47, 48, 49};
    GrowableArray<LONG>& sizes = m_driver->ValidPageSizes();
    // Copying into a vector lets length and contents be compared in one step.
    EXPECT_EQ(std::vector<LONG>(sizes.Data(), sizes.Data() + sizes.Size()), expected);

    // A second initialisation keeps the page sizes as they are.
    ASSERT_EQ(Initialize(), S_OK);
    // Adding the 29 sizes a second time would give 58.
    EXPECT_EQ(m_driver->ValidPageSizes().Size(), 29);
}

// Goes through the still image calls one by one, both those that succeed and those the driver
// answers with E_NOTIMPL.
TEST_F(DriverObject, StillImageOperations)
{
    STI_USD_CAPS caps{};
    EXPECT_EQ(m_sti->GetCapabilities(&caps), S_OK);
    EXPECT_EQ(caps.dwVersion, 0x01000003u);
    EXPECT_EQ(caps.dwGenericCaps, 0x11u);
    EXPECT_TRUE(Logged("Device capabilities: 0x00000011", false));

    STI_DEVICE_STATUS status{};
    // Not zero, so the 0 expected below shows that the driver wrote the field.
    status.dwHardwareStatusCode = 9;
    // The mask selects what is reported: with the events bit alone the online state stays 0, and
    // with the online bit it becomes 1.
    status.StatusMask = STI_DEVSTATUS_EVENTS_STATE;
    EXPECT_EQ(m_sti->GetStatus(&status), S_OK);
    EXPECT_EQ(status.dwOnlineState, 0u);
    EXPECT_EQ(status.dwHardwareStatusCode, 0u);
    status.StatusMask = STI_DEVSTATUS_ONLINE_STATE;
    EXPECT_EQ(m_sti->GetStatus(&status), S_OK);
    EXPECT_EQ(status.dwOnlineState, 1u);

    EXPECT_EQ(m_sti->DeviceReset(), S_OK);
    EXPECT_EQ(m_sti->LockDevice(), S_OK);
    EXPECT_EQ(m_sti->UnLockDevice(), S_OK);
    // Starts at 7 to show that Escape sets the count to 0 although it does nothing else.
    DWORD actual = 7;
    EXPECT_EQ(m_sti->Escape(0, nullptr, 0, nullptr, 0, &actual), E_NOTIMPL);
    EXPECT_EQ(actual, 0u);
    EXPECT_EQ(m_sti->RawReadData(nullptr, nullptr, nullptr), E_NOTIMPL);
    EXPECT_TRUE(Logged("This method is not implemented or supported for this driver", true));
    // This is ERROR_NO_MORE_ITEMS as an HRESULT. Having no notification is an ordinary answer, so
    // the E_NOTIMPL from RawReadData stays the last error.
    EXPECT_EQ(m_sti->GetNotificationData(nullptr), MakeHResult(0x80070103));
    EXPECT_EQ(m_driver->LastError(), E_NOTIMPL) << "no-more-items is not kept";
}

// Two sizes are checked, 540 bytes for the whole structure and 524 for the error information
// inside it; one byte less in either gives E_INVALIDARG. A diagnostic code the driver does not
// know, such as 77, is logged as an error but still succeeds.
TEST_F(DriverObject, DiagnosticChecksItsBuffer)
{
    struct Case
    {
        DWORD size;
        DWORD errorSize;
        DWORD code;
        HRESULT expected;
    } cases[] = {
        {540, 524, STI_DIAGCODE_HWPRESENCE, S_OK},
        {540, 524, 77, S_OK},
        {539, 524, STI_DIAGCODE_HWPRESENCE, E_INVALIDARG},
        {540, 523, STI_DIAGCODE_HWPRESENCE, E_INVALIDARG},
    };
    for (const Case& c : cases)
    {
        // Without this reset, a code left by the row before could pass for the result of this one.
        m_driver->SetLastError(S_OK);
        STI_DIAG diag{};
        diag.dwSize = c.size;
        diag.sErrorInfo.dwSize = c.errorSize;
        diag.dwBasicDiagCode = c.code;
        // Any value but 0 would do; a successful call has to clear it.
        diag.dwStatusMask = 5;
        EXPECT_EQ(m_sti->Diagnostic(&diag), c.expected) << c.size << "/" << c.errorSize;
        EXPECT_EQ(m_driver->LastError(), c.expected);
        if (SUCCEEDED(c.expected))
        {
            EXPECT_EQ(diag.dwStatusMask, 0u);
        }
    }
    EXPECT_EQ(m_sti->Diagnostic(nullptr), E_INVALIDARG);
    EXPECT_TRUE(Logged("STI_DIAGCODE_HWPRESENCE..", false));
    EXPECT_TRUE(Logged("Unknown basic diag code requested (and ignored): 77", true));
    // With a null buffer there is nothing to read sizes from, so both are logged as 0. The pointer
    // text comes from FormatTrace, so the test does not depend on how a null pointer is printed.
    EXPECT_TRUE(Logged("Invalid parameter (buffer: " + FormatTrace("%p", nullptr) +
                           ", size: 0 bytes (needed: 540), error: 0 bytes (needed: 524)), hr = 0x80070057",
                       true));
}

// Both calls report the same device code, but GetLastError leaves the stored value alone while
// GetLastErrorInfo resets it to S_OK.
TEST_F(DriverObject, LastErrorReporting)
{
    struct Case
    {
        HRESULT last;
        // Successes, S_FALSE included, are reported as 0. A failure made from a Win32 code is
        // reduced to that code: E_INVALIDARG is 0x80070057, and 0x57 is 87. Other failures are
        // passed on whole, as with 0x80004001.
        DWORD device;
    } cases[] = {{S_OK, 0},
                 {S_FALSE, 0},
                 {E_NOTIMPL, 0x80004001},
                 {E_INVALIDARG, 87},
                 {WIA_ERROR_INVALID_COMMAND, 0x8021000B}};
    for (const Case& c : cases)
    {
        m_driver->SetLastError(c.last);
        DWORD error = 12345;
        EXPECT_EQ(m_sti->GetLastError(&error), S_OK);
        EXPECT_EQ(error, c.device);
        EXPECT_EQ(m_driver->LastError(), c.last) << "GetLastError keeps it";

        STI_ERROR_INFO info;
        // Filled with 0xFF bytes so that a field the driver does not write cannot pass for 0.
        std::memset(&info, 0xFF, sizeof(info));
        EXPECT_EQ(m_sti->GetLastErrorInfo(&info), S_OK);
        EXPECT_EQ(info.dwGenericError, c.device);
        EXPECT_EQ(info.dwVendorError, 0u);
        EXPECT_EQ(m_driver->LastError(), S_OK) << "GetLastErrorInfo clears it";
        // The call before cleared the stored error, so the second report has to be 0.
        EXPECT_EQ(m_sti->GetLastErrorInfo(&info), S_OK);
        EXPECT_EQ(info.dwGenericError, 0u);
    }
    EXPECT_EQ(m_sti->GetLastError(nullptr), E_INVALIDARG);
    EXPECT_EQ(m_driver->LastError(), E_INVALIDARG);
    // The message shows one value in two forms: 2147942487 is 0x80070057 in decimal.
    EXPECT_TRUE(Logged("IStiUSD::GetLastError 0x80070057 (2147942487, 0x80070057)", true));
}

// Threads 0 and 2 keep storing E_NOTIMPL while 1 and 3 read. A reader may see 0, from before the
// first store, or 0x80004001; anything else means that a read and a store got mixed up.
TEST_F(DriverObject, LastErrorIsSafeAcrossThreads)
{
    std::vector<std::thread> threads;
    // Atomic because both reading threads may set it at the same time.
    std::atomic<bool> bad{false};
    for (int t = 0; t < 4; ++t)
    {
        // t is captured by value, since the loop changes it while the threads are running. The
        // variables captured by reference outlast the threads because of the joins below.
        threads.emplace_back(
            [&, t]
            {
                for (int i = 0; i < 500; ++i)
                {
                    if (t % 2 == 0)
                    {
                        m_sti->Escape(0, nullptr, 0, nullptr, 0, nullptr); // E_NOTIMPL
                    }
                    else
                    {
                        DWORD error = 0;
                        m_sti->GetLastError(&error);
                        if (error != 0 && error != 0x80004001)
                            bad = true;
                    }
                }
            });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_FALSE(bad.load());
}

// Follows the saved event handle through suspend and resume, then checks the other notifications:
// a null event is refused, a connect event logs the device ID, and an unrelated GUID still returns
// S_OK.
TEST_F(DriverObject, NotificationHandles)
{
    // Just a value that is not null; no real event object stands behind it.
    HANDLE first = reinterpret_cast<HANDLE>(0x10);
    EXPECT_EQ(m_sti->SetNotificationHandle(first), S_OK);
    EXPECT_EQ(m_sti->SetNotificationHandle(INVALID_HANDLE_VALUE), S_OK);
    // The saved handle stays: a resume restores it.
    EXPECT_EQ(m_mini->drvNotifyPnpEvent(&WIA_EVENT_POWER_RESUME, nullptr, 0), S_OK);
    EXPECT_EQ(m_mini->drvNotifyPnpEvent(&WIA_EVENT_POWER_SUSPEND, nullptr, 0), S_OK);
    EXPECT_EQ(m_mini->drvNotifyPnpEvent(&WIA_EVENT_POWER_RESUME, nullptr, 0), S_OK);
    EXPECT_EQ(m_mini->drvNotifyPnpEvent(nullptr, nullptr, 0), E_INVALIDARG);
    BstrHolder id(SysAllocString(L"KVN0000"));
    EXPECT_EQ(m_mini->drvNotifyPnpEvent(&WIA_EVENT_DEVICE_CONNECTED, id.Get(), 0), S_OK);
    EXPECT_TRUE(Logged("PnP event notification received for device ID KVN0000", false));
    EXPECT_EQ(m_mini->drvNotifyPnpEvent(&WIA_CMD_SYNCHRONIZE, nullptr, 0), S_OK) << "others are ignored";
}

// Resume needs a handle saved by an earlier SetNotificationHandle. A new driver has none, so the
// call fails and E_UNEXPECTED is kept as the last error.
TEST_F(DriverObject, ResumeWithoutAHandleEverSet)
{
    EXPECT_EQ(m_mini->drvNotifyPnpEvent(&WIA_EVENT_POWER_RESUME, nullptr, 0), E_UNEXPECTED);
    EXPECT_EQ(m_driver->LastError(), E_UNEXPECTED);
    EXPECT_TRUE(Logged(
        "Failed to re-enable WIA events for WIA_EVENT_POWER_RESUME, invalid event handle, hr = 0x8000FFFF",
        true));
}

// The first client builds the tree, the second only raises the count, and the tree goes when the
// count is back at 0. One disconnect too many leaves the count at 0 and not below, so the next
// client counts as the first again and builds.
TEST_F(DriverObject, ClientsShareOneTree)
{
    ASSERT_EQ(Initialize(), S_OK);
    ASSERT_EQ(Connect(L"KVN0000", L"KVN0000\\Root"), S_OK);
    ASSERT_EQ(m_items.size(), 3u);
    EXPECT_EQ(Item(L"Root")->FullName(), L"KVN0000\\Root");
    EXPECT_EQ(Item(L"Root")->Flags(), 0x4C);
    EXPECT_EQ(Item(L"Flatbed")->FullName(), L"KVN0000\\Root\\Flatbed");
    EXPECT_EQ(Item(L"Flatbed")->Flags(), 0x82003);
    EXPECT_EQ(Item(L"Feeder")->FullName(), L"KVN0000\\Root\\Feeder");
    // Kept for the comparison after the second Connect. That call drops the fixture's references
    // and takes new ones, while the driver holds on to the tree.
    WiaServiceItem* firstRoot = Item(L"Root");

    // Another client with other values: the first values stay, the tree too.
    ASSERT_EQ(Connect(L"KVN9999", L"Other\\Root"), S_OK);
    EXPECT_EQ(Item(L"Root"), firstRoot);
    EXPECT_EQ(m_driver->ConnectedClients(), 2);
    EXPECT_TRUE(Logged("drvInitializeWia, 2 client(s) are currently connected to this driver", false));

    EXPECT_EQ(m_mini->drvUnInitializeWia(m_context->Context()), S_OK);
    EXPECT_TRUE(m_driver->HasItemTree());
    EXPECT_EQ(m_mini->drvUnInitializeWia(m_context->Context()), S_OK);
    EXPECT_FALSE(m_driver->HasItemTree()) << "the last client took the tree";
    // The third disconnect for two clients, and without an item context. It still returns S_OK,
    // but logs one line for the count and another for the null context.
    EXPECT_EQ(m_mini->drvUnInitializeWia(nullptr), S_OK);
    EXPECT_EQ(m_driver->ConnectedClients(), 0);
    EXPECT_TRUE(Logged(
        "drvUnInitializeWia, the client connection counter decremented below zero. Assuming no clients "
        "are currently connected and automatically setting to 0",
        false));
    EXPECT_TRUE(
        Logged("drvUnInitializeWia called with NULL item context parameter (!!!); still, request completed, "
               "hr = 0x00000000",
               true));

    // The next client builds again.
    ASSERT_EQ(Connect(), S_OK);
    EXPECT_NE(Item(L"Root"), nullptr);
    EXPECT_EQ(m_driver->ConnectedClients(), 1);
}

// The refused client is not counted, so it needs no matching drvUnInitializeWia.
TEST_F(DriverObject, ClientsBeforeInitializeGetNoTree)
{
    EXPECT_EQ(Connect(), E_UNEXPECTED);
    EXPECT_EQ(m_driver->ConnectedClients(), 0);
    EXPECT_EQ(m_driver->LastError(), E_UNEXPECTED);
    EXPECT_TRUE(
        Logged("Driver not fully initialized, cannot create Driver Item Tree, hr = 0x8000FFFF", true));
    LONG deviceError = 0;
    EXPECT_EQ(m_mini->drvInitializeWia(nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                       &deviceError),
              E_INVALIDARG);
}

// Four threads connect and disconnect 25 times each, 100 pairs in all, so the count can reach 0 in
// one thread just as another connects. Counting and building or destroying the tree must act as
// one step, or a client could be left without a root.
TEST_F(DriverObject, ConcurrentClientsBuildOneTreeAndCountEveryClient)
{
    ASSERT_EQ(Initialize(), S_OK);
    // Taken before there is a tree, so an item that outlives the threads shows up in the final
    // number.
    const std::size_t before = WiaServiceItem::LiveItems();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
    {
        threads.emplace_back(
            [this]
            {
                for (int i = 0; i < 25; ++i)
                {
                    BstrHolder id(SysAllocString(L"KVN0000"));
                    BstrHolder root(SysAllocString(L"KVN0000\\Root"));
                    IWiaDrvItem* rootItem = nullptr;
                    LONG deviceError = 0;
                    EXPECT_EQ(m_mini->drvInitializeWia(m_context->Context(), 0, id.Get(), root.Get(), nullptr,
                                                       nullptr, &rootItem, nullptr, &deviceError),
                              S_OK);
                    // This client is still counted here, so a disconnect in another thread cannot
                    // bring the count to 0.
                    EXPECT_NE(rootItem, nullptr);
                    m_mini->drvUnInitializeWia(m_context->Context());
                }
            });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(m_driver->ConnectedClients(), 0);
    EXPECT_FALSE(m_driver->HasItemTree());
    EXPECT_EQ(WiaServiceItem::LiveItems(), before) << "every tree built was destroyed";
}

// Checks which items the property calls accept: writing is refused for the root and allowed for
// the feeder, and setting up properties is refused for generated items and plain folders.
TEST_F(DriverObject, PropertyCallsCheckTheirItems)
{
    ASSERT_EQ(Initialize(), S_OK);
    ASSERT_EQ(Connect(), S_OK);
    LONG deviceError = -1;
    MINIDRV_TRANSFER_CONTEXT transfer{};
    // The service calls drvWriteItemProperties ahead of a transfer, which is why the root is
    // refused with a message about acquisitions.
    EXPECT_EQ(m_mini->drvWriteItemProperties(Item(L"Root")->Context(), 0, &transfer, &deviceError), E_FAIL);
    EXPECT_TRUE(Logged("Acquisitions are not supported from the Root item, hr = 0x80004005", true));
    EXPECT_EQ(m_mini->drvWriteItemProperties(Item(L"Feeder")->Context(), 0, &transfer, &deviceError), S_OK);
    EXPECT_EQ(deviceError, 0);
    EXPECT_EQ(m_mini->drvWriteItemProperties(Item(L"Feeder")->Context(), 0, nullptr, &deviceError),
              E_INVALIDARG);

    PROPSPEC propSpec;
    propSpec.ulKind = PRSPEC_PROPID;
    propSpec.propid = WIA_IPA_FORMAT;
    // A count of 0 is refused even though the list pointer is good; the next call differs only in
    // its count of 1.
    EXPECT_EQ(m_mini->drvValidateItemProperties(Item(L"Root")->Context(), 0, 0, &propSpec, &deviceError),
              E_INVALIDARG);
    EXPECT_EQ(m_mini->drvValidateItemProperties(Item(L"Root")->Context(), 0, 1, &propSpec, &deviceError),
              S_OK);

    // Items the driver does not serve.
    WiaServiceItem* generated =
        NewItem(WiaItemTypeGenerated | WiaItemTypeImage, L"Gen", L"KVN0000\\Root\\Gen");
    // The image flag is set as well, but the generated flag is enough for a refusal.
    EXPECT_EQ(m_mini->drvInitItemProperties(generated->Context(), 0, &deviceError), E_INVALIDARG);
    EXPECT_TRUE(Logged("WiaItemTypeGenerated items are not supported by this driver, hr = 0x80070057", true));
    WiaServiceItem* folder = NewItem(WiaItemTypeFolder, L"Folder", L"KVN0000\\Root\\Folder");
    EXPECT_EQ(m_mini->drvInitItemProperties(folder->Context(), 0, &deviceError), E_INVALIDARG);
    // The item was created with WiaItemTypeFolder alone, which the message prints as 0x4.
    EXPECT_TRUE(Logged("Unsupported item (item flags: 0x4), hr = 0x80070057", true));
    // Items from NewItem are not in m_items, so TearDown would not release them.
    generated->Release();
    folder->Release();
}

// Sets up the root's properties, then reads the root over and over while a second thread changes
// the scan available name. The driver keeps the name itself, and drvReadItemProperties copies it
// into the property.
TEST_F(DriverObject, RootPropertiesAndScanAvailableName)
{
    ASSERT_EQ(Initialize(), S_OK);
    ASSERT_EQ(Connect(), S_OK);
    WiaServiceItem* root = Item(L"Root");
    LONG deviceError = -1;
    ASSERT_EQ(m_mini->drvInitItemProperties(root->Context(), 0, &deviceError), S_OK);
    GUID category{};
    EXPECT_EQ(wiasReadPropGuid(root->Context(), WIA_IPA_ITEM_CATEGORY, &category, nullptr, TRUE), S_OK);
    EXPECT_EQ(category, WIA_CATEGORY_ROOT);
    LONG value = 0;
    EXPECT_EQ(
        wiasReadPropLong(root->Context(), WIA_DPS_DOCUMENT_HANDLING_CAPABILITIES, &value, nullptr, TRUE),
        S_OK);
    EXPECT_EQ(value, 7);
    BstrHolder name;
    EXPECT_EQ(wiasReadPropStr(root->Context(), WIA_DPS_SCAN_AVAILABLE_ITEM, name.Receive(), nullptr, TRUE),
              S_OK);
    // No name has been given yet, so the property exists and holds an empty string.
    EXPECT_EQ(std::wstring(name.Get()), L"");

    // Reads of the root write the name out; a transfer may change it meanwhile.
    std::thread writer(
        [this]
        {
            // Even passes set Flatbed and odd ones Feeder. The last pass is number 199, so Feeder
            // is the name that remains.
            for (int i = 0; i < 200; ++i)
                m_driver->UpdateScanAvailableItemName(i % 2 ? L"Feeder" : L"Flatbed");
        });
    PROPSPEC propSpec;
    propSpec.ulKind = PRSPEC_PROPID;
    propSpec.propid = WIA_DPS_SCAN_AVAILABLE_ITEM;
    // Only success is checked while the writer runs, since either name may be the current one at a
    // given read.
    for (int i = 0; i < 200; ++i)
        EXPECT_EQ(m_mini->drvReadItemProperties(root->Context(), 0, 1, &propSpec, &deviceError), S_OK);
    writer.join();
    // The loop's last read may have come before the writer's last change, so one more read after
    // the join brings the final name into the property.
    EXPECT_EQ(m_mini->drvReadItemProperties(root->Context(), 0, 1, &propSpec, &deviceError), S_OK);
    EXPECT_EQ(wiasReadPropStr(root->Context(), WIA_DPS_SCAN_AVAILABLE_ITEM, name.Receive(), nullptr, TRUE),
              S_OK);
    EXPECT_EQ(std::wstring(name.Get()), L"Feeder");
    EXPECT_EQ(m_mini->drvReadItemProperties(root->Context(), 0, 1, nullptr, &deviceError), E_INVALIDARG);
}

} // namespace
