/*
 * Sends device commands and related minidriver calls to a connected driver, then checks the
 * returned code, the state left behind (tree, feeder flag, last error) and what reached the
 * service log or the WIA event queue. Before each test one client is connected, so the test body
 * starts with a built tree and an empty event queue. Send wraps the command call and checks its
 * out parameters. The log and the queue collect output across calls, so a test has to empty them
 * just before the step whose output it counts.
 */
#include "driverfixture.h"

#include "platform/com/refcounted.h"

#include <thread>

namespace
{

using wiatest::CountLogged;
using wiatest::DriverFixture;
using wiatest::Logged;

// Connects one client ahead of the test body, so m_items already lists Root, Flatbed and Feeder.
class DeviceCommand : public DriverFixture
{
protected:
    void SetUp() override
    {
        DriverFixture::SetUp();
        // Initialize has to come before Connect: a driver that is not initialised answers a client
        // with E_UNEXPECTED and builds no tree.
        ASSERT_EQ(Initialize(), S_OK);
        ASSERT_EQ(Connect(), S_OK);
        TakeWiaEvents();
    }

    // Returns the driver's result for one command. The out parameters start with values the driver
    // has to overwrite, so commands that fail are also checked to set the new item to null and the
    // device error to 0.
    HRESULT Send(WiaServiceItem* item, const GUID& command)
    {
        IWiaDrvItem* newItem = reinterpret_cast<IWiaDrvItem*>(1);
        LONG deviceError = -1;
        const HRESULT hr = m_mini->drvDeviceCommand(item->Context(), 0, &command, &newItem, &deviceError);
        // EXPECT and not ASSERT, because googletest's fatal assertions work only in functions that
        // return void.
        EXPECT_EQ(newItem, nullptr);
        EXPECT_EQ(deviceError, 0);
        return hr;
    }

    // Gives the feeder (or another item) what the feeder commands read.
    void SetFeederProperties(WiaServiceItem* item, const GUID& category, LONG feederControl)
    {
        PROPID ids[] = {WIA_IPA_ITEM_CATEGORY, WIA_IPS_FEEDER_CONTROL};
        // LPOLESTR points to non-const characters, so the literals need the cast.
        LPOLESTR names[] = {const_cast<LPOLESTR>(L"Item Category"), const_cast<LPOLESTR>(L"Feeder Control")};
        ASSERT_EQ(wiasSetItemPropNames(item->Context(), 2, ids, names), S_OK);
        ASSERT_EQ(wiasWritePropGuid(item->Context(), WIA_IPA_ITEM_CATEGORY, category), S_OK);
        ASSERT_EQ(wiasWritePropLong(item->Context(), WIA_IPS_FEEDER_CONTROL, feederControl), S_OK);
    }
};

// Synchronize succeeds with or without a tree, while delete needs one and build needs there to be
// none; in the wrong state both return E_FAIL and change nothing. In these cases the tree-updated
// event comes with just the commands that return S_OK and leave a tree.
TEST_F(DeviceCommand, TreeCommandsAgainstTreePresentOrAbsent)
{
    struct Case
    {
        const char* name;
        bool treeBefore;
        const GUID* command;
        HRESULT expected;
        bool treeAfter;
        // True expects exactly one event from the command, false an empty queue.
        bool event;
    } cases[] = {
        {"synchronize with a tree", true, &WIA_CMD_SYNCHRONIZE, S_OK, true, true},
        {"synchronize without a tree", false, &WIA_CMD_SYNCHRONIZE, S_OK, true, true},
        {"delete with a tree", true, &WIA_CMD_DELETE_DEVICE_TREE, S_OK, false, false},
        {"delete without a tree", false, &WIA_CMD_DELETE_DEVICE_TREE, E_FAIL, false, false},
        {"build with a tree", true, &WIA_CMD_BUILD_DEVICE_TREE, E_FAIL, true, false},
        {"build without a tree", false, &WIA_CMD_BUILD_DEVICE_TREE, S_OK, true, true},
        {"other command", true, &WIA_CMD_TAKE_PICTURE, E_NOTIMPL, true, false},
    };
    for (const Case& c : cases)
    {
        // The calling item: the root the service shows (kept by the service).
        ShowTree();
        // The case before may have ended without a tree, as both delete cases do, and a root item
        // is needed to send from.
        if (!m_driver->HasItemTree())
        {
            ASSERT_EQ(m_driver->BuildDriverItemTree(), S_OK);
        }
        // Lists the items once more, since a tree built just above is not in m_items yet.
        ShowTree();
        WiaServiceItem* root = Item(L"Root");
        // The test's own reference, given back at the end of the pass, keeps the calling item
        // alive whatever the command does to the tree.
        root->AddRef();
        if (!c.treeBefore)
        {
            ASSERT_EQ(m_driver->DestroyDriverItemTree(), S_OK);
        }
        // Drops events queued by the preparation above, so the count below belongs to the command
        // alone.
        TakeWiaEvents();
        EXPECT_EQ(Send(root, *c.command), c.expected) << c.name;
        EXPECT_EQ(m_driver->HasItemTree(), c.treeAfter) << c.name;
        const std::vector<WiaQueuedEvent> events = TakeWiaEvents();
        // Fatal, because events[0] is read next and an empty vector has no first element.
        ASSERT_EQ(events.size(), c.event ? 1u : 0u) << c.name;
        if (c.event)
        {
            EXPECT_EQ(events[0].event, WIA_EVENT_TREE_UPDATED);
            EXPECT_EQ(events[0].deviceId, "KVN0000");
            EXPECT_EQ(events[0].fullItemName, "KVN0000\\Root");
        }
        // The last error is compared for failures only; what a success leaves there is not part of
        // these cases.
        if (FAILED(c.expected))
        {
            EXPECT_EQ(m_driver->LastError(), c.expected) << c.name;
        }
        root->Release();
    }
    // The log is not cleared inside the loop, so one search at the end finds the lines of all
    // cases. E_FAIL is printed as 0x80004005.
    EXPECT_TRUE(Logged("WIA_CMD_DELETE_DEVICE_TREE called when no DIT exists, hr = 0x80004005", true));
    EXPECT_TRUE(Logged("WIA_CMD_BUILD_DEVICE_TREE called when DIT already exists, hr = 0x80004005", true));
    EXPECT_TRUE(Logged("The requested WIA command is not implemented or supported by this driver", true));
}

// Synchronize builds a new tree even when one exists: the old root becomes disconnected and a
// fresh listing shows three items under another root object.
TEST_F(DeviceCommand, SynchronizeReplacesTheTree)
{
    WiaServiceItem* oldRoot = Item(L"Root");
    ASSERT_EQ(Send(oldRoot, WIA_CMD_SYNCHRONIZE), S_OK);
    // The old root can still be read here because m_items keeps its reference until ShowTree lets
    // it go. Afterwards the pointer is only compared, not followed.
    EXPECT_TRUE(oldRoot->Flags() & WiaItemTypeDisconnected);
    ShowTree();
    ASSERT_EQ(m_items.size(), 3u);
    // The new root was created while the old one was still referenced, so the two cannot share an
    // address.
    EXPECT_NE(Item(L"Root"), oldRoot);
    EXPECT_EQ(Item(L"Flatbed")->FullName(), L"KVN0000\\Root\\Flatbed");
}

// In the table a feeder command is accepted only if the item has the feeder category and a feeder
// control of 1; the others return WIA_ERROR_INVALID_COMMAND and leave the flag as it was. Starting
// a started feeder or stopping a stopped one succeeds without a change or a log line.
TEST_F(DeviceCommand, FeederCommandsByItemAndControl)
{
    struct Case
    {
        const char* name;
        const wchar_t* item;
        const GUID* category;
        LONG control;
        const GUID* command;
        bool startedBefore;
        HRESULT expected;
        bool startedAfter;
    } cases[] = {
        {"start on the feeder, manual", L"Feeder", &WIA_CATEGORY_FEEDER, 1, &WIA_CMD_START_FEEDER, false,
         S_OK, true},
        {"start again", L"Feeder", &WIA_CATEGORY_FEEDER, 1, &WIA_CMD_START_FEEDER, true, S_OK, true},
        {"stop on the feeder, manual", L"Feeder", &WIA_CATEGORY_FEEDER, 1, &WIA_CMD_STOP_FEEDER, true, S_OK,
         false},
        {"stop again", L"Feeder", &WIA_CATEGORY_FEEDER, 1, &WIA_CMD_STOP_FEEDER, false, S_OK, false},
        {"start on the feeder, automatic", L"Feeder", &WIA_CATEGORY_FEEDER, 0, &WIA_CMD_START_FEEDER, false,
         WIA_ERROR_INVALID_COMMAND, false},
        {"stop on the feeder, automatic", L"Feeder", &WIA_CATEGORY_FEEDER, 0, &WIA_CMD_STOP_FEEDER, true,
         WIA_ERROR_INVALID_COMMAND, true},
        {"start on the flatbed", L"Flatbed", &WIA_CATEGORY_FLATBED, 1, &WIA_CMD_START_FEEDER, false,
         WIA_ERROR_INVALID_COMMAND, false},
        {"stop on the root", L"Root", &WIA_CATEGORY_ROOT, 1, &WIA_CMD_STOP_FEEDER, true,
         WIA_ERROR_INVALID_COMMAND, true},
    };
    for (const Case& c : cases)
    {
        WiaServiceItem* item = Item(c.item);
        // Written anew for each row, as several rows use the same Feeder item with a different
        // control value.
        SetFeederProperties(item, *c.category, c.control);
        // Forces the starting state, so a row does not depend on what the row before it left.
        m_driver->SetFeederStarted(c.startedBefore);
        ClearWiaServiceLogLines();
        EXPECT_EQ(Send(item, *c.command), c.expected) << c.name;
        EXPECT_EQ(m_driver->FeederStarted(), c.startedAfter) << c.name;
        // Compares addresses and not GUID contents, which works because the table stores pointers
        // to these same constants.
        const bool start = c.command == &WIA_CMD_START_FEEDER;
        // One line for a real change of state, otherwise none. "stop on the feeder, manual" goes
        // from true to false and expects 1; "start again" stays true and expects 0.
        const int expectedLines = SUCCEEDED(c.expected) && c.startedBefore != c.startedAfter ? 1 : 0;
        EXPECT_EQ(CountLogged(start ? "Feeder started" : "Feeder stopped"), expectedLines) << c.name;
    }
    // Without the category the command fails with the read's error.
    WiaServiceItem* bare = NewItem(WiaItemTypeImage, L"Bare", L"KVN0000\\Root\\Bare");
    EXPECT_EQ(Send(bare, WIA_CMD_START_FEEDER), E_INVALIDARG);
    bare->Release();
}

// Four threads send 50 start commands each, 200 in all, to one feeder. The driver has to test and
// set its flag in one step: if two threads could both find the feeder stopped, the start would be
// logged twice.
TEST_F(DeviceCommand, FeederFlagIsSafeAcrossThreads)
{
    WiaServiceItem* feeder = Item(L"Feeder");
    SetFeederProperties(feeder, WIA_CATEGORY_FEEDER, 1);
    ClearWiaServiceLogLines();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
    {
        threads.emplace_back(
            [&]
            {
                // The result is dropped here, but Send still checks the out parameters on each
                // pass.
                for (int i = 0; i < 50; ++i)
                    Send(feeder, WIA_CMD_START_FEEDER);
            });
    }
    // All threads must end before the flag and the log are read, and before the captured feeder
    // variable goes out of scope.
    for (auto& thread : threads)
        thread.join();
    EXPECT_TRUE(m_driver->FeederStarted());
    EXPECT_EQ(CountLogged("Feeder started"), 1) << "one start, however many threads sent it";
}

// Takes away the item context, the command and the device error pointer in turn. Each call returns
// E_INVALIDARG, which is also the driver's last error afterwards.
TEST_F(DeviceCommand, MissingArguments)
{
    LONG deviceError = 0;
    EXPECT_EQ(m_mini->drvDeviceCommand(nullptr, 0, &WIA_CMD_SYNCHRONIZE, nullptr, &deviceError),
              E_INVALIDARG);
    EXPECT_EQ(m_mini->drvDeviceCommand(Item(L"Root")->Context(), 0, nullptr, nullptr, &deviceError),
              E_INVALIDARG);
    EXPECT_EQ(m_mini->drvDeviceCommand(Item(L"Root")->Context(), 0, &WIA_CMD_SYNCHRONIZE, nullptr, nullptr),
              E_INVALIDARG);
    EXPECT_EQ(m_driver->LastError(), E_INVALIDARG);
}

// Makes a build fail part way and checks that it leaves no tree, no counted client and no live
// item behind. A build command sent later starts over and fails with the same code.
TEST_F(DeviceCommand, AFailedBuildLeavesNoTreeAndTheNextCallBuildsAgain)
{
    // A driver whose root name is too long for its children's full names.
    DriverFixture::TearDown();
    // Names the base version on purpose: the override in DeviceCommand would connect with the
    // normal root name, and that build succeeds.
    DriverFixture::SetUp();
    ASSERT_EQ(Initialize(), S_OK);
    // Taken after SetUp has created the context item, so only items left over from the failed
    // build would change the number.
    const std::size_t before = WiaServiceItem::LiveItems();
    // The root itself can still be created with 600 characters. The Flatbed is the first to fail,
    // since its full name is the root's plus its own.
    const std::wstring longName(600, L'x');
    EXPECT_EQ(Connect(L"KVN0000", longName.c_str()), STRSAFE_E_INSUFFICIENT_BUFFER);
    EXPECT_FALSE(m_driver->HasItemTree()) << "the half-built tree is gone";
    EXPECT_EQ(m_driver->ConnectedClients(), 0);
    EXPECT_TRUE(Logged("Failed to create the Flatbed item, hr = 0x8007007A", true));
    EXPECT_EQ(WiaServiceItem::LiveItems(), before);

    // The build command still queues the tree-updated event.
    TakeWiaEvents();
    PROPID ids[] = {WIA_DIP_DEV_ID};
    LPOLESTR names[] = {const_cast<LPOLESTR>(L"Unique Device ID")};
    // With no tree there is no root to send from, so the fixture's context item is the caller and
    // gets the device ID that ShowTree would write to a root.
    ASSERT_EQ(wiasSetItemPropNames(m_context->Context(), 1, ids, names), S_OK);
    ASSERT_EQ(
        wiasWritePropStr(m_context->Context(), WIA_DIP_DEV_ID, BstrHolder(SysAllocString(L"KVN0000")).Get()),
        S_OK);
    EXPECT_EQ(Send(m_context, WIA_CMD_BUILD_DEVICE_TREE), STRSAFE_E_INSUFFICIENT_BUFFER);
    EXPECT_FALSE(m_driver->HasItemTree());
    const std::vector<WiaQueuedEvent> events = TakeWiaEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].event, WIA_EVENT_TREE_UPDATED);
    // One build came from Connect and one from the command; the log was last cleared in SetUp,
    // before both.
    EXPECT_EQ(CountLogged("Building Driver Item Tree...."), 2) << "each call built afresh";
}

// The item changes only the logged line: the table's cases all receive the address of one array
// with two formats. That array belongs to the driver, so a caller must not free it.
TEST_F(DeviceCommand, FormatInfoIsTheDriversOwnArrayForEveryItem)
{
    struct Case
    {
        const char* name;
        BYTE* context;
        const char* line;
    } cases[] = {
        {"no item", nullptr, "drvGetWiaFormatInfo called for a NULL item context, assuming Root.."},
        {"feeder", Item(L"Feeder")->Context(), "drvGetWiaFormatInfo called for the Feeder.."},
        {"flatbed", Item(L"Flatbed")->Context(), "drvGetWiaFormatInfo called for the Flatbed.."},
        {"root", Item(L"Root")->Context(), "drvGetWiaFormatInfo called for Root.."},
    };
    SetFeederProperties(Item(L"Feeder"), WIA_CATEGORY_FEEDER, 0);
    SetFeederProperties(Item(L"Flatbed"), WIA_CATEGORY_FLATBED, 0);
    SetFeederProperties(Item(L"Root"), WIA_CATEGORY_ROOT, 0);
    WIA_FORMAT_INFO* first = nullptr;
    for (const Case& c : cases)
    {
        LONG count = 0;
        WIA_FORMAT_INFO* formats = nullptr;
        LONG deviceError = -1;
        ASSERT_EQ(m_mini->drvGetWiaFormatInfo(c.context, 0, &count, &formats, &deviceError), S_OK) << c.name;
        // Fatal, because the two entries are read next.
        ASSERT_EQ(count, 2) << c.name;
        EXPECT_EQ(formats[0].guidFormatID, WiaImgFmt_EXIF);
        EXPECT_EQ(formats[1].guidFormatID, WiaImgFmt_TIFF);
        EXPECT_EQ(formats[1].lTymed, TYMED_FILE);
        EXPECT_TRUE(Logged(c.line, false)) << c.name;
        if (!first)
            first = formats;
        EXPECT_EQ(formats, first) << "the same storage";
    }
    // A rebuild refills the array where it is: a caller's pointer stays good.
    ASSERT_EQ(Send(Item(L"Root"), WIA_CMD_SYNCHRONIZE), S_OK);
    EXPECT_EQ(m_driver->FormatArray().Data(), first);
    EXPECT_EQ(first[0].guidFormatID, WiaImgFmt_EXIF);

    // The same Feeder item now counts as unknown, so it is the category and not the item's name
    // that decides.
    SetFeederProperties(Item(L"Feeder"), WIA_CATEGORY_FILM, 0);
    LONG count = 0;
    WIA_FORMAT_INFO* formats = nullptr;
    LONG deviceError = 0;
    EXPECT_EQ(m_mini->drvGetWiaFormatInfo(Item(L"Feeder")->Context(), 0, &count, &formats, &deviceError),
              S_OK);
    EXPECT_EQ(count, 2);
    EXPECT_TRUE(Logged("drvGetWiaFormatInfo called for an unknown item, assuming Root..", false));
    EXPECT_EQ(m_mini->drvGetWiaFormatInfo(nullptr, 0, nullptr, &formats, &deviceError), E_INVALIDARG);
}

// Covers the calls that are refused or not implemented, then the release of an item's private
// context, and last the two transfer buffer functions.
TEST_F(DeviceCommand, RefusedAndUnimplementedItemCalls)
{
    LONG deviceError = -1;
    EXPECT_EQ(m_mini->drvDeleteItem(Item(L"Flatbed")->Context(), 0, &deviceError), STG_E_ACCESSDENIED);
    EXPECT_EQ(deviceError, 0);
    EXPECT_EQ(m_driver->LastError(), STG_E_ACCESSDENIED);
    EXPECT_EQ(m_mini->drvAnalyzeItem(Item(L"Flatbed")->Context(), 0, &deviceError), E_NOTIMPL);
    // A marker that is never followed; the driver has to replace it with null even though it
    // returns E_NOTIMPL.
    LPOLESTR text = reinterpret_cast<LPOLESTR>(1);
    EXPECT_EQ(m_mini->drvGetDeviceErrorStr(0, 0, &text, &deviceError), E_NOTIMPL);
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(deviceError, WIA_ERROR_INVALID_COMMAND);

    // The private context of an item: an interface pointer the driver releases.
    struct Counted final : ScopedRefCounted<IUnknown>
    {
        // Refusing all interfaces is enough, since the test watches only the reference count.
        HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    } held;
    BYTE* context = nullptr;
    ASSERT_EQ(wiasGetDriverItemPrivateContext(Item(L"Feeder")->Context(), &context), S_OK);
    ASSERT_NE(context, nullptr);
    *reinterpret_cast<IUnknown**>(context) = &held;
    EXPECT_EQ(m_mini->drvFreeDrvItemContext(0, context, &deviceError), S_OK);
    // held is a local variable, so its count can still be read after the driver has released the
    // last reference.
    EXPECT_EQ(held.References(), 0u);
    // The slot is cleared too, so the context no longer points to an object the driver has given
    // up.
    EXPECT_EQ(*reinterpret_cast<IUnknown**>(context), nullptr);
    EXPECT_EQ(wiasGetDriverItemPrivateContext(nullptr, &context), E_INVALIDARG);

    BYTE* buffer = nullptr;
    LONG size = 0;
    ASSERT_EQ(AllocateTransferBuffer(&buffer, &size), S_OK);
    EXPECT_EQ(size, 65536);
    FreeTransferBuffer(buffer);
    // Makes the next task memory allocation fail, to reach the E_OUTOFMEMORY path.
    SetTaskMemoryFailures(0, 1);
    EXPECT_EQ(AllocateTransferBuffer(&buffer, &size), E_OUTOFMEMORY);
    EXPECT_EQ(size, 65536) << "the size is set first";
    EXPECT_EQ(AllocateTransferBuffer(nullptr, &size), E_INVALIDARG);
}

} // namespace
