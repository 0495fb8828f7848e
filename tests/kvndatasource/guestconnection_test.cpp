// The one server a host keeps for its scan panel: kept or replaced by
// address, connected as guest when it is disconnected, and what becomes of
// the server held before, against the simulated servers.

#include "kvndatasource/guestconnection.h"

#include "kvndatasource/kvndatasource.h"
#include "kvndatasource/server.h"

#include <gtest/gtest.h>

#if defined(KVN_TEST_HAVE_SIMULATOR)
#include "tests/support/testenv.h"
#include "tests/support/torvofixture.h"

#include <memory>
#include <string>
#include <vector>

namespace
{

const char* const kA = "127.0.0.2";
const char* const kB = "127.0.0.3";
const char* const kNobody = "127.0.0.9"; // no server listens there

// What the host holds before the call.
enum class Held
{
    Nothing,
    GuestOnA,     // connected to A as guest
    LoggedInOnA,  // connected to A as a user of its own
    DroppedA,     // A's object, disconnected
    ConnectingToA // A's object, its connection still under way
};

struct Case
{
    const char* name;
    Held held;
    const char* ask;
    PreviousServer previous;
    const char* fault;                   // injected once the held object is ready, or null
    bool connected;                      // the answer
    bool sameObject;                     // the held object was kept
    int logins;                          // connection attempts the call made (all as guest)
    KVNTypes::ServerStatus heldAfter;    // the object held after the call
    KVNTypes::ServerStatus earlierAfter; // the object held before, if any
};

std::vector<std::string> LoginUsers(kvntest::TorvoSim& sim)
{
    std::vector<std::string> users;
    for (const Json::Value& call : sim.CallLog("INIT_connectUTF8"))
        users.push_back(call["args"][0].asString());
    return users;
}

std::shared_ptr<Server> Prepare(kvntest::TorvoSim& sim, Held held)
{
    if (held == Held::Nothing)
        return nullptr;
    std::shared_ptr<Server> server = KVNDataSource::Get().CreateServer(kA);
    switch (held)
    {
    case Held::GuestOnA:
        server->Connect(wxS("guest"), wxString(), false);
        break;
    case Held::LoggedInOnA:
        server->Connect(wxS("operator"), wxS("secret"), false);
        break;
    case Held::DroppedA:
        server->Connect(wxS("guest"), wxString(), false);
        server->Disconnect(false);
        break;
    case Held::ConnectingToA:
    {
        // The login is answered late: the connection stays under way while
        // the call runs.
        EXPECT_TRUE(sim.Fault(R"({"kind":"delay","call":"INIT_connectUTF8","delayMs":2000,"once":true})"));
        const Json::ArrayIndex before = sim.CallLog("INIT_connectUTF8").size();
        server->Connect(wxS("guest"), wxString(), true);
        EXPECT_TRUE(
            kvntest::PollUntil([&] { return sim.CallLog("INIT_connectUTF8").size() > before; }, 20000));
        break;
    }
    case Held::Nothing:
        break;
    }
    return server;
}

TEST(GuestConnectionTest, KeepsReplacesAndConnectsTheHeldServer)
{
    kvntest::TorvoSim sim;
    ASSERT_TRUE(sim.Start(R"({"servers":[{"users":{"guest":"","operator":"secret"}},{}]})"));
    constexpr KVNTypes::ServerStatus kOn = KVNTypes::Connected;
    constexpr KVNTypes::ServerStatus kOff = KVNTypes::Disconnected;
    constexpr KVNTypes::ServerStatus kGoingOn = KVNTypes::Connecting;
    constexpr PreviousServer kDisconnect = PreviousServer::Disconnect;
    constexpr PreviousServer kRelease = PreviousServer::Release;
    const char* const kRefuseLogin = R"({"kind":"refuse","call":"INIT_connectUTF8","code":-11,"once":true})";
    const Case cases[] = {
        {"nothing held: a new object, connected as guest", Held::Nothing, kA, kRelease, nullptr, true, false,
         1, kOn, kOff},
        {"same address, connected as guest: reused", Held::GuestOnA, kA, kDisconnect, nullptr, true, true, 0,
         kOn, kOn},
        {"same address, logged in as a user: reused as it is", Held::LoggedInOnA, kA, kRelease, nullptr, true,
         true, 0, kOn, kOn},
        {"same address, dropped: the same object connects again", Held::DroppedA, kA, kRelease, nullptr, true,
         true, 1, kOn, kOn},
        {"same address, dropped, login refused: false, object kept", Held::DroppedA, kA, kDisconnect,
         kRefuseLogin, false, true, 1, kOff, kOff},
        {"same address, still connecting: left alone", Held::ConnectingToA, kA, kDisconnect, nullptr, false,
         true, 0, kGoingOn, kGoingOn},
        {"another address: the previous one disconnected first", Held::GuestOnA, kB, kDisconnect, nullptr,
         true, false, 1, kOn, kOff},
        {"another address: the previous one only let go", Held::GuestOnA, kB, kRelease, nullptr, true, false,
         1, kOn, kOn},
        {"another address without a server: false, its object held", Held::GuestOnA, kNobody, kDisconnect,
         nullptr, false, false, 0, kOff, kOff},
        {"nothing held, no server there: false, its object held", Held::Nothing, kNobody, kRelease, nullptr,
         false, false, 0, kOff, kOff},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(sim.ClearFaults());
        const std::shared_ptr<Server> earlier = Prepare(sim, c.held);
        if (c.fault)
        {
            ASSERT_TRUE(sim.Fault(c.fault));
        }
        std::shared_ptr<Server> held = earlier;
        const std::size_t loginsBefore = LoginUsers(sim).size();

        EXPECT_EQ(c.connected, ConnectAsGuest(held, wxString::FromUTF8(c.ask), c.previous));

        ASSERT_TRUE(held);
        EXPECT_EQ(wxString::FromUTF8(c.ask), held->GetIP());
        EXPECT_EQ(c.heldAfter, held->GetServerStatus());
        if (earlier)
        {
            EXPECT_EQ(c.sameObject, held == earlier);
            EXPECT_EQ(c.earlierAfter, earlier->GetServerStatus());
        }
        // A connection under way ends as it would have: one login, not two.
        if (c.held == Held::ConnectingToA)
        {
            EXPECT_TRUE(kvntest::PollUntil([&] { return held->GetServerStatus() == kOn; }, 20000));
        }
        const std::vector<std::string> users = LoginUsers(sim);
        ASSERT_EQ(loginsBefore + c.logins, users.size());
        for (std::size_t i = loginsBefore; i < users.size(); ++i)
            EXPECT_EQ("guest", users[i]);
    }
}

TEST(GuestConnectionTest, HoldingWithoutConnecting)
{
    kvntest::TorvoSim sim;
    ASSERT_TRUE(sim.Start(R"({"servers":[{},{}]})"));
    std::shared_ptr<Server> held;
    HoldServerFor(held, kA, PreviousServer::Disconnect);
    ASSERT_TRUE(held);
    EXPECT_EQ(KVNTypes::Disconnected, held->GetServerStatus());
    EXPECT_EQ(0u, sim.CallLog("INIT_connectUTF8").size());

    // The held object connected elsewhere stays as it is for the same
    // address and is disconnected when another address replaces it.
    ASSERT_TRUE(held->Connect(wxS("guest"), wxString(), false));
    const std::shared_ptr<Server> first = held;
    HoldServerFor(held, kA, PreviousServer::Disconnect);
    EXPECT_EQ(first, held);
    EXPECT_EQ(KVNTypes::Connected, first->GetServerStatus());
    HoldServerFor(held, kB, PreviousServer::Disconnect);
    EXPECT_NE(first, held);
    EXPECT_EQ(KVNTypes::Disconnected, first->GetServerStatus());
    EXPECT_EQ(KVNTypes::Disconnected, held->GetServerStatus());
}

} // namespace

#endif
