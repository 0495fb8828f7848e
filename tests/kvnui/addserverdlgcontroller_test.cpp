// Whether a server may join the recent servers: the recent-server check
// before any contact, the probe, and the platform check, against simulated
// servers on loopback.

#include "kvnui/addserverdlgcontroller.h"
#include "kvnui/serversdatastore.h"

#include "kvndatasource/kvnconfig.h"
#include "kvndatasource/kvndatasource.h"

#include "tests/support/testenv.h"

#include <gtest/gtest.h>

#include <cstdlib>

#if defined(KVN_TEST_HAVE_SIMULATOR)
#include "tests/support/torvofixture.h"

namespace
{

// Checks the verdict that ValidateServer gives on a typed address or name, the details it fills
// in, and how ServersDataStore keeps servers. The simulator's call log shows at which step a
// verdict was reached: a match in the recent servers ends the check with no calls, while a match
// found through the server's own answer leaves some. The recent servers and the simulator are
// shared between tests, so the fixture empties the list and the log before each one.
void ClearRecentServers()
{
    auto config = KVNDataSource::Get().GetConfig();
    for (const auto& entry : config->GetRecentServers())
        config->RemoveFromRecentServer(entry.ip);
}

FavServerData Fav(const char* name, const char* ip, const char* model)
{
    FavServerData server;
    server.name = name;
    server.ip = ip;
    server.model = model;
    return server;
}

class ValidateServerTest : public testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        s_sim = new kvntest::TorvoSim;
        // Servers .2 and .5 pass, while .3 and .4 are refused on what they report about
        // themselves.
        ASSERT_TRUE(s_sim->Start(R"({"servers": [
            {"address": "127.0.0.2", "name": "Front Office", "model": "Torvo 4500"},
            {"address": "127.0.0.3", "name": "Old", "dictionaries": {"QM5_SYSTEM": {"ZLCSYSVER": "9.1"}}},
            {"address": "127.0.0.4", "name": "Other", "features": [["TorvoDrovel", "1"]]},
            {"address": "127.0.0.5", "name": "Büro 3", "model": "Torvo 6000"}
        ]})"));
    }
    static void TearDownTestSuite()
    {
        delete s_sim;
        s_sim = nullptr;
    }
    void SetUp() override
    {
        ClearRecentServers();
        s_sim->Expect("clearCallLog");
    }
    void TearDown() override { ClearRecentServers(); }

    // Counts the requests logged since SetUp cleared the log, so zero means that the simulator was
    // not contacted in this test.
    static size_t Calls() { return s_sim->CallLog().size(); }

    static kvntest::TorvoSim* s_sim;
    AddServerDlgController controller;
};

kvntest::TorvoSim* ValidateServerTest::s_sim = nullptr;

TEST_F(ValidateServerTest, AServerThatAnswersIsAcceptedWithItsDetails)
{
    FavServerData server;
    EXPECT_EQ(controller.ValidateServer("127.0.0.2", server), AddServerDlgController::CanAdd);
    EXPECT_EQ(server.name, "Front Office");
    EXPECT_EQ(server.ip, "127.0.0.2");
    EXPECT_EQ(server.model, "Torvo 4500");
    EXPECT_GT(Calls(), 0u);
    EXPECT_TRUE(KVNDataSource::Get().GetConfig()->GetRecentServers().empty()) << "validation stores nothing";

    FavServerData named;
    EXPECT_EQ(controller.ValidateServer("127.0.0.5", named), AddServerDlgController::CanAdd);
    // The two escaped bytes are the UTF-8 form of the letter ü, so the check does not depend on
    // the source encoding or the locale. The hex escape ends at the r, which is no hex digit.
    EXPECT_EQ(named.name, wxString::FromUTF8("B\xC3\xBCro 3"));
}

TEST_F(ValidateServerTest, AServerAlreadyListedIsRefusedWithoutContact)
{
    ServersDataStore store;
    ASSERT_TRUE(store.AddServer(Fav("Front Office", "127.0.0.2", "Torvo 4500")));
    // The address and the name both count as a match, and the case of the name does not matter.
    for (const char* typed : {"127.0.0.2", "Front Office", "FRONT OFFICE", "front office"})
    {
        SCOPED_TRACE(typed);
        FavServerData server;
        EXPECT_EQ(controller.ValidateServer(typed, server), AddServerDlgController::AlreadyAdded);
        EXPECT_EQ(Calls(), 0u) << "the server is not contacted";
    }
}

TEST_F(ValidateServerTest, AServerWhoseReportedAddressOrNameIsListedIsRefusedAfterTheProbe)
{
    ServersDataStore store;
    store.AddServer(Fav("Front Office", "front.example", ""));
    FavServerData server;
    EXPECT_EQ(controller.ValidateServer("127.0.0.2", server), AddServerDlgController::AlreadyAdded);
    EXPECT_GT(Calls(), 0u);
}

TEST_F(ValidateServerTest, OldAndOtherPlatformServersAreNotSupported)
{
    for (const char* ip : {"127.0.0.3", "127.0.0.4"})
    {
        SCOPED_TRACE(ip);
        FavServerData server;
        EXPECT_EQ(controller.ValidateServer(ip, server), AddServerDlgController::NotSupported);
        EXPECT_EQ(server.ip, ip) << "the details are filled before the refusal";
    }
}

TEST_F(ValidateServerTest, UnreachableAndUnresolvableServersAreInvalid)
{
    // A silent address and a name that cannot be resolved give the same result, so a caller cannot
    // tell them apart.
    for (const char* typed : {"127.0.0.99", "localhost", "no-such-host.invalid", "10.0.0.1"})
    {
        SCOPED_TRACE(typed);
        FavServerData server;
        EXPECT_EQ(controller.ValidateServer(typed, server), AddServerDlgController::InvalidOrUnreachable);
    }
}

TEST_F(ValidateServerTest, TypedNamesAreLookedUpAndProbedAtTheirAddress)
{
    // The names of this machine: the test's own hosts file, which the lookup
    // reads instead of asking a name server.
    const char* hostsFile = std::getenv("KVN_HOSTS_FILE");
    // Stops here when the variable is unset, since the path is read and written below.
    ASSERT_NE(hostsFile, nullptr);
    const std::string before = kvntest::ReadFile(hostsFile);
    // The new lines are added to the old contents, so hosts already in the file can still be
    // looked up.
    kvntest::WriteFile(hostsFile, before + "127.0.0.2 front-desk.test\n127.0.0.3 old-copier.test\n"
                                           "127.0.0.98 gone.test\n");

    struct Case
    {
        const char* typed;
        int result;
        const char* ip; // the address probed and filled in; null: none
    };
    // The name gone.test resolves to .98, where no simulated server is set up, and not-listed.test
    // does not resolve at all. Both end as unreachable with no address filled in, while
    // old-copier.test is refused with its address filled in.
    const Case cases[] = {
        {"front-desk.test", AddServerDlgController::CanAdd, "127.0.0.2"},
        {"FRONT-DESK.TEST", AddServerDlgController::CanAdd, "127.0.0.2"},
        {"old-copier.test", AddServerDlgController::NotSupported, "127.0.0.3"},
        {"gone.test", AddServerDlgController::InvalidOrUnreachable, nullptr},
        {"not-listed.test", AddServerDlgController::InvalidOrUnreachable, nullptr},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.typed);
        FavServerData server;
        EXPECT_EQ(controller.ValidateServer(c.typed, server), c.result);
        EXPECT_EQ(server.ip, c.ip ? c.ip : "");
    }
    // The loop uses EXPECT rather than ASSERT, so a failed case still reaches this line and the
    // file is restored.
    kvntest::WriteFile(hostsFile, before);
}

TEST_F(ValidateServerTest, TheStoreAppendsNewServersOnceAndSavesThem)
{
    ServersDataStore store;
    EXPECT_TRUE(store.AddServer(Fav("Front Office", "127.0.0.2", "Torvo 4500")));
    // The address is already stored, so this adds no entry and changes none: the name stays "Front
    // Office", and three calls leave two servers.
    EXPECT_TRUE(store.AddServer(Fav("other name", "127.0.0.2", ""))) << "always true";
    EXPECT_TRUE(store.AddServer(Fav("Second", "127.0.0.5", "Torvo 6000")));

    std::vector<KVNConfig::KVNConfigServerEntry> servers;
    store.GetServers(servers);
    ASSERT_EQ(servers.size(), 2u);
    EXPECT_EQ(servers[0].ip, "127.0.0.2");
    EXPECT_EQ(servers[0].name, "Front Office");
    EXPECT_EQ(servers[0].model, "Torvo 4500");
    EXPECT_EQ(servers[1].ip, "127.0.0.5");

    // What the file holds, as another process would read it.
    KVNConfig saved;
    ASSERT_EQ(saved.GetRecentServers().size(), 2u);
    EXPECT_EQ(saved.GetRecentServers()[1].name, "Second");

    EXPECT_TRUE(store.RemoveServer("127.0.0.2"));
    // The vector still holds two entries from the first call. A size of one afterwards shows that
    // GetServers replaces the contents instead of appending.
    store.GetServers(servers);
    ASSERT_EQ(servers.size(), 1u);
    EXPECT_EQ(servers[0].ip, "127.0.0.5");
}

} // namespace

#endif
