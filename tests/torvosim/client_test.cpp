// The simulator as the suite meets it: through the client library over
// loopback. What the scenario says arrives intact, data read block by block
// is the job's file, scans push their events, and injected faults show.

#include "tests/support/torvofixture.h"
#include "torvosim/pages.h"
#include "torvosim/scenario.h"

#include <kvnbuildsettings.h>
#include <velkora/velkora.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

namespace
{

const char* const kScenario = R"({"servers":[
  {"name":"Front Office","timeZone":"(UTC+05:30) +0530",
   "mailboxes":[{"id":"Sales","password":"1234"},{"id":"Scans"}],
   "sessionMailbox":"Scans",
   "jobs":[{"id":5,"mailbox":"Sales","name":"Report","pages":2,"formats":["PDF","JPEG"]},
           {"id":6,"mailbox":"Sales","name":"Big","formats":["PDF"],"syntheticSize":2621445}],
   "scan":{"steps":[{"when":"initiate","event":"scanning"},{"when":"initiate","delayMs":5,"event":"page"},
                    {"when":"initiate","delayMs":5,"event":"page"},{"when":"finish","event":"created"}]}},
  {"name":"Second","model":"Torvo 2100"}]})";

// Binary files compared without printing them.
::testing::AssertionResult SameBytes(const std::string& expected, const std::string& actual)
{
    if (expected == actual)
        return ::testing::AssertionSuccess();
    // When one string is the start of the other, the loop stops at the shorter length: "abc"
    // against "abcd" reports byte 3.
    std::size_t at = 0;
    while (at < expected.size() && at < actual.size() && expected[at] == actual[at])
        ++at;
    return ::testing::AssertionFailure() << "expected " << expected.size() << " bytes, got " << actual.size()
                                         << ", first difference at byte " << at;
}

// Scan events arrive on the library's thread; the callback has no context.
struct Events
{
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::pair<int, int>> received;

    // Counts are totals since the subscription, as nothing is removed from the list: after
    // WaitFor(3), the next single event is WaitFor(4). Events that came before the call count at
    // once; false means 20 seconds passed without enough of them.
    bool WaitFor(std::size_t count)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, std::chrono::seconds(20), [&] { return received.size() >= count; });
    }
};
// Has to point to a live Events while scan events can arrive, since OnScanEvent uses it unchecked.
Events* g_events = nullptr;

void OnScanEvent(VelkoraScanEventEx* event)
{
    std::lock_guard<std::mutex> lock(g_events->mutex);
    g_events->received.emplace_back(event->type, event->scanId);
    g_events->cv.notify_all();
}

class ClientTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(sim.Start(kScenario));
        ::setenv("VELKORA_TIMEOUT_MS", "5000", 1);
        ASSERT_EQ(0, Connect("127.0.0.2", connection));
    }

    // Also runs when SetUp fails half-way, when connection may still be null. It disconnects
    // before the sim member is destroyed and stops the server.
    void TearDown() override
    {
        if (connection)
            INIT_disconnect(connection, 0);
    }

    static int Connect(const char* address, VelkoraConnection& c)
    {
        return INIT_connectUTF8(address, "guest", "", "Kavenna", KVN_APPLICATION_KEY, "trpc", -1, -1, 1, 1,
                                false, &c, 0);
    }

    // The whole rendering read in blocks of `block` bytes.
    int ReadAll(int job, const char* format, const char* page, int block, std::string& out,
                const char* password = "1234")
    {
        // Names and values run in parallel and the final 5 is their count, so a new attribute has
        // to go into both arrays and raise it. The casts are there because the struct takes
        // non-const strings.
        const char* names[] = {"N_DEST", "DEST:1", "DEST_FORMAT:1", "DEST_PAGE:1", "DEST_ERR:1"};
        const char* values[] = {"1", "CALLER", format, page, ""};
        VelkoraAttributes dest{const_cast<char**>(names), const_cast<char**>(values), 5};
        std::vector<unsigned char> buffer(static_cast<std::size_t>(block));
        out.clear();
        // The bytes held so far are the next offset. Job 6 with 1 MiB blocks is read at 0, 1048576
        // and 2097152, and a fourth call at 2621445 gives length 0 and ends the loop. A failed
        // call returns at once and leaves the earlier blocks in out.
        for (;;)
        {
            // Going in, the room in the buffer; coming out, the bytes delivered. It is set anew
            // each round, or a short block would shrink the next request.
            int length = block;
            const int rc = SCAN_getDataInMailbox(connection, "Sales", password, job, &dest,
                                                 static_cast<int>(out.size()), buffer.data(), &length, 0);
            if (rc != 0)
                return rc;
            if (length == 0)
                return 0;
            out.append(reinterpret_cast<const char*>(buffer.data()), static_cast<std::size_t>(length));
        }
    }

    // The bytes the simulator's job renders to, made here from its description.
    std::string Expected(int id, const std::string& format, int page)
    {
        const Json::Value jobs = sim.Expect("jobs")["jobs"];
        for (const auto& j : jobs)
        {
            if (j["id"].asInt() != id)
                continue;
            torvosim::Job job;
            std::string error;
            EXPECT_TRUE(torvosim::JobFromJson(j, "job", job, error)) << error;
            return torvosim::RenderJob(job, format, page);
        }
        // An unknown id gives an empty string, which SameBytes reports as a mismatch against data
        // of any length but zero.
        return {};
    }

    kvntest::TorvoSim sim;
    VelkoraConnection connection = nullptr;
};

TEST_F(ClientTest, ServerInformationComesFromTheScenario)
{
    VelkoraServerInfo* info = nullptr;
    ASSERT_EQ(0, SERVER_getInfo(connection, &info, 0));
    EXPECT_STREQ("Front Office", info->name);
    EXPECT_NE(nullptr, std::strstr(info->timeZone, "+0530"));
    // The caller owns the info and frees it here, before the pointer is used again for the second
    // server.
    SERVER_freeInfo(connection, info, 0);

    char* version = nullptr;
    ASSERT_EQ(0, ZLCM_dictRead(connection, "QM5_SYSTEM", "ZLCSYSVERNUM", &version, 0));
    EXPECT_STREQ("12", version);
    velkora_free(version);

    VelkoraConnection second = nullptr;
    ASSERT_EQ(0, Connect("127.0.0.3", second));
    ASSERT_EQ(0, SERVER_getInfo(second, &info, 0));
    EXPECT_STREQ("Second", info->name);
    SERVER_freeInfo(second, info, 0);
    INIT_disconnect(second, 0);

    // Another application key is refused.
    VelkoraConnection refused = nullptr;
    EXPECT_NE(0, INIT_connectUTF8("127.0.0.2", "guest", "", "Kavenna", "00000000000000000000000000000000",
                                  "trpc", -1, -1, 1, 1, false, &refused, 0));
}

TEST_F(ClientTest, JobDataReadInBlocksIsTheJobsFile)
{
    VelkoraJobList* list = nullptr;
    ASSERT_EQ(0, SCAN_getJobListInMailbox(connection, "Sales", "1234", &list, 0));
    ASSERT_EQ(2, list->count);
    EXPECT_EQ(5, list->entries[0].jobId);
    SCAN_freeScanJobList(list, 0);
    EXPECT_NE(0, SCAN_getJobListInMailbox(connection, "Sales", "wrong", &list, 0));

    std::string data;
    ASSERT_EQ(0, ReadAll(5, "PDF", "0", 1 << 20, data));
    EXPECT_TRUE(SameBytes(Expected(5, "PDF", 0), data));
    ASSERT_EQ(0, ReadAll(5, "JPEG", "2", 1000, data));
    EXPECT_TRUE(SameBytes(Expected(5, "JPEG", 2), data));
    // Larger than one block: the blocks join up.
    ASSERT_EQ(0, ReadAll(6, "PDF", "0", 1 << 20, data));
    EXPECT_EQ(2621445u, data.size());
    EXPECT_TRUE(SameBytes(Expected(6, "PDF", 0), data));
    EXPECT_NE(0, ReadAll(5, "TIFF", "0", 1 << 20, data));

    // The password reached the log masked.
    const Json::Value calls = sim.CallLog("SCAN_getJobListInMailbox");
    ASSERT_FALSE(calls.empty());
    // The log is oldest first, so this is the call with the right password; args start at the
    // mailbox, after the connection.
    EXPECT_EQ("Sales", calls[0]["args"][0].asString());
    EXPECT_EQ("***", calls[0]["args"][1].asString());
}

TEST_F(ClientTest, InjectedFaultsReachTheCaller)
{
    // With once the fault is used up by the first call: that one gets -42 and the same call after
    // it succeeds.
    ASSERT_TRUE(sim.Fault(R"({"kind":"refuse","call":"SCAN_getJobListInMailbox","code":-42,"once":true})"));
    VelkoraJobList* list = nullptr;
    EXPECT_EQ(-42, SCAN_getJobListInMailbox(connection, "Sales", "1234", &list, 0));
    ASSERT_EQ(0, SCAN_getJobListInMailbox(connection, "Sales", "1234", &list, 0));
    SCAN_freeScanJobList(list, 0);

    ASSERT_TRUE(sim.Fault(R"({"kind":"failRead","offset":1500000,"code":-17})"));
    std::string data;
    // The block at 0 ends before byte 1500000 and succeeds; the block at 1048576 covers it and
    // fails, so ReadAll hands back -17 and data keeps 1048576 bytes.
    EXPECT_EQ(-17, ReadAll(6, "PDF", "0", 1 << 20, data));
    EXPECT_EQ(std::size_t{1} << 20, data.size()); // the first block came through
}

// Stopping with clients still connected (one of them listening for events)
// ends the program cleanly: its links go before what they run on.
TEST_F(ClientTest, StopsCleanlyWithClientsConnected)
{
    VelkoraConnection second = nullptr;
    ASSERT_EQ(0, Connect("127.0.0.2", second));
    VelkoraTicket ticket{};
    ASSERT_EQ(0, SCAN_getEventsEx(second, OnScanEvent, &ticket));
    std::string data;
    ASSERT_EQ(0, ReadAll(6, "PDF", "0", 1 << 20, data));

    // Stop waits for the exit, so the status and log are final below. A hang would end in SIGKILL
    // and show as status -1 instead of 0.
    sim.Stop();
    EXPECT_EQ(0, sim.ExitStatus());
    EXPECT_EQ(std::string::npos, sim.LogText().find("ERROR: AddressSanitizer")) << sim.LogText();
    INIT_disconnect(second, 0);
}

TEST_F(ClientTest, RemoteScanPushesItsEventsAndFilesTheJob)
{
    Events events;
    // Set before subscribing, and subscribed before the scan starts, so that no early event is
    // missed.
    g_events = &events;
    VelkoraTicket ticket{};
    ASSERT_EQ(0, SCAN_getEventsEx(connection, OnScanEvent, &ticket));
    VelkoraScanSession session = 0;
    ASSERT_EQ(0, SCAN_openSession(connection, &session, 0));

    const char* names[] = {"SCAN_SOURCE", "USERNAME"};
    const char* values[] = {"PLATEN", "tester"};
    VelkoraAttributes attributes{const_cast<char**>(names), const_cast<char**>(values), 2};
    int scanId = 0;
    ASSERT_EQ(0, SCAN_initiateScan(&session, &attributes, &scanId, 0));
    int busyId = 0;
    // The first scan is not finished yet, so a second one is refused.
    EXPECT_EQ(-6, SCAN_initiateScan(&session, &attributes, &busyId, 0));
    // Scanning and two pages; created comes with finish, as the script says.
    ASSERT_TRUE(events.WaitFor(3));
    ASSERT_EQ(0, SCAN_finish(&session, scanId, 0));
    ASSERT_TRUE(events.WaitFor(4));
    {
        std::lock_guard<std::mutex> lock(events.mutex);
        const std::vector<std::pair<int, int>> expected{{VELKORA_SCAN_EVENT_SCANNING, scanId},
                                                        {VELKORA_SCAN_EVENT_PAGE, scanId},
                                                        {VELKORA_SCAN_EVENT_PAGE, scanId},
                                                        {VELKORA_SCAN_EVENT_CREATED, scanId}};
        EXPECT_EQ(expected, events.received);
    }
    // The job is in the session mailbox under the scan's id, with its pages.
    VelkoraJobList* list = nullptr;
    ASSERT_EQ(0, SCAN_getJobListInMailbox(&session, "", "", &list, 0));
    ASSERT_EQ(1, list->count);
    EXPECT_EQ(scanId, list->entries[0].jobId);
    SCAN_freeScanJobList(list, 0);
    int pages = 0;
    ASSERT_EQ(0, SCAN_getNumPagesInJob(&session, scanId, &pages, 0));
    EXPECT_EQ(2, pages);

    // Jobs deleted through the control channel reach the subscriber too.
    ASSERT_TRUE(sim.DeleteJob(scanId));
    // DeleteJob pushes an event by default; it is the fifth after the four of the scan.
    ASSERT_TRUE(events.WaitFor(5));
    {
        std::lock_guard<std::mutex> lock(events.mutex);
        EXPECT_EQ(std::make_pair(VELKORA_SCAN_EVENT_DELETED, scanId), events.received.back());
    }
    // The ticket goes first, then the session, and g_events last because the callback uses it; the
    // connection itself is left to TearDown.
    NB_cancel_block_destroy(&ticket);
    SCAN_closeSession(&session, 0);
    g_events = nullptr;
}

} // namespace
