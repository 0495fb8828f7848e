// Discovery over loopback: by range (both ends included) and by broadcast to
// 127.255.255.255; stopping a run; refusing every address off loopback.
#include "simserver.h"

#include "velkora/velkora.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>

using velkoratest::SimServer;
using namespace std::chrono_literals;

namespace
{

// Three neighbouring addresses let the range tests cut the set at either end, and Gamma's empty
// model covers an entry whose last field is blank.
const char* const kScenario = R"({"servers": [
  {"address": "127.0.0.2", "name": "Alpha", "model": "Torvo 4500"},
  {"address": "127.0.0.3", "name": "Beta", "model": "Torvo Zeph"},
  {"address": "127.0.0.4", "name": "Gamma", "model": ""}
]})";

// Written by OnFound on the library's thread and read by the test, so both sides take the mutex.
// The set merges repeats while reports counts each call, so a server reported twice shows as a
// count above the set's size.
struct Found
{
    std::mutex mutex;
    std::set<std::string> entries; // "address|name|model"
    int reports = 0;
    std::thread::id thread;
};

// The context must be the Found given to DISCOV_getTorvoList, and it must outlive the run. The
// texts are copied into a std::string, so nothing of s is kept after the return.
void OnFound(VelkoraDiscoveredServer* s, void* context)
{
    auto* found = static_cast<Found*>(context);
    std::lock_guard<std::mutex> lock(found->mutex);
    const char* model = s->device && s->device->model ? s->device->model : "";
    found->entries.insert(std::string(s->address) + "|" + s->name + "|" + model);
    ++found->reports;
    found->thread = std::this_thread::get_id();
}

class Discovery : public ::testing::Test
{
protected:
    // The setting lives in the process environment, so TearDown has to remove it or it would reach
    // later tests.
    void SetUp() override { setenv("VELKORA_DISCOVERY_MS", "1500", 1); }
    void TearDown() override
    {
        unsetenv("VELKORA_DISCOVERY_MS");
        unsetenv("VELKORA_BROADCAST_ADDRESS");
    }

    // Runs to its end, polling as the discovery front end does.
    void RunToEnd(VelkoraTicket& ticket)
    {
        int state = VELKORA_PENDING;
        // A run that never ends leaves VELKORA_PENDING in state after 10 s, so the check below the
        // loop fails instead of the test hanging.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (state == VELKORA_PENDING && std::chrono::steady_clock::now() < deadline)
        {
            float progress = 0;
            NB_checkTicket(&ticket, &progress, 0, &state);
            if (state == VELKORA_PENDING)
                std::this_thread::sleep_for(50ms);
        }
        EXPECT_EQ(state, 0);
    }

    SimServer sim{kScenario};
    Found found;
};

TEST_F(Discovery, RangeIncludesBothEnds)
{
    struct Case
    {
        const char* from;
        const char* to;
        // Entries in the form OnFound builds. The cases cover a full range, a single address as
        // both ends, a range with one server at its start, and a range with none.
        std::set<std::string> expected;
    };
    const Case cases[] = {
        {"127.0.0.2",
         "127.0.0.4",
         {"127.0.0.2|Alpha|Torvo 4500", "127.0.0.3|Beta|Torvo Zeph", "127.0.0.4|Gamma|"}},
        {"127.0.0.3", "127.0.0.3", {"127.0.0.3|Beta|Torvo Zeph"}},
        {"127.0.0.4", "127.0.0.9", {"127.0.0.4|Gamma|"}},
        {"127.0.0.5", "127.0.0.9", {}},
    };
    for (const auto& c : cases)
    {
        // A new Found for each case keeps one range's servers out of the next comparison. RunToEnd
        // comes before it leaves scope because the callback writes to it.
        Found f;
        VelkoraTicket ticket{};
        ASSERT_EQ(DISCOV_getTorvoList(10, 0, c.from, c.to, 0, OnFound, &f, 0, 0, &ticket), 0) << c.from;
        RunToEnd(ticket);
        std::lock_guard<std::mutex> lock(f.mutex);
        EXPECT_EQ(f.entries, c.expected) << c.from << " - " << c.to;
        EXPECT_EQ(f.reports, static_cast<int>(c.expected.size())) << "each server once";
        // With no report the id is still the default one, which differs from any running thread's,
        // so the check would prove nothing.
        if (f.reports)
        {
            EXPECT_NE(f.thread, std::this_thread::get_id());
        }
    }
}

TEST_F(Discovery, BroadcastOnLoopbackFindsEveryServer)
{
    VelkoraTicket ticket{};
    // Null for both ends selects the broadcast instead of a range.
    ASSERT_EQ(DISCOV_getTorvoList(10, 0, nullptr, nullptr, 0, OnFound, &found, 0, 0, &ticket), 0);
    RunToEnd(ticket);
    std::lock_guard<std::mutex> lock(found.mutex);
    EXPECT_EQ(found.entries.size(), 3u);
    EXPECT_EQ(found.reports, 3);
}

TEST_F(Discovery, CancelStopsARunningDiscovery)
{
    // Replaces the 1500 ms from SetUp. With that short time the run would end by itself within the
    // 5 s limit and the test would pass without any cancel.
    setenv("VELKORA_DISCOVERY_MS", "60000", 1);
    VelkoraTicket ticket{};
    ASSERT_EQ(DISCOV_getTorvoList(60, 0, nullptr, nullptr, 0, OnFound, &found, 0, 0, &ticket), 0);
    int state = 0;
    // Starts outside the valid range, so a call that leaves progress unwritten fails the check for
    // 0 or more.
    float progress = -1;
    ASSERT_EQ(NB_checkTicket(&ticket, &progress, 0, &state), 0);
    EXPECT_EQ(state, VELKORA_PENDING);
    EXPECT_GE(progress, 0.0f);
    EXPECT_LT(progress, 1.0f);
    ASSERT_EQ(NB_cancel(&ticket), 0);
    const auto start = std::chrono::steady_clock::now();
    // Also checks that a cancelled run ends with state 0, as a completed one does.
    RunToEnd(ticket);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST_F(Discovery, RefusesAddressesOffLoopbackAndBadRanges)
{
    struct Case
    {
        const char* what;
        const char* broadcast; // setting, or null
        const char* from;
        const char* to;
        int expected;
    };
    // Texts only: nothing is sent to any of these.
    const Case cases[] = {
        {"range off loopback", nullptr, "10.0.0.1", "10.0.0.3", VELKORA_E_ADDRESS_REFUSED},
        {"range leaving loopback", nullptr, "127.255.255.250", "128.0.0.5", VELKORA_E_ADDRESS_REFUSED},
        {"global broadcast", "255.255.255.255", nullptr, nullptr, VELKORA_E_ADDRESS_REFUSED},
        {"LAN broadcast", "192.168.1.255", nullptr, nullptr, VELKORA_E_ADDRESS_REFUSED},
        {"broadcast setting not an address", "everywhere", nullptr, nullptr, VELKORA_E_INVALID_ARG},
        {"range backwards", nullptr, "127.0.0.9", "127.0.0.2", VELKORA_E_INVALID_ARG},
        {"one end only", nullptr, "127.0.0.2", nullptr, VELKORA_E_INVALID_ARG},
        {"name instead of address", nullptr, "localhost", "127.0.0.9", VELKORA_E_INVALID_ARG},
    };
    for (const auto& c : cases)
    {
        // Each case sets or clears the variable itself, otherwise "everywhere" would still be in
        // force for the range cases after it.
        if (c.broadcast)
            setenv("VELKORA_BROADCAST_ADDRESS", c.broadcast, 1);
        else
            unsetenv("VELKORA_BROADCAST_ADDRESS");
        VelkoraTicket ticket{};
        EXPECT_EQ(DISCOV_getTorvoList(10, 0, c.from, c.to, 0, OnFound, &found, 0, 0, &ticket), c.expected)
            << c.what;
        // A refused call must leave the ticket as it was passed in, with id 0, so there is no run
        // to poll or cancel.
        EXPECT_EQ(ticket.id, 0u) << c.what;
    }
    EXPECT_EQ(DISCOV_getTorvoList(10, 0, nullptr, nullptr, 0, nullptr, nullptr, 0, 0, nullptr),
              VELKORA_E_INVALID_ARG);
    std::lock_guard<std::mutex> lock(found.mutex);
    // All the cases share this one Found, so a single check at the end covers a callback from any
    // of them.
    EXPECT_EQ(found.reports, 0);
}

} // namespace
