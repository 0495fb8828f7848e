// The discovery controller: address texts, the relay of found servers to the
// owner's thread, and discovery against simulated servers on loopback.

#include "kvnui/discoverycontroller.h"

#include "kvndatasource/torvoserversdiscoverer.h"
#include "tests/support/guitest.h"

#include <gtest/gtest.h>
#include <wx/frame.h>
#include <wx/thread.h>

#include <cstdlib>
#include <set>
#include <thread>
#include <tuple>

#if defined(KVN_TEST_HAVE_SIMULATOR)
#include "tests/support/torvofixture.h"
#endif

namespace
{

TEST(DiscoveryAddressTest, ValidAddressTexts)
{
    // Checking an address needs no window, so the controller gets no event handler and is never
    // started.
    DiscoveryController controller(nullptr);
    // Blanks are dropped only around the whole text. A part has one to three digits and a value up
    // to 255, so "010" passes while "0010" fails on length although it also amounts to ten.
    const std::pair<const char*, bool> cases[] = {
        {"10.0.0.1", true},    {"  10.0.0.1\t ", true},   {"010.001.000.255", true},
        {"0.0.0.0", true},     {"255.255.255.255", true}, {"10.0.0.256", false},
        {"256.1.1.1", false},  {"1.2.3", false},          {"1.2.3.4.5", false},
        {"", false},           {" . . . ", false},        {"1..2.3", false},
        {"0010.1.1.1", false}, {"-1.2.3.4", false},       {"1.2.3.4x", false},
        {"1.2.3.4 5", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(controller.IsValidIPv4(c.first), c.second) << '"' << c.first << '"';
    // The last two bytes are the UTF-8 form of U+0664, an Arabic-Indic digit four, which a
    // Unicode-aware digit test would let through.
    EXPECT_FALSE(controller.IsValidIPv4(wxString::FromUTF8("1.2.3.\xD9\xA4"))) << "only ASCII digits";
}

TEST(DiscoveryAddressTest, SplitParseAndSubnetEnds)
{
    using Parts = std::vector<int>;
    EXPECT_EQ(DiscoveryController::SplitIPv4("10.0.0.1"), (Parts{10, 0, 0, 1}));
    // Leading zeros do not mean octal: "010" gives 10, not 8.
    EXPECT_EQ(DiscoveryController::SplitIPv4(" 010.001.000.255"), (Parts{10, 1, 0, 255}));
    // The result has four entries even for a short text, with -1 marking a part that is not there,
    // so it can't be confused with a real 0.
    EXPECT_EQ(DiscoveryController::SplitIPv4("1.2"), (Parts{1, 2, -1, -1}));
    EXPECT_EQ(DiscoveryController::SplitIPv4(""), (Parts{-1, -1, -1, -1}));

    struct Bytes
    {
        const char* text;
        int b0, b1, b2, b3;
    };
    // Unlike the validity check, this parser refuses nothing. A part keeps its low eight bits, so
    // 300 becomes 300 - 256 = 44. The first empty part ends the reading and leaves zeros, so
    // "7..8.9" gives 7, 0, 0, 0, and a fifth part is ignored.
    const Bytes bytes[] = {
        {"300.1.1.1", 44, 1, 1, 1}, {"10.20", 10, 20, 0, 0},
        {".1.2.3", 0, 0, 0, 0},     {"", 0, 0, 0, 0},
        {"1.2.3.4", 1, 2, 3, 4},    {"7..8.9", 7, 0, 0, 0},
        {"1.2.3.4.5", 1, 2, 3, 4},  {"255.255.255.255", 255, 255, 255, 255},
    };
    for (const Bytes& c : bytes)
    {
        // Filled with 9 so that a byte the parser failed to write would show; the zeros expected
        // for short texts must really be stored.
        unsigned char out[4] = {9, 9, 9, 9};
        DiscoveryController::ParseIPv4Bytes(c.text, out);
        EXPECT_EQ((Parts{out[0], out[1], out[2], out[3]}), (Parts{c.b0, c.b1, c.b2, c.b3})) << c.text;
    }

    const std::tuple<const char*, const char*, const char*, const char*> subnets[] = {
        {"192.168.10.77", "255.255.255.0", "192.168.10.0", "192.168.10.255"},
        {"192.168.10.77", "255.255.255.255", "192.168.10.77", "192.168.10.77"},
        {"192.168.1.77", "255.255.254.0", "192.168.0.0", "192.168.1.255"},
        {"127.3.4.5", "255.0.0.0", "127.0.0.0", "127.255.255.255"},
        {"10.1.2.3", "0.0.0.0", "0.0.0.0", "255.255.255.255"},
    };
    for (const auto& [ip, mask, network, broadcast] : subnets)
    {
        EXPECT_EQ(DiscoveryController::NetworkAddress(ip, mask), network) << ip << "/" << mask;
        EXPECT_EQ(DiscoveryController::BroadcastAddress(ip, mask), broadcast) << ip << "/" << mask;
    }
}

// Names and models arrive as bytes from the network; they are UTF-8 whatever
// the process's locale says, and bytes that are not are shown as U+FFFD.
TEST(DiscoveryAddressTest, NetworkTextsAreDecodedAsUtf8)
{
    const wxString replacement = wxString::FromUTF8("\xEF\xBF\xBD");
    // Each undecodable byte gets its own U+FFFD, not each bad sequence: the three bytes of the
    // surrogate give three marks and the "z" after them survives.
    const std::pair<const char*, wxString> cases[] = {
        {"Front Office", "Front Office"},
        {"", ""},
        {"B\xC3\xBCro \xE2\x82\xAC \xF0\x9F\x96\xA8",
         wxString::FromUTF8("B\xC3\xBCro \xE2\x82\xAC \xF0\x9F\x96\xA8")},
        {"B\xFCro", "B" + replacement + "ro"},                                       // a Latin-1 byte
        {"x\xC3", "x" + replacement},                                                // cut short
        {"\xC0\xAF", replacement + replacement},                                     // overlong
        {"\xED\xA0\x80z", replacement + replacement + replacement + "z"},            // a surrogate
        {"\xF4\x90\x80\x80", replacement + replacement + replacement + replacement}, // past U+10FFFF
    };
    for (const auto& c : cases)
        EXPECT_EQ(DiscoveryController::DecodeNetworkText(c.first), c.second) << c.first;
    // A null pointer reads as empty text, so a caller need not test for it first.
    EXPECT_EQ(DiscoveryController::DecodeNetworkText(nullptr), "");
}

// Collects what the controller's signal delivers, and on which thread.
struct Receiver
{
    explicit Receiver(DiscoveryController& controller)
        : connection(controller.ServerFoundSignal.connect(
              [this](const DiscoveryData& data)
              {
                  received.push_back(data);
                  // Once false it stays false, so a single delivery on a wrong thread is enough to
                  // fail the check.
                  allOnMainThread = allOnMainThread && wxThread::IsMain();
              }))
    {
    }
    std::vector<DiscoveryData> received;
    // Also true when nothing has arrived, so it means something only after the tests have seen
    // records.
    bool allOnMainThread = true;
    // Declared last, so it is set up after the members its slot writes to and disconnects before
    // they are destroyed. The slot holds this object's address, so a Receiver has to stay where it
    // was built.
    boost::signals2::scoped_connection connection;
};

// Reports a server as the discovery thread does.
void ReportFromAnotherThread(DiscoveryController& controller, const char* ip, const char* name,
                             const char* model)
{
    // The join means the report has been made in full when this function returns. The calling
    // thread handles no events meanwhile, so OnServerDiscovered must not wait for it.
    std::thread(
        [&]
        {
            TorvoServerInfo info;
            info.ip = ip;
            info.name = name;
            info.model = model;
            controller.OnServerDiscovered(info);
        })
        .join();
}

// Gives each test a window whose event queue carries records from the reporting thread to the main
// one.
class DiscoveryRelayTest : public ::testing::Test
{
protected:
    void SetUp() override { owner = new wxFrame(nullptr, wxID_ANY, "owner"); }
    void TearDown() override
    {
        // Null when a test has already deleted the window itself.
        if (owner)
            owner->Destroy();
        // Destroy only schedules a top-level window for deletion; running the pending events lets
        // that happen before the next test.
        kvntest::PumpEvents();
    }
    wxFrame* owner = nullptr;
};

TEST_F(DiscoveryRelayTest, ARecordQueuedBeforeTheStopIsStillShownOnTheOwnersThread)
{
    auto controller = std::make_unique<DiscoveryController>(owner->GetEventHandler());
    Receiver receiver(*controller);
    controller->StartRange("127.0.0.250", "127.0.0.251");
    // Passed in by hand, so the test does not depend on any server answering in the range.
    ReportFromAnotherThread(*controller, "127.0.0.7", "Queued", "");
    EXPECT_TRUE(receiver.received.empty()) << "nothing is emitted on the reporting thread";
    // No event has been handled since the report, so the record is still waiting in the queue when
    // the run stops, and stopping must not discard it.
    controller->StopDiscovery();
    ASSERT_TRUE(kvntest::WaitFor([&] { return !receiver.received.empty(); }));
    ASSERT_EQ(receiver.received.size(), 1u);
    EXPECT_TRUE(receiver.allOnMainThread);
    EXPECT_EQ(receiver.received[0].ip, "127.0.0.7");
    EXPECT_EQ(receiver.received[0].name, "Queued");
    EXPECT_EQ(receiver.received[0].model, "");
    EXPECT_EQ(receiver.received[0].serverType, 0);
}

TEST_F(DiscoveryRelayTest, NothingIsEmittedOnceTheControllerOrItsWindowIsGone)
{
    // Declared ahead of both controllers because their slots hold a reference to it.
    int emitted = 0;
    {
        auto controller = std::make_unique<DiscoveryController>(owner->GetEventHandler());
        controller->ServerFoundSignal.connect([&](const DiscoveryData&) { ++emitted; });
        ReportFromAnotherThread(*controller, "127.0.0.7", "Late", "Torvo 4500");
    }
    // The record left in the owner's queue is handled here, after its controller is gone, and must
    // not reach the dead object.
    kvntest::PumpEvents();
    EXPECT_EQ(emitted, 0) << "the controller went before its record was processed";

    auto controller = std::make_unique<DiscoveryController>(owner->GetEventHandler());
    controller->ServerFoundSignal.connect([&](const DiscoveryData&) { ++emitted; });
    ReportFromAnotherThread(*controller, "127.0.0.8", "Late", "Torvo 4500");
    // The controller goes before the window, so the handler it was given stays valid for its whole
    // life.
    controller.reset();
    delete owner; // the window and its queue go at once
    // Keeps TearDown from destroying the window a second time.
    owner = nullptr;
    kvntest::PumpEvents();
    EXPECT_EQ(emitted, 0);
}

TEST_F(DiscoveryRelayTest, StartsWhileRunningAndStopsWhileIdleAreIgnored)
{
    DiscoveryController controller(owner->GetEventHandler());
    controller.StopDiscovery();
    EXPECT_FALSE(controller.IsRunning());
    controller.StartRange("127.0.0.250", "127.0.0.251");
    EXPECT_TRUE(controller.IsRunning());
    // Neither this start nor the broadcast may replace the running range, which is why the ends
    // read back below are still those of the first call.
    controller.StartRange("127.0.0.1", "127.0.0.9");
    controller.StartBroadcast();
    EXPECT_EQ(controller.GetRangeFrom(), "127.0.0.250");
    EXPECT_EQ(controller.GetRangeTo(), "127.0.0.251");
    controller.StopDiscovery();
    // The controller is idle as soon as StopDiscovery returns, with no events handled in between,
    // so the next start is accepted at once.
    EXPECT_FALSE(controller.IsRunning());
    controller.StartBroadcast();
    EXPECT_TRUE(controller.IsRunning());
    controller.StopDiscovery();
    controller.StartRange("127.0.0.1", "127.0.0.9");
    // The range is taken this time because the broadcast was stopped first. The run is still going
    // when the test ends, and the controller's destructor ends it before TearDown destroys the
    // owner.
    EXPECT_EQ(controller.GetRangeTo(), "127.0.0.9");
}

#if defined(KVN_TEST_HAVE_SIMULATOR)

class DiscoveryControllerTest : public DiscoveryRelayTest
{
protected:
    void SetUp() override
    {
        // The base class makes the owner window that every controller in these tests is given.
        DiscoveryRelayTest::SetUp();
        // The tests stop the run once its servers are in, so a run far longer
        // than their answers take costs nothing and misses no slow answer.
        setenv("VELKORA_DISCOVERY_MS", "30000", 1);
        ASSERT_TRUE(sim.Start(R"({"servers":[
            {"address":"127.0.0.2","name":"Front","model":"Torvo 4500"},
            {"address":"127.0.0.3","name":"B\u00fcro 3","model":""},
            {"address":"127.0.0.5","name":"Back","model":"Torvo 6000"},
            {"address":"127.0.0.12","name":"Outside","model":"Torvo 6000"}]})"));
    }

    using Seen = std::set<std::tuple<wxString, wxString, wxString, int>>;
    // Servers may answer in any order, so records are compared as a set, in which equal ones count
    // once.
    static Seen Collect(const std::vector<DiscoveryData>& records)
    {
        Seen seen;
        for (const DiscoveryData& d : records)
            seen.insert(std::make_tuple(d.ip, d.name, d.model, d.serverType));
        return seen;
    }

    const Seen inRange{{"127.0.0.2", "Front", "Torvo 4500", 0},
                       {"127.0.0.3", wxString::FromUTF8("B\xC3\xBCro 3"), "", 0},
                       {"127.0.0.5", "Back", "Torvo 6000", 0}};
    kvntest::TorvoSim sim;
};

TEST_F(DiscoveryControllerTest, ARangeFindsItsServersOnTheOwnersThread)
{
    DiscoveryController controller(owner->GetEventHandler());
    // Declared after the controller, so it is destroyed first and disconnects while the signal
    // still exists.
    Receiver receiver(controller);
    controller.StartRange("127.0.0.1", "127.0.0.10");
    ASSERT_TRUE(kvntest::WaitFor([&] { return receiver.received.size() >= 3; }));
    controller.StopDiscovery();
    // Delivers whatever was queued before the stop, so a server wrongly reported from outside the
    // range would still show in the comparison.
    kvntest::PumpEvents();
    EXPECT_EQ(Collect(receiver.received), inRange);
    EXPECT_TRUE(receiver.allOnMainThread);
}

TEST_F(DiscoveryControllerTest, BroadcastFindsEveryServer)
{
    DiscoveryController controller(owner->GetEventHandler());
    Receiver receiver(controller);
    controller.StartBroadcast();
    ASSERT_TRUE(kvntest::WaitFor([&] { return receiver.received.size() >= 4; }));
    controller.StopDiscovery();
    Seen all = inRange;
    all.insert(std::make_tuple("127.0.0.12", "Outside", "Torvo 6000", 0));
    EXPECT_EQ(Collect(receiver.received), all);
    EXPECT_TRUE(receiver.allOnMainThread);
}

TEST_F(DiscoveryControllerTest, DestroyingARunningControllerStopsItsDiscovery)
{
    // Replaces the fixture's shorter time before the start, so the run is still going when the
    // block closes and the destructor has to end it.
    setenv("VELKORA_DISCOVERY_MS", "60000", 1);
    int emitted = 0;
    {
        DiscoveryController controller(owner->GetEventHandler());
        controller.ServerFoundSignal.connect([&](const DiscoveryData&) { ++emitted; });
        controller.StartRange("127.0.0.1", "127.0.0.10");
    }
    // Answers may already have been queued by the time the controller was destroyed; handling them
    // now must emit nothing.
    kvntest::PumpEvents();
    EXPECT_EQ(emitted, 0);
}

#endif

} // namespace
