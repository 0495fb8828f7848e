// Tickets and callbacks: pushed events reach their callbacks on the library's
// thread, cancelling waits for a running callback (but not from inside it),
// and a lost link fires the monitor once.
#include "simserver.h"

#include "tests/support/testenv.h"
#include "torvosim/world.h"
#include "velkora/velkora.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

using velkoratest::AppKey;
using velkoratest::SimServer;
using namespace std::chrono_literals;

namespace
{

const char* const kScenario =
    R"({"servers": [{"address": "127.0.0.2", "mailboxes": [{"id": "m", "password": ""}]}]})";

// What the callbacks saw; the callbacks are plain functions, so they reach it
// through this one instance.
struct Seen
{
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<VelkoraScanEventEx> events;
    std::vector<std::string> eventAttributes;
    std::vector<std::string> alerts;
    std::vector<int> serverEvents;
    std::vector<std::thread::id> threads;
    int lost = 0;

    template <typename P>
    bool WaitFor(P pred, std::chrono::milliseconds limit = 5s)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, limit, pred);
    }
};
Seen* g_seen = nullptr;

void OnEvent(VelkoraScanEventEx* ev)
{
    std::lock_guard<std::mutex> lock(g_seen->mutex);
    g_seen->events.push_back(*ev);
    std::string attrs;
    for (int i = 0; ev->attributes && i < ev->attributes->count; ++i)
        attrs += std::string(ev->attributes->names[i]) + "=" + ev->attributes->values[i] + ";";
    g_seen->eventAttributes.push_back(attrs);
    g_seen->threads.push_back(std::this_thread::get_id());
    g_seen->cv.notify_all();
}

void OnAlert(VelkoraScanAlert* alert)
{
    std::lock_guard<std::mutex> lock(g_seen->mutex);
    g_seen->alerts.emplace_back(alert->text, alert->length);
    g_seen->cv.notify_all();
}

void OnServerEvent(VelkoraServerEvent* ev, void* context)
{
    std::lock_guard<std::mutex> lock(g_seen->mutex);
    g_seen->serverEvents.push_back(ev->type + *static_cast<int*>(context));
    g_seen->cv.notify_all();
}

void OnLost(void* context)
{
    std::lock_guard<std::mutex> lock(g_seen->mutex);
    ++g_seen->lost;
    EXPECT_EQ(context, g_seen);
    g_seen->cv.notify_all();
}

class Tickets : public ::testing::Test
{
protected:
    void SetUp() override
    {
        g_seen = &seen;
        ASSERT_EQ(INIT_connectUTF8("127.0.0.2", "guest", "", "Kavenna", AppKey(), "trpc", -1, -1, 1, 1, false,
                                   &conn, 0),
                  0);
    }
    void TearDown() override
    {
        if (conn)
            INIT_disconnect(conn, 0);
        unsetenv("VELKORA_MONITOR_INTERVAL_MS");
        unsetenv("VELKORA_MONITOR_LIMIT_MS");
        g_seen = nullptr;
    }

    SimServer sim{kScenario};
    Seen seen;
    VelkoraConnection conn = nullptr;
};

TEST_F(Tickets, PushedEventsReachTheirCallbacksOnALibraryThread)
{
    VelkoraTicket events{}, alerts{}, server{};
    int offset = 100;
    ASSERT_EQ(SCAN_getEventsEx(conn, OnEvent, &events), 0);
    ASSERT_EQ(SCAN_getAlertEvents(conn, OnAlert, &alerts), 0);
    ASSERT_EQ(SERVER_getEventsEx(conn, OnServerEvent, &offset, &server), 0);

    sim.World().PushScanEvent(0, {torvosim::scanevent::Created, 42, {{"MAILBOX", "m"}}});
    sim.World().PushScanEvent(0, {torvosim::scanevent::Deleted, -1, {}});
    sim.World().PushScanEvent(0, {12, 5, {}}); // unknown types pass on as they are
    sim.World().PushAlert(0, {1, "Paper jam", 0, 0});
    sim.World().PushServerEvent(0, {3, {}});
    ASSERT_TRUE(seen.WaitFor(
        [&] { return seen.events.size() == 3 && seen.alerts.size() == 1 && seen.serverEvents.size() == 1; }));

    EXPECT_EQ(seen.events[0].type, 0);
    EXPECT_EQ(seen.events[0].scanId, 42);
    EXPECT_EQ(seen.events[0].connection, conn); // events name the link they came on
    EXPECT_EQ(seen.eventAttributes[0], "MAILBOX=m;");
    EXPECT_EQ(seen.events[1].scanId, -1);
    EXPECT_EQ(seen.events[2].type, 12);
    EXPECT_EQ(seen.alerts[0], "Paper jam");
    EXPECT_EQ(seen.serverEvents[0], 103);
    EXPECT_NE(seen.threads[0], std::this_thread::get_id());

    // After the release nothing more arrives. Pushes come in order on the
    // link and are called back in that order on one thread: once an alert
    // pushed behind them is in, the event and the server event were passed over.
    for (VelkoraTicket* t : {&events, &server})
        EXPECT_EQ(NB_cancel_block_destroy(t), 0);
    sim.World().PushScanEvent(0, {torvosim::scanevent::Created, 43, {}});
    sim.World().PushServerEvent(0, {4, {}});
    sim.World().PushAlert(0, {1, "Behind them", 0, 0});
    ASSERT_TRUE(seen.WaitFor([&] { return seen.alerts.size() == 2; }));
    {
        std::lock_guard<std::mutex> lock(seen.mutex);
        EXPECT_EQ(seen.events.size(), 3u);
        EXPECT_EQ(seen.serverEvents.size(), 1u);
    }
    EXPECT_EQ(NB_cancel_block_destroy(&alerts), 0);
    EXPECT_EQ(NB_cancel_block_destroy(&events), VELKORA_E_BAD_HANDLE);
}

// The ticket that the callback below releases from inside itself.
VelkoraTicket g_selfTicket;
std::atomic<int> g_selfResult{1};
void ReleaseFromInside(VelkoraScanEventEx*)
{
    g_selfResult = NB_cancel_block_destroy(&g_selfTicket);
    std::lock_guard<std::mutex> lock(g_seen->mutex);
    g_seen->events.push_back({});
    g_seen->cv.notify_all();
}

TEST_F(Tickets, CancelFromInsideItsOwnCallbackDoesNotDeadlock)
{
    g_selfTicket = {};
    g_selfResult = 1;
    ASSERT_EQ(SCAN_getEventsEx(conn, ReleaseFromInside, &g_selfTicket), 0);
    sim.World().PushScanEvent(0, {torvosim::scanevent::Page, 1, {}});
    ASSERT_TRUE(seen.WaitFor([&] { return seen.events.size() == 1; }));
    EXPECT_EQ(g_selfResult.load(), 0);
    // The link goes on serving calls and callbacks.
    VelkoraTicket other{};
    ASSERT_EQ(SCAN_getEventsEx(conn, OnEvent, &other), 0);
    sim.World().PushScanEvent(0, {torvosim::scanevent::Page, 2, {}});
    ASSERT_TRUE(seen.WaitFor([&] { return seen.events.size() == 2; }));
    NB_cancel_block_destroy(&other);
}

std::atomic<bool> g_inSlowCallback{false};
std::atomic<bool> g_slowCallbackDone{false};
void SlowCallback(VelkoraScanEventEx*)
{
    g_inSlowCallback = true;
    std::this_thread::sleep_for(300ms);
    g_slowCallbackDone = true;
}

TEST_F(Tickets, CancelFromAnotherThreadWaitsForTheRunningCallback)
{
    g_inSlowCallback = false;
    g_slowCallbackDone = false;
    VelkoraTicket ticket{};
    ASSERT_EQ(SCAN_getEventsEx(conn, SlowCallback, &ticket), 0);
    sim.World().PushScanEvent(0, {torvosim::scanevent::Scanning, 1, {}});
    ASSERT_TRUE(kvntest::PollUntil([] { return g_inSlowCallback.load(); }, 5000));
    EXPECT_EQ(NB_cancel_block_destroy(&ticket), 0);
    EXPECT_TRUE(g_slowCallbackDone); // returned only once the callback had finished
}

TEST_F(Tickets, ClosedLinkFiresTheMonitorOnceAndCallsFailAfter)
{
    VelkoraTicket monitor{};
    ASSERT_EQ(INIT_monitorServer(conn, 3, 60, &monitor), 0);
    ASSERT_EQ(NB_registerCallback(&monitor, g_seen, OnLost), 0);
    int state = 0;
    ASSERT_EQ(NB_checkTicket(&monitor, nullptr, 0, &state), 0);
    EXPECT_EQ(state, VELKORA_PENDING);

    sim.World().DropLinks(0);
    ASSERT_TRUE(seen.WaitFor([&] { return seen.lost == 1; }));
    int pages = 0;
    EXPECT_EQ(SCAN_getNumPagesInJob(conn, 1, &pages, 0), VELKORA_E_LINK_LOST);
    ASSERT_EQ(NB_checkTicket(&monitor, nullptr, 0, &state), 0);
    EXPECT_EQ(state, 0);

    // A callback registered after the loss is called at once, still only once.
    VelkoraTicket late{};
    ASSERT_EQ(INIT_monitorServer(conn, 3, 60, &late), 0);
    ASSERT_EQ(NB_registerCallback(&late, g_seen, OnLost), 0);
    ASSERT_TRUE(seen.WaitFor([&] { return seen.lost == 2; }));
    // A release waits for a callback under way and no callback starts after
    // it: once both are released the count is final.
    EXPECT_EQ(NB_cancel_block_destroy(&monitor), 0);
    EXPECT_EQ(NB_cancel_block_destroy(&late), 0);
    std::lock_guard<std::mutex> lock(seen.mutex);
    EXPECT_EQ(seen.lost, 2);
}

TEST_F(Tickets, SilentServerIsFoundLostByTheKeepAlive)
{
    setenv("VELKORA_MONITOR_INTERVAL_MS", "100", 1);
    setenv("VELKORA_MONITOR_LIMIT_MS", "3000", 1);
    VelkoraTicket monitor{};
    ASSERT_EQ(INIT_monitorServer(conn, 3, 60, &monitor), 0);
    ASSERT_EQ(NB_registerCallback(&monitor, g_seen, OnLost), 0);
    // Answered keep-alives keep the link. The monitor looks at the link before
    // each keep-alive it sends and sends none once it has found the link lost:
    // keep-alives answered over more than a limit's time (40 at 100 ms against
    // 3 s, a limit a busy machine's stalls stay under) show that it kept the
    // link all along.
    const std::uint64_t answered = sim.World().LinkChecksAnswered();
    const auto lost = [&]
    {
        std::lock_guard<std::mutex> lock(seen.mutex);
        return seen.lost;
    };
    EXPECT_TRUE(kvntest::PollUntil(
        [&] { return sim.World().LinkChecksAnswered() >= answered + 40 || lost() > 0; }, 30000));
    EXPECT_EQ(lost(), 0);
    EXPECT_GE(sim.World().LinkChecksAnswered(), answered + 40);

    torvosim::Fault silent;
    silent.kind = torvosim::Fault::Kind::Silent;
    sim.World().AddFault(silent);
    ASSERT_TRUE(seen.WaitFor([&] { return seen.lost == 1; }));
    // A release waits for a callback under way and no callback starts after it.
    EXPECT_EQ(NB_cancel_block_destroy(&monitor), 0);
    EXPECT_EQ(lost(), 1);
}

TEST_F(Tickets, OrderlyDisconnectDoesNotFireTheMonitor)
{
    VelkoraTicket monitor{};
    ASSERT_EQ(INIT_monitorServer(conn, 3, 60, &monitor), 0);
    ASSERT_EQ(NB_registerCallback(&monitor, g_seen, OnLost), 0);
    // The disconnect ends the link's threads before it returns, and the
    // release waits for a callback under way: nothing can come after them.
    ASSERT_EQ(INIT_disconnect(conn, 0), 0);
    conn = nullptr;
    EXPECT_EQ(NB_cancel_block_destroy(&monitor), 0);
    std::lock_guard<std::mutex> lock(seen.mutex);
    EXPECT_EQ(seen.lost, 0);
}

TEST_F(Tickets, ServerGoingAwayFiresTheMonitor)
{
    VelkoraTicket monitor{};
    ASSERT_EQ(INIT_monitorServer(conn, 3, 60, &monitor), 0);
    ASSERT_EQ(NB_registerCallback(&monitor, g_seen, OnLost), 0);
    sim.Stop();
    ASSERT_TRUE(seen.WaitFor([&] { return seen.lost == 1; }));
    NB_cancel_block_destroy(&monitor);
}

TEST_F(Tickets, BadTicketArguments)
{
    EXPECT_EQ(INIT_monitorServer(conn, 3, 60, nullptr), VELKORA_E_INVALID_ARG);
    EXPECT_EQ(INIT_monitorServer(conn, 0, 60, nullptr), VELKORA_E_INVALID_ARG);
    EXPECT_EQ(SCAN_getEventsEx(conn, nullptr, nullptr), VELKORA_E_INVALID_ARG);
    VelkoraTicket zero{};
    EXPECT_EQ(NB_registerCallback(&zero, nullptr, OnLost), VELKORA_E_BAD_HANDLE);
    EXPECT_EQ(NB_cancel_block_destroy(&zero), VELKORA_E_BAD_HANDLE);
    EXPECT_EQ(NB_cancel_block_destroy(nullptr), VELKORA_E_BAD_HANDLE);
    EXPECT_EQ(NB_checkTicket(&zero, nullptr, 0, nullptr), VELKORA_E_INVALID_ARG);
}

} // namespace
