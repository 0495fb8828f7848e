// Discovery on loopback against the simulated servers.

#include "kvndatasource/torvoserversdiscoverer.h"
#include "tests/support/torvofixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>

#if defined(KVN_TEST_HAVE_SIMULATOR)

namespace
{

// Runs discovery against a simulator holding four servers on loopback addresses. SetUp starts the
// simulator before a test starts a run; reports then go through the callback into Found, which
// files them in a set shared under a mutex. The tests poll that set until it equals the expected
// one, then stop the run or destroy the discoverer and compare again. One test drives the proxy
// directly to pin when a new range is accepted.
class DiscoveryTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Must be set before a run starts; the 1000 ms sleep in the proxy test relies on a run
        // being shorter than that.
        setenv("VELKORA_DISCOVERY_MS", "700", 1);
        ASSERT_TRUE(sim.Start(R"({"servers":[
            {"address":"127.0.0.2","name":"Front","model":"Torvo 4500"},
            {"address":"127.0.0.3","name":"Hidden","model":"Torvo Zeph"},
            {"address":"127.0.0.4","name":"Case","model":"torvo zeph"},
            {"address":"127.0.0.5","name":"Plain","model":""}]})"));
    }

    void Found(const TorvoServerInfo& info)
    {
        std::lock_guard<std::mutex> lock(mutex);
        // The set absorbs repeated reports of the same server, so only distinct triples count.
        found.insert(std::make_tuple(std::string(info.ip), std::string(info.name), std::string(info.model)));
    }

    std::set<std::tuple<std::string, std::string, std::string>> Seen()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return found;
    }

    // True once exactly the expected servers were reported, within a deadline.
    bool SeesExpected()
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (Seen() != expected && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // Reads once more, so a timeout gives false while a match in the last moment still counts.
        return Seen() == expected;
    }

    using Found3 = std::set<std::tuple<std::string, std::string, std::string>>;
    const Found3 expected{{"127.0.0.2", "Front", "Torvo 4500"},
                          {"127.0.0.4", "Case", "torvo zeph"},
                          {"127.0.0.5", "Plain", ""}};

    kvntest::TorvoSim sim;
    std::mutex mutex;
    Found3 found;
};

TEST_F(DiscoveryTest, RangeReportsEveryServerButTheHiddenModel)
{
    TorvoServersDiscoverer discoverer([this](const TorvoServerInfo& i) { Found(i); }, 10);
    discoverer.Start("127.0.0.1", "127.0.0.6");
    EXPECT_TRUE(SeesExpected());
    discoverer.Stop();
    // Compared again after the stop, since a late report of the hidden server would make the sets
    // differ.
    EXPECT_EQ(Seen(), expected);
}

TEST_F(DiscoveryTest, BroadcastReportsEveryServerButTheHiddenModel)
{
    TorvoServersDiscoverer discoverer([this](const TorvoServerInfo& i) { Found(i); }, 10);
    discoverer.Start();
    EXPECT_TRUE(SeesExpected());
    discoverer.Stop();
    EXPECT_EQ(Seen(), expected);
}

TEST_F(DiscoveryTest, SecondStartIsIgnoredUntilStopped)
{
    TorvoServerDiscovererProxy proxy(10);
    proxy.StopDiscovery(); // nothing to stop
    EXPECT_FALSE(proxy.IsRunning());
    proxy.StartRange("127.0.0.2", "127.0.0.2");
    proxy.StartRange("127.0.0.3", "127.0.0.5");
    // The end is still that of the first range, which shows the second call changed nothing.
    EXPECT_EQ(proxy.GetRangeEnd(), "127.0.0.2");
    // Also after the run has ended by itself.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    EXPECT_TRUE(proxy.IsRunning());
    proxy.StartRange("127.0.0.3", "127.0.0.5");
    EXPECT_EQ(proxy.GetRangeEnd(), "127.0.0.2");
    proxy.StopDiscovery();
    EXPECT_FALSE(proxy.IsRunning());
    proxy.StartRange("127.0.0.3", "127.0.0.5");
    EXPECT_EQ(proxy.GetRangeEnd(), "127.0.0.5");
}

TEST_F(DiscoveryTest, DestroyingARunningDiscovererStopsItAndCallsNoMore)
{
    // Replaces the 700 ms from SetUp, so the run cannot end by itself during the test.
    setenv("VELKORA_DISCOVERY_MS", "60000", 1);
    const auto started = std::chrono::steady_clock::now();
    {
        TorvoServersDiscoverer discoverer([this](const TorvoServerInfo& i) { Found(i); }, 10);
        discoverer.Start("127.0.0.1", "127.0.0.6");
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    // Far below the 60 s run time, so passing means the destructor cut the run short.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    const auto seen = Seen();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(Seen(), seen);
}

} // namespace

#endif
