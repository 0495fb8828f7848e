/*
 * Exercises the server object that KVNDataSource hands out. The first tests need no server and
 * check the address, name resolution and time zone parsing. The others are built when
 * KVN_TEST_HAVE_SIMULATOR is defined and run against one simulator that answers on several
 * loopback addresses. Their fixture drops leftover faults and empties the call log before each
 * test, so a test can count remote calls and compare their order. Status changes are followed
 * through the server's signal, whose slots may run on another thread, so most tests wait for an
 * expected number of notifications instead of reading them at once.
 */
#include "kvndatasource/torvoserver.h"

#include "kvndatasource/kvnconfig.h"
#include "kvndatasource/kvndatasource.h"
#include "kvndatasource/scanapicomponent.h"

#include "tests/support/testenv.h"

#include <gtest/gtest.h>

#if defined(KVN_TEST_HAVE_SIMULATOR)
#include "tests/support/torvofixture.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#endif

namespace
{

TEST(ServerTest, ANewServerIsDisconnectedAndKeepsADottedAddress)
{
    auto server = KVNDataSource::Get().CreateServer("192.168.1.20");
    EXPECT_EQ(server->GetIP(), "192.168.1.20");
    EXPECT_EQ(server->GetServerStatus(), KVNTypes::Disconnected);
    EXPECT_TRUE(server->GetName().empty());
    EXPECT_EQ(server->GetTimeAdjustment(), 0);
    EXPECT_FALSE(server->GetScanAPIComponent());
    // Disconnect has nothing to let go on a server that never connected, and it says so by
    // returning false.
    EXPECT_FALSE(server->Disconnect(false));
    EXPECT_NE(server, KVNDataSource::Get().CreateServer("192.168.1.20")) << "servers are not shared";
}

TEST(ServerTest, AHostNameIsResolvedToItsAddress)
{
    // Resolution depends on the machine, so a resolver without localhost skips the test instead of
    // failing it.
    if (!kvntest::ResolverKnowsLocalhost())
        GTEST_SKIP() << "this machine's resolver does not know \"localhost\"";
    auto server = KVNDataSource::Get().CreateServer("localhost");
    EXPECT_EQ(server->GetIP(), "127.0.0.1");
}

TEST(ServerTest, TimeZoneTexts)
{
    struct Case
    {
        const char* text;
        int minutes;
    };
    // The result is what must be added to local time to reach UTC, so its sign is the opposite of
    // the text's: "+0530" gives -(5 * 60 + 30) = -330 and "-0500" gives 300. A text with no usable
    // offset gives 0, the same as "+0000".
    const Case cases[] = {
        {"(UTC-05:00) Eastern Time -0500", 300},
        {"+0530", -330},
        {"GMT-0130", 90},
        {"UTC +1300", -780},
        {"+0000", 0},
        {"no offset here", 0},
        {"+0545", 0}, // not a half hour
        {"", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(TorvoServer::ParseTimeZoneOffset(c.text), c.minutes) << c.text;
    // A null text counts as one without an offset. It stands outside the table because the loop
    // streams c.text into the failure message.
    EXPECT_EQ(TorvoServer::ParseTimeZoneOffset(nullptr), 0);
}

#if defined(KVN_TEST_HAVE_SIMULATOR)

using namespace std::chrono_literals;

// Collects the status notifications of one server. The slot may still be
// running on a pool thread when the recorder goes, so what it writes lives
// as long as the slot needs it.
class StatusRecorder
{
public:
    // The slot captures its own copy of the shared state and not this, so it stays valid after the
    // recorder is gone. m_state must be declared before m_connection, because the lambda copies it
    // while m_connection is being initialised.
    explicit StatusRecorder(Server& server)
        : m_state(std::make_shared<State>()), m_connection(server.ServerStatusSignal.connect(
                                                  [state = m_state](KVNTypes::ServerStatus status)
                                                  {
                                                      std::lock_guard<std::mutex> lock(state->mutex);
                                                      state->seen.push_back(status);
                                                      state->changed.notify_all();
                                                  }))
    {
    }

    // Waits until count notifications arrived (at most 20 s).
    std::vector<KVNTypes::ServerStatus> WaitFor(size_t count)
    {
        // The copy is taken under the lock. On a timeout it holds whatever has arrived, so the
        // caller's comparison fails and shows the list instead of hanging. It can also hold more
        // than count entries, which lets a test prove that nothing further has come.
        std::unique_lock<std::mutex> lock(m_state->mutex);
        // The predicate covers notifications that arrived before the wait began, and wake-ups
        // without a new one.
        m_state->changed.wait_for(lock, 20s, [&] { return m_state->seen.size() >= count; });
        return m_state->seen;
    }

    std::vector<KVNTypes::ServerStatus> Seen()
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        return m_state->seen;
    }

private:
    struct State
    {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<KVNTypes::ServerStatus> seen;
    };
    std::shared_ptr<State> m_state;
    // Declared last and so destroyed first: the slot is disconnected before the recorder gives up
    // its share of the state.
    boost::signals2::scoped_connection m_connection;
};

using Statuses = std::vector<KVNTypes::ServerStatus>;

std::vector<std::string> CallNames(const Json::Value& calls)
{
    std::vector<std::string> names;
    for (const auto& call : calls)
        names.push_back(call["name"].asString());
    return names;
}

// Counts the calls logged under name since the log was last emptied. The address is not part of
// the filter, so the tests that expect an exact count connect a single server.
int CountCalls(kvntest::TorvoSim& sim, const std::string& name)
{
    return static_cast<int>(sim.CallLog(name).size());
}

// One simulator per test program; every test has servers of its own in it.
class TorvoServerTest : public testing::Test
{
protected:
    // GoogleTest runs this once before the first test of the suite. The addresses differ in the
    // traits the tests look at: name, version entry, features and time zone. What an entry leaves
    // out takes the simulator's default, which the tests see as version 12 and an adjustment of
    // 18000.
    static void SetUpTestSuite()
    {
        s_sim = new kvntest::TorvoSim;
        ASSERT_TRUE(s_sim->Start(R"({"servers": [
            {"address": "127.0.0.2", "name": "Front Office", "model": "Torvo 4500"},
            {"address": "127.0.0.3", "dictionaries": {"QM5_SYSTEM": {"ZLCSYSVER": "10.2.0"}},
             "timeZone": "India +0530"},
            {"address": "127.0.0.4", "dictionaries": {"QM5_SYSTEM": {"ZLCSYSVER": "9.1"}},
             "features": [["TorvoDrovel", "1"]], "timeZone": "nothing"},
            {"address": "127.0.0.5", "features": [["TorvoDrovel", "1"]]},
            {"address": "127.0.0.6", "features": [["torvodrovel", "1"], ["TorvoDrovel", "0"]]},
            {"address": "127.0.0.7", "dictionaries": {"QM5_SYSTEM": {}}},
            {"address": "127.0.0.8", "name": "Renamed"}
        ]})"));
    }
    static void TearDownTestSuite()
    {
        delete s_sim;
        s_sim = nullptr;
    }
    void SetUp() override
    {
        // Some faults carry no "once" and would otherwise last into the next test, such as the
        // refused SCAN_openSession.
        s_sim->ClearFaults();
        // The counts and call sequences in the tests start from this empty log.
        s_sim->Expect("clearCallLog");
    }

    static std::shared_ptr<Server> Make(const char* ip) { return KVNDataSource::Get().CreateServer(ip); }

    static kvntest::TorvoSim* s_sim;
};

kvntest::TorvoSim* TorvoServerTest::s_sim = nullptr;

TEST_F(TorvoServerTest, ConnectReadsTheServerAndDisconnectLetsGo)
{
    auto server = Make("127.0.0.2");
    StatusRecorder recorder(*server);
    ASSERT_TRUE(server->Connect("guest", "", false));
    EXPECT_EQ(server->GetServerStatus(), KVNTypes::Connected);
    // Connect may return before the slot has run for the last change, so the list is waited for
    // and not read directly.
    EXPECT_EQ(recorder.WaitFor(2), (Statuses{KVNTypes::Connecting, KVNTypes::Connected}));

    EXPECT_EQ(server->GetName(), "Front Office");
    const ServerDetails details = server->GetServerDetails();
    EXPECT_EQ(details.ip, "127.0.0.2");
    EXPECT_EQ(details.name, "Front Office");
    EXPECT_EQ(details.model, "Torvo 4500");
    EXPECT_EQ(details.systemVersion, 12);
    EXPECT_EQ(details.platformClass, ServerPlatformClass::Supported);
    // The adjustment is in seconds: five hours behind UTC is 300 minutes, and 300 * 60 = 18000.
    EXPECT_EQ(server->GetTimeAdjustment(), 18000);
    EXPECT_TRUE(server->GetScanAPIComponent());
    EXPECT_TRUE(server->IsRemoteScanSupported());

    // Only a disconnected server connects.
    EXPECT_FALSE(server->Connect("guest", "", false));
    // The refused second Connect must not have reached the server, so the log still holds the one
    // call.
    EXPECT_EQ(CountCalls(*s_sim, "INIT_connectUTF8"), 1);
    const Json::Value connect = s_sim->CallLog("INIT_connectUTF8")[0]["args"];
    ASSERT_EQ(connect.size(), 5u);
    EXPECT_EQ(connect[0].asString(), "guest");
    EXPECT_EQ(connect[1].asString(), "");
    EXPECT_EQ(connect[2].asString(), "Kavenna");
    EXPECT_EQ(connect[4].asString(), "trpc");

    ASSERT_TRUE(server->Disconnect(false));
    EXPECT_EQ(server->GetServerStatus(), KVNTypes::Disconnected);
    EXPECT_EQ(recorder.WaitFor(4), (Statuses{KVNTypes::Connecting, KVNTypes::Connected,
                                             KVNTypes::Disconnecting, KVNTypes::Disconnected}));
    EXPECT_FALSE(server->GetScanAPIComponent());
    EXPECT_FALSE(server->Disconnect(false));
    // The connect sequence up to the scan session, then the scan side's own
    // set-up; the disconnect closes the scan session before the connection.
    const auto names = CallNames(s_sim->CallLog());
    const std::vector<std::string> connectSequence{
        "INIT_connectUTF8",    "SERVER_getInfo",     "DEV_getInfo",      "ZLCM_dictRead",
        "FEAT_getFeatureList", "SERVER_getEventsEx", "LOCL_openSession", "SCAN_openSession"};
    // Guards the iterator arithmetic below: eight calls are taken from the front and two from the
    // back, so fewer than ten names would run past the list. What lies between is not compared.
    ASSERT_GE(names.size(), connectSequence.size() + 2);
    EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + connectSequence.size()),
              connectSequence);
    EXPECT_EQ(std::vector<std::string>(names.end() - 2, names.end()),
              (std::vector<std::string>{"SCAN_closeSession", "INIT_disconnect"}));
}

TEST_F(TorvoServerTest, VersionAndPlatformClass)
{
    struct Case
    {
        const char* ip;
        int version;
        int platformClass;
        int adjustment;
    };
    const Case cases[] = {
        {"127.0.0.3", 10, ServerPlatformClass::Supported, -19800},  // "10.2.0": its first two characters
        {"127.0.0.4", 0, ServerPlatformClass::OldSystemVersion, 0}, // "9." is no number
        {"127.0.0.5", 12, ServerPlatformClass::OtherPlatform, 18000},
        {"127.0.0.6", 12, ServerPlatformClass::Supported, 18000}, // feature names compare with case
        {"127.0.0.7", 0, ServerPlatformClass::OldSystemVersion, 18000},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.ip);
        auto server = Make(c.ip);
        ASSERT_TRUE(server->ProbeServer());
        EXPECT_EQ(server->GetServerStatus(), KVNTypes::Disconnected) << "a probe leaves the status alone";
        const ServerDetails details = server->GetServerDetails();
        EXPECT_EQ(details.systemVersion, c.version);
        EXPECT_EQ(details.platformClass, c.platformClass);
        EXPECT_EQ(server->GetTimeAdjustment(), c.adjustment);
    }
    // Features are asked only of servers of version 10 and above.
    for (const auto& call : s_sim->CallLog("FEAT_getFeatureList"))
        EXPECT_NE(call["server"].asString(), "127.0.0.4") << call.toStyledString();
}

TEST_F(TorvoServerTest, AProbeOfAnUnreachableServerChangesNothing)
{
    // This address is not in the scenario, so nothing of the simulator's answers there.
    auto server = Make("127.0.0.99");
    StatusRecorder recorder(*server);
    EXPECT_FALSE(server->ProbeServer());
    EXPECT_EQ(server->GetServerStatus(), KVNTypes::Disconnected);
    EXPECT_TRUE(server->GetServerDetails().name.empty());
    EXPECT_EQ(server->GetServerDetails().systemVersion, 0);
}

TEST_F(TorvoServerTest, ARefusedConnectEndsDisconnected)
{
    // With "once" the refusal is used up by the first attempt, so the connect at the end of the
    // test gets through.
    s_sim->Fault(R"({"kind": "refuse", "call": "INIT_connectUTF8", "once": true})");
    auto server = Make("127.0.0.2");
    StatusRecorder recorder(*server);
    EXPECT_FALSE(server->Connect("guest", "", false));
    EXPECT_EQ(server->GetServerStatus(), KVNTypes::Disconnected);
    // A failed connect goes straight from Connecting back to Disconnected, with no Disconnecting
    // in between.
    EXPECT_EQ(recorder.WaitFor(2), (Statuses{KVNTypes::Connecting, KVNTypes::Disconnected}));
    // The same object connects once the server lets it.
    EXPECT_TRUE(server->Connect("guest", "", false));
}

TEST_F(TorvoServerTest, AConnectWithoutAScanSessionStillSucceeds)
{
    // There is no "once" here, so the scan session is refused for the whole test. The connection
    // itself stands without it; what is lost is the scan component and remote scanning.
    s_sim->Fault(R"({"kind": "refuse", "call": "SCAN_openSession"})");
    auto server = Make("127.0.0.2");
    ASSERT_TRUE(server->Connect("guest", "", false));
    EXPECT_EQ(server->GetServerStatus(), KVNTypes::Connected);
    EXPECT_FALSE(server->GetScanAPIComponent());
    EXPECT_FALSE(server->IsRemoteScanSupported());
    EXPECT_TRUE(server->Disconnect(false));
}

TEST_F(TorvoServerTest, ARefusedDisconnectLeavesTheServerDisconnecting)
{
    auto server = Make("127.0.0.2");
    ASSERT_TRUE(server->Connect("guest", "", false));
    s_sim->Fault(R"({"kind": "refuse", "call": "INIT_disconnect", "once": true})");
    EXPECT_FALSE(server->Disconnect(false));
    // The status stays where the refused call left it. From Disconnecting neither Connect nor
    // Disconnect is accepted, although the fault has been used up by then.
    EXPECT_EQ(server->GetServerStatus(), KVNTypes::Disconnecting);
    EXPECT_FALSE(server->Connect("guest", "", false));
    EXPECT_FALSE(server->Disconnect(false));
}

TEST_F(TorvoServerTest, AsyncConnectAndDisconnectReportThroughTheSignal)
{
    auto server = Make("127.0.0.2");
    StatusRecorder recorder(*server);
    ASSERT_TRUE(server->Connect("guest", "", true));
    // The first request may still be queued or running here. Its acceptance alone is enough to
    // turn the second away.
    EXPECT_FALSE(server->Connect("guest", "", true)) << "a second request is refused at once";
    EXPECT_EQ(recorder.WaitFor(2), (Statuses{KVNTypes::Connecting, KVNTypes::Connected}));
    ASSERT_TRUE(server->Disconnect(true));
    EXPECT_EQ(recorder.WaitFor(4).back(), KVNTypes::Disconnected);
    EXPECT_EQ(CountCalls(*s_sim, "INIT_connectUTF8"), 1);
}

TEST_F(TorvoServerTest, WhileAConnectWaitsForTheServerTheObjectStillAnswers)
{
    auto server = Make("127.0.0.2");
    StatusRecorder recorder(*server);
    // Halfway through the connect the server takes long over the scan session.
    ASSERT_TRUE(s_sim->Fault(R"({"kind":"delay","call":"SCAN_openSession","delayMs":5000,"once":true})"));
    ASSERT_TRUE(server->Connect("guest", "", true));
    // Waits until the connect is inside the delayed call. The server's details are read earlier in
    // the connect sequence, so they are filled in by now, while the scan component is not there
    // yet.
    ASSERT_TRUE(kvntest::PollUntil([] { return CountCalls(*s_sim, "SCAN_openSession") > 0; }, 20000));

    // WaitFor hands back all it has seen, so this also shows that Connected has not been reported.
    EXPECT_EQ(recorder.WaitFor(1), (Statuses{KVNTypes::Connecting}));
    const ServerDetails details = server->GetServerDetails();
    EXPECT_EQ(details.name, "Front Office");
    EXPECT_EQ(details.model, "Torvo 4500");
    EXPECT_FALSE(server->GetScanAPIComponent());
    EXPECT_FALSE(server->Connect("guest", "", false)) << "a second connect is refused, not held";
    EXPECT_FALSE(server->Disconnect(false));
    // All of that was answered while the server still kept the connect waiting.
    EXPECT_EQ(server->GetServerStatus(), KVNTypes::Connecting);

    EXPECT_EQ(recorder.WaitFor(2).back(), KVNTypes::Connected);
    EXPECT_TRUE(server->GetScanAPIComponent());
    EXPECT_TRUE(server->Disconnect(false));
}

TEST_F(TorvoServerTest, ConcurrentConnectsRunOnce)
{
    auto server = Make("127.0.0.2");
    std::atomic<int> accepted{0};
    std::vector<std::thread> threads;
    // Threads 0 and 2 ask for an asynchronous connect, 1 and 3 for a synchronous one. Whichever
    // comes first wins, and the rest are refused whether they find the server connecting or
    // connected.
    for (int i = 0; i < 4; ++i)
        threads.emplace_back(
            [&server, &accepted, i]
            {
                if (server->Connect("guest", "", i % 2 == 0))
                    ++accepted;
            });
    for (auto& thread : threads)
        thread.join();
    server.reset(); // waits for an asynchronous connect, then disconnects
    EXPECT_EQ(accepted.load(), 1);
    EXPECT_EQ(CountCalls(*s_sim, "INIT_connectUTF8"), 1);
}

TEST_F(TorvoServerTest, DestroyingAConnectedServerDisconnectsBeforeItReturns)
{
    auto server = Make("127.0.0.2");
    // The slot is not disconnected here, so it shares ownership of the list and the mutex.
    // StatusRecorder is not used because it waits: this test must find all four notifications in
    // place as soon as reset() returns.
    auto recorder = std::make_shared<std::vector<KVNTypes::ServerStatus>>();
    auto mutex = std::make_shared<std::mutex>();
    server->ServerStatusSignal.connect(
        [recorder, mutex](KVNTypes::ServerStatus status)
        {
            std::lock_guard<std::mutex> lock(*mutex);
            recorder->push_back(status);
        });
    ASSERT_TRUE(server->Connect("guest", "", false));
    server.reset();
    std::lock_guard<std::mutex> lock(*mutex);
    EXPECT_EQ(*recorder, (Statuses{KVNTypes::Connecting, KVNTypes::Connected, KVNTypes::Disconnecting,
                                   KVNTypes::Disconnected}));
    EXPECT_EQ(CountCalls(*s_sim, "INIT_disconnect"), 1);
}

TEST_F(TorvoServerTest, ALostLinkDisconnectsAndTheServerConnectsAgain)
{
    auto server = Make("127.0.0.2");
    StatusRecorder recorder(*server);
    ASSERT_TRUE(server->Connect("guest", "", false));
    ASSERT_TRUE(s_sim->DropLinks(0));
    // A lost link is reported as Disconnected directly after Connected, since nobody asked for a
    // disconnect.
    EXPECT_EQ(recorder.WaitFor(3).back(), KVNTypes::Disconnected);
    EXPECT_EQ(server->GetServerStatus(), KVNTypes::Disconnected);

    ASSERT_TRUE(server->Connect("guest", "", false));
    EXPECT_TRUE(server->GetScanAPIComponent());
    ASSERT_TRUE(server->Disconnect(false));
    // Seven notifications in all: two from the first connect, one from the lost link, two from the
    // second connect and two from the requested disconnect.
    EXPECT_EQ(
        recorder.WaitFor(7),
        (Statuses{KVNTypes::Connecting, KVNTypes::Connected, KVNTypes::Disconnected, KVNTypes::Connecting,
                  KVNTypes::Connected, KVNTypes::Disconnecting, KVNTypes::Disconnected}));
}

TEST_F(TorvoServerTest, DestroyingAServerWhoseLinkWasLost)
{
    auto server = Make("127.0.0.2");
    StatusRecorder recorder(*server);
    ASSERT_TRUE(server->Connect("guest", "", false));
    ASSERT_TRUE(s_sim->DropLinks(0));
    ASSERT_EQ(recorder.WaitFor(3).back(), KVNTypes::Disconnected);
    // The weak pointer shows whether anything still owns the server after reset(). A callback that
    // kept a strong reference would leave it unexpired.
    std::weak_ptr<Server> released = server;
    server.reset(); // releases the tickets: no late callback may reach it
    EXPECT_TRUE(released.expired());
    // The link is gone, not refused: the same address connects again.
    auto again = Make("127.0.0.2");
    EXPECT_TRUE(again->Connect("guest", "", false));
}

TEST_F(TorvoServerTest, AnAutoLoginSavedUnderTheServersNameFollowsItsAddress)
{
    auto config = KVNDataSource::Get().GetConfig();
    config->SaveMailBoxAutoLogin("Renamed", "Sales", "1234");
    auto server = Make("127.0.0.8");
    ASSERT_TRUE(server->Connect("guest", "", false));
    wxString mailbox, password;
    EXPECT_TRUE(config->GetMailBoxAutoLogin("127.0.0.8", mailbox, password));
    EXPECT_EQ(mailbox, "Sales");
    EXPECT_FALSE(config->GetMailBoxAutoLogin("Renamed", mailbox, password));
}

#endif // KVN_TEST_HAVE_SIMULATOR

} // namespace
