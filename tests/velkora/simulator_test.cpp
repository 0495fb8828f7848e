// End to end through the simulator program: the client library against a
// real torvosim process started by the test fixture.
#include "tests/support/testenv.h"
#include "tests/support/torvofixture.h"

#include "velkora/velkora.h"

#include <kvnbuildsettings.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <thread>

using namespace std::chrono_literals;

namespace
{

// The tests below depend on these values: job 7 has 2 pages and sits in the first server's
// mailbox, and discovery expects both addresses, names and models.
const char* const kScenario = R"({"servers": [
  {"address": "127.0.0.2", "name": "Front Desk", "model": "Torvo 4500",
   "mailboxes": [{"id": "sales", "password": "pw"}],
   "jobs": [{"id": 7, "mailbox": "sales", "name": "contract", "pages": 2}]},
  {"address": "127.0.0.3", "name": "Back Office", "model": "Torvo 3000"}
]})";

// Atomic because the callbacks run on a library thread while the test thread polls the counts.
std::atomic<int> g_created{0};
std::atomic<int> g_lost{0};
void OnEvent(VelkoraScanEventEx* ev)
{
    if (ev->type == VELKORA_SCAN_EVENT_CREATED && ev->scanId == 31)
        ++g_created;
}
void OnLost(void*)
{
    ++g_lost;
}

// Each test gets a new fixture and so its own simulator process, which lets one test kill it
// without harming the next. TearDown also runs when SetUp fails, hence the null check on conn; it
// disconnects before the sim member is destroyed.
class Simulator : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(sim.Start(kScenario));
        ASSERT_EQ(INIT_connectUTF8("127.0.0.2", "guest", "", "Kavenna", KVN_APPLICATION_KEY, "trpc", -1, -1,
                                   1, 1, false, &conn, 0),
                  0);
    }
    void TearDown() override
    {
        if (conn)
            INIT_disconnect(conn, 0);
    }

    kvntest::TorvoSim sim;
    VelkoraConnection conn = nullptr;
};

TEST_F(Simulator, ReadsAJobOfAMailbox)
{
    VelkoraScanSession session = 0;
    ASSERT_EQ(SCAN_openSession(conn, &session, 0), 0);
    VelkoraJobList* list = nullptr;
    ASSERT_EQ(SCAN_getJobListInMailbox(&session, "sales", "pw", &list, 0), 0);
    ASSERT_EQ(list->count, 1);
    // Copied into a string because the list that owns the attribute text is freed before the size
    // is compared.
    std::string fileSize;
    for (int i = 0; i < list->entries[0].attributes.count; ++i)
        if (std::string(list->entries[0].attributes.names[i]) == "FILESIZE")
            fileSize = list->entries[0].attributes.values[i];
    SCAN_freeScanJobList(list, 0);

    const char* names[] = {"N_DEST", "DEST:1", "DEST_FORMAT:1", "DEST_PAGE:1", "DEST_ERR:1"};
    const char* values[] = {"1", "CALLER", "PDF", "0", ""};
    VelkoraAttributes dest{const_cast<char**>(names), const_cast<char**>(values), 5};
    std::vector<unsigned char> buffer(1 << 20);
    std::string pdf;
    // length carries the buffer's capacity in and the byte count out, so it is set again on each
    // pass. A file of 1,500,000 bytes could come as 1,048,576, then 451,424 at offset 1,048,576,
    // then 0, which ends the loop.
    for (int offset = 0;;)
    {
        int length = 1 << 20;
        ASSERT_EQ(SCAN_getDataInMailbox(conn, "sales", "pw", 7, &dest, offset, buffer.data(), &length, 0), 0);
        if (length == 0)
            break;
        pdf.append(reinterpret_cast<char*>(buffer.data()), length);
        offset += length;
    }
    EXPECT_EQ(pdf.compare(0, 5, "%PDF-"), 0);
    EXPECT_EQ(std::to_string(pdf.size()), fileSize);

    // The simulator logs the call with the password masked.
    const Json::Value log = sim.CallLog("SCAN_getJobListInMailbox");
    ASSERT_TRUE(log.isArray());
    ASSERT_GE(log.size(), 1u);
    // The quotes are part of the search, so only the password as a whole JSON string counts, not
    // the letters inside another word.
    EXPECT_EQ(log[0].toStyledString().find("\"pw\""), std::string::npos);
}

TEST_F(Simulator, ControlChannelEventsFaultsAndLostLink)
{
    // The counters are globals that outlive a test, so they are cleared before any callback is
    // registered.
    g_created = 0;
    g_lost = 0;
    VelkoraTicket events{}, monitor{};
    ASSERT_EQ(SCAN_getEventsEx(conn, OnEvent, &events), 0);
    ASSERT_EQ(INIT_monitorServer(conn, 3, 60, &monitor), 0);
    ASSERT_EQ(NB_registerCallback(&monitor, nullptr, OnLost), 0);

    ASSERT_TRUE(sim.PushScanEvent(VELKORA_SCAN_EVENT_CREATED, 31));
    EXPECT_TRUE(kvntest::PollUntil([] { return g_created == 1; }, 5000));

    // With "once" set the fault is used up by the first call, which gets -55; the second reaches
    // the job and reads its 2 pages.
    ASSERT_TRUE(
        sim.Fault(R"({"kind": "refuse", "call": "SCAN_getNumPagesInJob", "code": -55, "once": true})"));
    int pages = 0;
    EXPECT_EQ(SCAN_getNumPagesInJob(conn, 7, &pages, 0), -55);
    EXPECT_EQ(SCAN_getNumPagesInJob(conn, 7, &pages, 0), 0);
    EXPECT_EQ(pages, 2);

    sim.Kill(); // the server process vanishes
    EXPECT_TRUE(kvntest::PollUntil([] { return g_lost == 1; }, 5000));
    EXPECT_EQ(SCAN_getNumPagesInJob(conn, 7, &pages, 0), VELKORA_E_LINK_LOST);
    // A second loss callback would come late, after the poll has already seen 1, so the count is
    // read again after a pause.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(g_lost, 1);
    NB_cancel_block_destroy(&events);
    NB_cancel_block_destroy(&monitor);
}

struct Found
{
    std::mutex mutex;
    std::set<std::string> names;
};
void OnFound(VelkoraDiscoveredServer* s, void* context)
{
    auto* f = static_cast<Found*>(context);
    std::lock_guard<std::mutex> lock(f->mutex);
    f->names.insert(std::string(s->address) + " " + s->name + " " + s->device->model);
}

TEST_F(Simulator, DiscoveryByBroadcastAndRange)
{
    // Set before the first discovery call, and well under the 5000 ms that the poll below allows
    // for the ticket to finish.
    setenv("VELKORA_DISCOVERY_MS", "1500", 1);
    for (bool broadcast : {true, false})
    {
        Found found;
        VelkoraTicket ticket{};
        ASSERT_EQ(DISCOV_getTorvoList(10, 0, broadcast ? nullptr : "127.0.0.3",
                                      broadcast ? nullptr : "127.0.0.3", 0, OnFound, &found, 0, 0, &ticket),
                  0);
        int state = VELKORA_PENDING;
        ASSERT_TRUE(kvntest::PollUntil(
            [&]
            {
                NB_checkTicket(&ticket, nullptr, 0, &state);
                return state != VELKORA_PENDING;
            },
            5000));
        const std::set<std::string> expected =
            broadcast
                ? std::set<std::string>{"127.0.0.2 Front Desk Torvo 4500", "127.0.0.3 Back Office Torvo 3000"}
                : std::set<std::string>{"127.0.0.3 Back Office Torvo 3000"};
        std::lock_guard<std::mutex> lock(found.mutex);
        EXPECT_EQ(found.names, expected) << (broadcast ? "broadcast" : "range");
    }
    unsetenv("VELKORA_DISCOVERY_MS");
}

} // namespace
