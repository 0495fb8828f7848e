/*
 * Checks the list of events and commands the driver reports through drvGetCapabilities, and the
 * manager that stores it. The fixture initialises a driver for each test, and requests go mostly
 * through its Get wrapper, which starts the outputs at values no good answer would have. The first
 * tests compare the whole list and its slices with fixed expectations, then one makes the filling
 * fail and asks again. The last test drives a CWIACapabilityManager directly, with a small string
 * table registered for it alone.
 */
#include "driverfixture.h"

#include "wiadriver/wiadriverlog.h"
#include "wiadriver/wiadriverstrings.h"

#include "platform/com/stringtable.h"

namespace
{

using wiatest::DriverFixture;
using wiatest::Logged;

// One expected capability. Names and descriptions are left out because the test only needs them to
// be non-empty, apart from two spot checks.
struct Row
{
    const GUID* guid;
    ULONG flags;
    const char* icon;
};

// The capabilities as the list holds them: events newest first, then commands.
const Row kExpected[] = {
    {&WIA_EVENT_COVER_CLOSED, 1, "sti.dll,-1001"},        {&WIA_EVENT_COVER_OPEN, 1, "sti.dll,-1001"},
    {&WIA_EVENT_FEEDER_EMPTIED, 1, "sti.dll,-1001"},      {&WIA_EVENT_FEEDER_LOADED, 1, "sti.dll,-1001"},
    {&WIA_EVENT_FLATBED_LID_CLOSED, 1, "sti.dll,-1001"},  {&WIA_EVENT_FLATBED_LID_OPEN, 1, "sti.dll,-1001"},
    {&WIA_EVENT_DEVICE_READY, 1, "sti.dll,-1001"},        {&WIA_EVENT_DEVICE_NOT_READY, 1, "sti.dll,-1001"},
    {&WIA_EVENT_SCAN_IMAGE, 3, "sti.dll,-1001"},          {&WIA_EVENT_TREE_UPDATED, 1, "sti.dll,-1001"},
    {&WIA_EVENT_POWER_RESUME, 1, "sti.dll,-1001"},        {&WIA_EVENT_POWER_SUSPEND, 1, "sti.dll,-1001"},
    {&WIA_EVENT_DEVICE_DISCONNECTED, 1, "sti.dll,-1001"}, {&WIA_EVENT_DEVICE_CONNECTED, 1, "sti.dll,-1001"},
    {&WIA_CMD_SYNCHRONIZE, 0, "sti.dll,-2000"},           {&WIA_CMD_DELETE_DEVICE_TREE, 0, "sti.dll,-2005"},
    {&WIA_CMD_BUILD_DEVICE_TREE, 0, "sti.dll,-2006"},     {&WIA_CMD_START_FEEDER, 0, "sti.dll,-1001"},
    {&WIA_CMD_STOP_FEEDER, 0, "sti.dll,-1001"},
};

class Capabilities : public DriverFixture
{
protected:
    void SetUp() override
    {
        DriverFixture::SetUp();
        ASSERT_EQ(Initialize(), S_OK);
    }
    // Registers the driver's strings again whatever the test did, so the test that unregisters
    // them cannot leave the next one without names.
    void TearDown() override
    {
        RegisterDriverStrings(g_hInst);
        DriverFixture::TearDown();
    }

    // The device error is expected to be 0 even when the call fails, since the failing requests
    // below also come through here. Starting it and the count at -1 shows whether the call wrote
    // them.
    HRESULT Get(LONG flags, LONG& count, WIA_DEV_CAP_DRV*& records)
    {
        LONG deviceError = -1;
        count = -1;
        const HRESULT hr = m_mini->drvGetCapabilities(nullptr, flags, &count, &records, &deviceError);
        EXPECT_EQ(deviceError, 0);
        return hr;
    }
};

TEST_F(Capabilities, NineteenRowsInOrder)
{
    LONG count = 0;
    WIA_DEV_CAP_DRV* records = nullptr;
    ASSERT_EQ(Get(WIA_DEVICE_COMMANDS | WIA_DEVICE_EVENTS, count, records), S_OK);
    ASSERT_EQ(count, 19);
    for (int i = 0; i < 19; ++i)
    {
        EXPECT_EQ(*records[i].guid, *kExpected[i].guid) << i << " " << WiaGuidName(*records[i].guid);
        EXPECT_EQ(records[i].ulFlags, kExpected[i].flags) << i;
        EXPECT_EQ(BstrToUtf8(records[i].wszIcon), kExpected[i].icon) << i;
        EXPECT_NE(std::wstring(records[i].wszName), L"") << i;
        EXPECT_NE(std::wstring(records[i].wszDescription), L"") << i;
    }
    // Index 13 is the last of the 14 events and index 14 the first command, so these two checks
    // sit on either side of the boundary.
    EXPECT_EQ(BstrToUtf8(records[13].wszName), "Device connected");
    EXPECT_EQ(BstrToUtf8(records[14].wszDescription), "Rebuilds the scanner's item tree");
    EXPECT_TRUE(Logged("IWiaMiniDrv::drvGetCapabilities 0x00000000 (14 events, 5 commands)", false));
    EXPECT_TRUE(Logged(
        "drvGetCapabilities, application is asking for Commands and Events, we have 19 total capabilities",
        false));
}

TEST_F(Capabilities, FlagCombinations)
{
    LONG count = 0;
    WIA_DEV_CAP_DRV* all = nullptr;
    ASSERT_EQ(Get(WIA_DEVICE_COMMANDS | WIA_DEVICE_EVENTS, count, all), S_OK);
    // Events take indexes 0 to 13 and commands 14 to 18, so each request is a slice of one array.
    // A mask that names neither kind, such as 0 or 4, still succeeds but yields no records.
    struct Case
    {
        LONG flags;
        LONG count;
        int first; // index into the whole list, -1 for none
    } cases[] = {
        {WIA_DEVICE_EVENTS, 14, 0},
        {WIA_DEVICE_COMMANDS, 5, 14},
        {0, 0, -1},
        {WIA_DEVICE_COMMANDS | WIA_DEVICE_EVENTS, 19, 0},
        {4, 0, -1},
    };
    for (const Case& c : cases)
    {
        // A non-null junk pointer, so a null result proves that the call wrote it.
        WIA_DEV_CAP_DRV* records = reinterpret_cast<WIA_DEV_CAP_DRV*>(1);
        EXPECT_EQ(Get(c.flags, count, records), S_OK) << c.flags;
        EXPECT_EQ(count, c.count) << c.flags;
        // Comparing addresses, not contents, shows that later requests neither copy nor rebuild
        // the list: commands alone must start exactly at all + 14.
        EXPECT_EQ(records, c.first < 0 ? nullptr : all + c.first) << c.flags << ": the list's own storage";
    }
    LONG deviceError = 0;
    EXPECT_EQ(m_mini->drvGetCapabilities(nullptr, 3, nullptr, &all, &deviceError), E_INVALIDARG);
}

TEST_F(Capabilities, AFailedFillingIsEmptiedAndRetried)
{
    // Initialize has already succeeded in SetUp, so a failure after this point shows that the list
    // is filled on request and not at initialisation.
    UnregisterModuleStrings(g_hInst);
    LONG count = 0;
    WIA_DEV_CAP_DRV* records = nullptr;
    EXPECT_EQ(Get(3, count, records), E_FAIL);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(records, nullptr);
    EXPECT_EQ(m_driver->LastError(), E_FAIL);
    EXPECT_TRUE(
        Logged("Failed to load the device capability name string 200 from resources, hr = 0x80004005", true));
    // Connected is added first yet stands last among the events, because newer events go in front;
    // that is why the first failure names it.
    EXPECT_TRUE(Logged(
        "Failed to add WIA_EVENT_DEVICE_CONNECTED to the list of capabilities, hr = 0x80004005", true));

    RegisterDriverStrings(g_hInst);
    EXPECT_EQ(Get(3, count, records), S_OK);
    EXPECT_EQ(count, 19) << "the next request filled the whole list";

    // Failing part-way (out of memory at a later capability) leaves no partial list.
    DriverFixture::TearDown();
    // A new driver is needed because the old one now holds a complete list and would have nothing
    // left to allocate.
    DriverFixture::SetUp();
    ASSERT_EQ(Initialize(), S_OK);
    SetTaskMemoryFailures(40, 1);
    EXPECT_EQ(Get(3, count, records), E_OUTOFMEMORY);
    SetTaskMemoryFailures(0, 0);
    // Rows surviving from the failed filling would push these counts above 14 and 5.
    EXPECT_EQ(Get(WIA_DEVICE_EVENTS, count, records), S_OK);
    EXPECT_EQ(count, 14);
    EXPECT_EQ(Get(WIA_DEVICE_COMMANDS, count, records), S_OK);
    EXPECT_EQ(count, 5);
}

TEST(CapabilityManager, AddsAndFreesItsRecords)
{
    CWIACapabilityManager manager;
    EXPECT_EQ(manager.Initialize(nullptr), E_INVALIDARG);
    EXPECT_EQ(manager.GetCapabilities(), nullptr);
    EXPECT_EQ(manager.GetEvents(), nullptr);
    EXPECT_EQ(manager.GetCommands(), nullptr);
    EXPECT_TRUE(Logged("No capabilities to return", true));

    static const std::wstring longName(300, L'n');
    // The table is given the raw buffer of longName, so that string must be constructed first and
    // live at least as long.
    static const StringResource strings[] = {{1, L"One"}, {2, longName.c_str()}};
    // Only its address matters here, as a module key distinct from the driver's own.
    int module = 0;
    RegisterModuleStrings(&module, strings, 2);
    ASSERT_EQ(manager.Initialize(&module), S_OK);
    EXPECT_EQ(manager.AddCapability(WIA_CMD_SYNCHRONIZE, 1, 1, 0, nullptr), E_INVALIDARG);
    EXPECT_EQ(manager.AddCapability(WIA_CMD_SYNCHRONIZE, 2, 1, 0, L"sti.dll,-2000"), S_OK);
    EXPECT_EQ(manager.AddCapability(WIA_EVENT_SCAN_IMAGE, 1, 1, 3, L"sti.dll,-1001"), S_OK);
    // Description 9 is not in the table, so the call fails after its name was found; the event
    // count of 1 below shows that nothing was added.
    EXPECT_EQ(manager.AddCapability(WIA_EVENT_TREE_UPDATED, 1, 9, 1, L"sti.dll,-1001"), E_FAIL);
    EXPECT_EQ(manager.GetNumEvents(), 1u);
    EXPECT_EQ(manager.GetNumCommands(), 1u);
    EXPECT_EQ(*manager.GetEvents()->guid, WIA_EVENT_SCAN_IMAGE);
    EXPECT_EQ(*manager.GetCommands()->guid, WIA_CMD_SYNCHRONIZE);
    EXPECT_EQ(std::wstring(manager.GetCommands()->wszName).size(), 259u) << "a long name is cut to 259";
    manager.FreeCapability(nullptr, false);
    EXPECT_TRUE(Logged("Invalid parameter, caller attempted to free a NULL WIA_DEV_CAP_DRV structure", true));
    // Destroy must bring the count back to zero; the strings are unregistered only once the
    // records are gone.
    manager.Destroy();
    EXPECT_EQ(manager.GetNumCapabilities(), 0u);
    UnregisterModuleStrings(&module);
}

} // namespace
