/*
 * Checks how the driver fills the properties of the flatbed and feeder items, and which page sizes
 * it offers for given limits. The item tests share one simulated server, while the driver is set
 * up anew for each test. They record a current server in the configuration, initialise an item,
 * then read the properties, the log and the simulator's list of calls. The server must be chosen
 * before the item is initialised, because the driver looks it up at that moment. The page-size
 * test needs no server.
 */
#include "driverfixture.h"

#include "wiadriver/datasourcebinding.h"
#include "wiadriver/wiaitemproperties.h"

#include "kvndatasource/kvnconfig.h"
#include "kvndatasource/kvndatasource.h"
#include "tests/support/testenv.h"

#ifdef KVN_TEST_HAVE_SIMULATOR
#include "tests/support/torvofixture.h"
#endif

#include <sys/stat.h>

namespace
{

using wiatest::DriverFixture;
using wiatest::Logged;

#ifdef KVN_TEST_HAVE_SIMULATOR

// Read-only, because this object merely tells the path and must not change the file whose state is
// being compared.
std::string ConfigPath()
{
    KVNConfig config(wxS("kvn_config"));
    config.SetReadOnly(true);
    return config.GetFilePath().ToStdString();
}

// The configuration file as a user interface left it: bytes and time.
struct FileState
{
    // The time is kept beside the bytes so that a rewrite with the same content is noticed as
    // well. It is in nanoseconds: 2 s and 5 ns give 2000000005. A file that can't be examined
    // keeps time 0.
    std::string bytes;
    long long mtimeNs = 0;
    static FileState Of(const std::string& path)
    {
        FileState state;
        state.bytes = kvntest::ReadFile(path);
        struct stat info;
        if (::stat(path.c_str(), &info) == 0)
            state.mtimeNs = info.st_mtim.tv_sec * 1000000000LL + info.st_mtim.tv_nsec;
        return state;
    }
    bool operator==(const FileState& other) const { return bytes == other.bytes && mtimeNs == other.mtimeNs; }
};

class ChildProperties : public DriverFixture
{
protected:
    static void SetUpTestSuite()
    {
        // Started once for the suite and shared by its tests, so its call log can hold the calls
        // of earlier tests.
        s_sim = new kvntest::TorvoSim;
        ASSERT_TRUE(s_sim->Start(R"({"servers": [{"address": "127.0.0.2", "name": "Front Office"}]})"));
    }
    static void TearDownTestSuite()
    {
        delete s_sim;
        s_sim = nullptr;
    }
    void SetUp() override
    {
        DriverFixture::SetUp();
        ASSERT_EQ(Initialize(), S_OK);
        ASSERT_EQ(Connect(), S_OK);
    }

    // What a user interface records as the current server (and saves).
    static void ChooseServer(const char* ip)
    {
        KVNConfig config(wxS("kvn_config"));
        config.SetCurrentServer({ip, "Front Office", "Torvo 4500"});
    }

    // The device error starts at -1, so the 0 expected afterwards proves that the driver set it,
    // also when the initialisation fails.
    HRESULT InitItem(WiaServiceItem* item)
    {
        LONG deviceError = -1;
        const HRESULT hr = m_mini->drvInitItemProperties(item->Context(), 0, &deviceError);
        EXPECT_EQ(deviceError, 0);
        return hr;
    }

    static kvntest::TorvoSim* s_sim;
};

kvntest::TorvoSim* ChildProperties::s_sim = nullptr;

TEST_F(ChildProperties, FlatbedAndFeederFromTheCurrentServer)
{
    ChooseServer("127.0.0.2");
    // Taken after the choice of server, which itself writes the file. From here on a difference
    // can come only from the driver or its data source.
    const FileState before = FileState::Of(ConfigPath());
    struct Case
    {
        const wchar_t* item;
        const GUID* category;
        const char* line;
    } cases[] = {
        {L"Flatbed", &WIA_CATEGORY_FLATBED, "IWiaMiniDrv::drvInitItemProperties called for Flatbed.."},
        {L"Feeder", &WIA_CATEGORY_FEEDER, "IWiaMiniDrv::drvInitItemProperties called for Feeder.."},
    };
    for (const Case& c : cases)
    {
        WiaServiceItem* item = Item(c.item);
        ASSERT_EQ(InitItem(item), S_OK);
        EXPECT_TRUE(Logged(c.line, false));
        GUID category{};
        EXPECT_EQ(wiasReadPropGuid(item->Context(), WIA_IPA_ITEM_CATEGORY, &category, nullptr, TRUE), S_OK);
        EXPECT_EQ(category, *c.category);
        BstrHolder ip;
        EXPECT_EQ(wiasReadPropStr(item->Context(), WIA_KVN_SERVER_IP, ip.Receive(), nullptr, TRUE), S_OK);
        EXPECT_EQ(BstrToUtf8(ip.Get()), "127.0.0.2");
        BstrHolder job;
        EXPECT_EQ(wiasReadPropStr(item->Context(), WIA_KVN_JOB_ID, job.Receive(), nullptr, TRUE), S_OK);
        EXPECT_EQ(BstrToUtf8(job.Get()), "0");
        // Starts at -1 so that the 0 read back can't be a leftover.
        LONG ui = -1;
        EXPECT_EQ(wiasReadPropLong(item->Context(), WIA_KVN_UI, &ui, nullptr, TRUE), S_OK);
        EXPECT_EQ(ui, 0);
    }
    // The loop initialised two items with one connection each, which gives the two calls counted
    // below.
    EXPECT_TRUE(IsDataSourceLoaded());
    // Each initialisation connected and let go; nothing written.
    EXPECT_EQ(s_sim->CallLog("INIT_connectUTF8").size(), 2u);
    EXPECT_TRUE(FileState::Of(ConfigPath()) == before) << "the driver never writes the configuration file";
    // Not even the process's own store, which a process writes when it ends.
    KVNDataSource::Get().GetConfig()->Flush();
    EXPECT_TRUE(FileState::Of(ConfigPath()) == before);
}

TEST_F(ChildProperties, AnUnreachableServerFailsTheItem)
{
    // The simulator doesn't listen on this address, so connecting fails. The same E_FAIL shows up
    // as the result, as the driver's last error and in the log as 0x80004005.
    ChooseServer("127.0.0.77");
    EXPECT_EQ(InitItem(Item(L"Flatbed")), E_FAIL);
    EXPECT_EQ(m_driver->LastError(), E_FAIL);
    EXPECT_TRUE(Logged("Unable to connect to the server, hr = 0x80004005", true));
    EXPECT_TRUE(Logged("IWiaMiniDrv::drvInitItemProperties 0x80004005", true));
    // The next initialisation tries again, against whatever is current now.
    ChooseServer("127.0.0.2");
    EXPECT_EQ(InitItem(Item(L"Flatbed")), S_OK);
}

TEST_F(ChildProperties, AnItemOfAnotherNameConnectsFirstThenFails)
{
    ChooseServer("127.0.0.2");
    // Emptied so that the single connection counted below belongs to this test.
    s_sim->Expect("clearCallLog");
    // The name differs from "Flatbed" just in its first letter, which shows that names are
    // compared with regard to case.
    WiaServiceItem* other = NewItem(0x82003, L"flatbed", L"KVN0000\\Root\\flatbed");
    EXPECT_EQ(InitItem(other), E_INVALIDARG);
    EXPECT_TRUE(Logged("Unsupported item (item name: flatbed), hr = 0x80070057", true));
    // The connection was made although the item was refused: the driver connects before it looks
    // at the name.
    EXPECT_EQ(s_sim->CallLog("INIT_connectUTF8").size(), 1u);
    other->Release();
}

#endif

TEST(DriverPageSizes, TableLimitsAndOrder)
{
    GrowableArray<LONG> sizes;
    // An entry already in the list must stay in front. Letter is then found at index 1, as the
    // first size the driver adds.
    sizes.Append(WIA_PAGE_CUSTOM);
    IClassFactory* factory = nullptr;
    ASSERT_EQ(DllGetClassObject(CLSID_KVNWiaDriver, IID_IClassFactory, reinterpret_cast<void**>(&factory)),
              S_OK);
    IWiaMiniDrv* mini = nullptr;
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_IWiaMiniDrv, reinterpret_cast<void**>(&mini)), S_OK);
    factory->Release();
    // AddSupportedPageSizes belongs to the driver class and not to the COM interface, hence the
    // cast. It adds no reference, so the one release at the end covers both pointers.
    CWiaDriver* driver = static_cast<CWiaDriver*>(mini);
    // Limits are in thousandths of an inch, width before height, the largest first and then the
    // smallest. Letter, 8500 by 11000, fits exactly, so the limits are inclusive; A4 is about
    // 11690 high and stays out.
    EXPECT_EQ(driver->AddSupportedPageSizes(8500, 11000, 1000, 1000, sizes), 28);
    EXPECT_EQ(sizes.Find(WIA_PAGE_A4), -1) << "A4 is too high";
    EXPECT_EQ(sizes.Find(WIA_PAGE_LETTER), 1);
    EXPECT_EQ(driver->AddSupportedPageSizes(8500, 11000, 1000, 1000, sizes), 28) << "no id twice";
    // Wider limits let in further sizes on the same list. The result isn't the number newly added,
    // since the repeated call above gave 28 again.
    EXPECT_EQ(driver->AddSupportedPageSizes(100000, 120000, 0, 0, sizes), 54);
    mini->Release();
}

} // namespace
