// The extension's host interface object against the simulated server:
// connections kept, replaced and made again after a drop, and the job of a
// scan that did not start never taken for the previous one.

#include "tests/support/testenv.h"

#ifdef KVN_TEST_HAVE_SIMULATOR

#include "kvndatasource/scannerattribute.h"
#include "kvndatasource/server.h"
#include "tests/support/guitest.h"
#include "tests/support/torvofixture.h"
#include "wiauiextension/kvnplugin.h"

#include <gtest/gtest.h>

namespace
{

std::string Scenario()
{
    return "{\"servers\":[{\"address\":\"127.0.0.2\",\"mailboxes\":[{\"id\":\"Scans\"}],\"sessionMailbox\":"
           "\"Scans\","
           "\"nextJobId\":500,\"scan\":{\"steps\":[{\"when\":\"initiate\",\"event\":\"scanning\"}],"
           "\"job\":{\"formats\":[\"TIFF\"]}}},{\"address\":\"127.0.0.3\",\"mailboxes\":[{\"id\":\"Scans\"}]}"
           "]}";
}

std::vector<ScannerAttribute> Settings()
{
    return {ScannerAttribute(ScannerAttribute::ScannerAttributeType(0), "SCAN_SOURCE", "PLATEN"),
            ScannerAttribute(ScannerAttribute::ScannerAttributeType(1), "PAGESIZE", "A4"),
            ScannerAttribute(ScannerAttribute::ScannerAttributeType(2), "RESOLUTION", "300"),
            ScannerAttribute(ScannerAttribute::ScannerAttributeType(3), "SIDES_TO_SCAN", "SCAN_SINGLE_SIDE"),
            ScannerAttribute(ScannerAttribute::ScannerAttributeType(4), "COLOR_MODE", "COLOR"),
            ScannerAttribute(ScannerAttribute::ScannerAttributeType(5), "ORIENTATION", "PORTRAIT")};
}

TEST(KVNPluginTest, ConnectionsKeptReplacedAndMadeAgainAfterADrop)
{
    kvntest::TorvoSim sim;
    ASSERT_TRUE(sim.Start(Scenario()));
    KVNPlugin plugin(nullptr);
    EXPECT_FALSE(plugin.GetServer());
    EXPECT_TRUE(plugin.IsAcquireMode());
    EXPECT_FALSE(plugin.IsAsyncAcquire());
    EXPECT_TRUE(plugin.CollectImages());

    ASSERT_TRUE(plugin.Connect("127.0.0.2"));
    const std::shared_ptr<Server> first = plugin.GetServer();
    ASSERT_TRUE(first);
    const std::size_t connects = sim.CallLog("LOCL_openSession").size();
    ASSERT_GT(connects, 0u);
    EXPECT_TRUE(plugin.Connect("127.0.0.2"));
    EXPECT_EQ(first, plugin.GetServer());
    EXPECT_EQ(connects, sim.CallLog("LOCL_openSession").size()); // no second connection

    // The server went away and came back at the same address.
    std::string error;
    ASSERT_TRUE(sim.Restart(error)) << error;
    ASSERT_TRUE(kvntest::WaitFor([&] { return first->GetServerStatus() == KVNTypes::Disconnected; }, 20000));
    EXPECT_TRUE(plugin.Connect("127.0.0.2"));
    EXPECT_EQ(first, plugin.GetServer());
    EXPECT_EQ(KVNTypes::Connected, first->GetServerStatus());

    // Another address replaces the server; the first one is let go.
    EXPECT_TRUE(plugin.Connect("127.0.0.3"));
    EXPECT_NE(first, plugin.GetServer());
    EXPECT_EQ("127.0.0.3", plugin.GetServer()->GetIP());
}

TEST(KVNPluginTest, AScanThatDoesNotStartLeavesNoJobBehind)
{
    kvntest::TorvoSim sim;
    ASSERT_TRUE(sim.Start(Scenario()));
    KVNPlugin plugin(nullptr);
    const std::vector<ScannerAttribute> settings = Settings();
    EXPECT_EQ(1, plugin.StartScan(settings.data())); // no server yet
    ASSERT_TRUE(plugin.Connect("127.0.0.2"));
    ASSERT_EQ(0, plugin.StartScan(settings.data()));
    EXPECT_EQ(500, plugin.GetJobId());
    ASSERT_TRUE(sim.Fault(R"({"kind":"refuse","call":"SCAN_initiateScan"})"));
    EXPECT_NE(0, plugin.StartScan(settings.data()));
    EXPECT_EQ(0, plugin.GetJobId());
    // Without its extension nothing is handed back.
    EXPECT_FALSE(plugin.FetchScannedJob());
}

} // namespace

#endif
