// The client library against the simulated server: each call's main path,
// the codes it hands on, and the refusal of every address off loopback.
#include "simserver.h"

#include "torvosim/world.h"
#include "velkora/velkora.h"
#include "tests/support/testenv.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using velkoratest::AppKey;
using velkoratest::SimServer;

namespace
{

// Calls the client library's C functions against a simulated server running on loopback. Tests act
// as the caller on one side and reach into the server's World on the other, to inject faults,
// render the expected bytes or read the log of calls. A call returns 0 on success; otherwise the
// server's code or one of the library's VELKORA_E values reaches the caller. Lists and texts
// handed out belong to the caller and are released through the library's free functions. Most
// tests share the Client fixture, while those that need other data start their own server.
const char* const kScenario = R"({
  "servers": [{
    "address": "127.0.0.2",
    "name": "Front Desk",
    "model": "Torvo 4500",
    "timeZone": "(UTC-05:00) Eastern -0500",
    "dictionaries": {"QM5_SYSTEM": {"ZLCSYSVERNUM": "12"}},
    "features": [["UTF8_VERSION", "2"], ["TorvoDrovel", "0"]],
    "texts": {"en": {"PLATEN": "Flatbed"}},
    "mailboxes": [{"id": "sales", "password": "s3cret"}, {"id": "open", "password": ""}],
    "authIds": [{"domain": "CORP", "user": "jo", "authId": "sales"}],
    "engineBox": [{"user": "ann", "password": "pw", "boxes": ["sales"]}],
    "sessionMailbox": "open",
    "jobs": [
      {"id": 7, "mailbox": "sales", "name": "contract", "pages": 3, "formats": ["PDF", "TIFF", "JPEG"]},
      {"id": 8, "mailbox": "sales", "name": "big", "pages": 1, "formats": ["PDF"], "syntheticSize": 3000000},
      {"id": 9, "mailbox": "open", "name": "scan", "pages": 1}
    ]
  }]
})";

// Owns one server and at most one connection for a test. The server is a member, so it exists
// before SetUp and is destroyed after TearDown, and the disconnect always has a live server to
// talk to.
class Client : public ::testing::Test
{
protected:
    // Port 0 means that the server did not start. The fatal check stops the test before its first
    // call.
    void SetUp() override { ASSERT_NE(sim.Port(), 0); }
    void TearDown() override
    {
        // A test that disconnects by itself sets `conn` back to null, so that the handle is not
        // closed twice.
        if (conn)
            INIT_disconnect(conn, 0);
        // The variable belongs to the whole process. Clearing it here keeps a short time-out from
        // leaking into later tests when a failed assertion has left the test early.
        unsetenv("VELKORA_TIMEOUT_MS");
    }

    // The defaults form a login the server accepts, so a test changes just the argument it is
    // about. The handle goes into the fixture's `conn`, where TearDown will find it.
    int Connect(const char* address = "127.0.0.2", const char* user = "guest", const char* password = "",
                const char* key = AppKey(), const char* protocol = "trpc")
    {
        return INIT_connectUTF8(address, user, password, "Kavenna", key, protocol, -1, -1, 1, 1, false, &conn,
                                0);
    }

    std::vector<std::string> LoggedCalls()
    {
        std::vector<std::string> names;
        for (const auto& c : sim.World().CallLog())
            names.push_back(c.name);
        return names;
    }

    SimServer sim{kScenario};
    VelkoraConnection conn = nullptr;
};

TEST_F(Client, ReadsServerInformation)
{
    ASSERT_EQ(Connect(), 0);
    ASSERT_NE(conn, nullptr);

    VelkoraServerInfo* info = nullptr;
    ASSERT_EQ(SERVER_getInfo(conn, &info, 0), 0);
    EXPECT_STREQ(info->name, "Front Desk");
    // The time text is read at byte offset 32 of the record.
    const char* timeText = *reinterpret_cast<char**>(reinterpret_cast<char*>(info) + 32);
    // The text was fetched by byte offset and not by field name, so this also fails if the
    // record's layout moves. The zone's "-0500" is taken from the scenario.
    EXPECT_NE(std::strstr(timeText, "-0500"), nullptr);
    EXPECT_EQ(SERVER_freeInfo(conn, info, 0), 0);

    VelkoraDeviceInfo* dev = nullptr;
    ASSERT_EQ(DEV_getInfo(conn, 0, &dev, 0), 0);
    // The model name is read at offset 32 of this record too, for the same check of the layout.
    EXPECT_STREQ(*reinterpret_cast<char**>(reinterpret_cast<char*>(dev) + 32), "Torvo 4500");
    DEV_freeInfo(conn, dev, 0);
    // Index 1 is past the single device. The failed call has to clear `dev`, which still holds the
    // address of the record freed just above.
    EXPECT_NE(DEV_getInfo(conn, 1, &dev, 0), 0);
    EXPECT_EQ(dev, nullptr);

    char* version = nullptr;
    ASSERT_EQ(ZLCM_dictRead(conn, "QM5_SYSTEM", "ZLCSYSVERNUM", &version, 0), 0);
    EXPECT_STREQ(version, "12");
    velkora_free(version);
    // The name is the stored one without its last letters, so a lookup that matched by prefix
    // would wrongly succeed.
    EXPECT_EQ(ZLCM_dictRead(conn, "QM5_SYSTEM", "ZLCSYSVER", &version, 0), torvosim::code::NotFound);

    char** names = nullptr;
    char** values = nullptr;
    int count = 0;
    // Names and values come as two parallel arrays in scenario order, with one shared count. They
    // are separate allocations, so each is freed with that count.
    ASSERT_EQ(FEAT_getFeatureList(conn, &names, &values, &count, 0), 0);
    ASSERT_EQ(count, 2);
    EXPECT_STREQ(names[1], "TorvoDrovel");
    EXPECT_STREQ(values[1], "0");
    freeStringList(names, count);
    freeStringList(values, count);

    EXPECT_EQ(INIT_setTimeout(conn, 60, 0), 0);
    EXPECT_EQ(INIT_disconnect(conn, 0), 0);
    // Tells TearDown that this connection is closed already.
    conn = nullptr;

    // The password and the application key never reach the call log in the clear.
    const auto log = sim.World().CallLog();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.front().name, "INIT_connectUTF8");
    for (const auto& arg : log.front().args)
        EXPECT_EQ(arg.find(AppKey()), std::string::npos);
}

TEST_F(Client, ConnectRefusals)
{
    struct Case
    {
        const char* what;
        const char* address;
        const char* user;
        const char* key;
        const char* protocol;
        int expected;
    };
    // The first three rows get as far as the server, which answers BadLogin. In the last one no
    // server listens on the address, so the library reports its own connect error.
    const Case cases[] = {
        {"wrong application key", "127.0.0.2", "guest", "00000000000000000000000000000000", "trpc",
         torvosim::code::BadLogin},
        {"wrong protocol", "127.0.0.2", "guest", AppKey(), "http", torvosim::code::BadLogin},
        {"unknown user", "127.0.0.2", "mallory", AppKey(), "trpc", torvosim::code::BadLogin},
        {"nobody listens there", "127.0.0.99", "guest", AppKey(), "trpc", VELKORA_E_CONNECT},
    };
    for (const auto& c : cases)
    {
        // Reset so that a handle left by one row cannot affect the null check of the next.
        conn = nullptr;
        EXPECT_EQ(Connect(c.address, c.user, "", c.key, c.protocol), c.expected) << c.what;
        EXPECT_EQ(conn, nullptr) << c.what;
    }
    // A refused login must not leave a registered connection behind on the server.
    EXPECT_EQ(sim.World().ConnectionCount(0), 0u);
}

TEST_F(Client, RefusesEveryAddressOffLoopbackWithoutSending)
{
    // Texts only: nothing is sent to any of these.
    for (const char* address : {"10.0.0.1", "192.0.2.10", "0.0.0.0", "255.255.255.255", "8.8.8.8"})
    {
        conn = nullptr;
        EXPECT_EQ(Connect(address), VELKORA_E_ADDRESS_REFUSED) << address;
        EXPECT_EQ(conn, nullptr) << address;
    }
    // The empty log shows that no connect call got through to the simulated server for these
    // addresses.
    EXPECT_TRUE(sim.World().CallLog().empty());
    // A missing address is a bad argument, told apart from an address that is refused.
    EXPECT_EQ(Connect(nullptr), VELKORA_E_INVALID_ARG);
}

TEST_F(Client, UnknownHandlesAreRefused)
{
    // The value is not a pointer to anything. The library has to look handles up in its own
    // records, because following this one would crash.
    VelkoraConnection bogus = reinterpret_cast<VelkoraConnection>(static_cast<std::uintptr_t>(0x7779));
    VelkoraServerInfo* info = nullptr;
    EXPECT_EQ(SERVER_getInfo(bogus, &info, 0), VELKORA_E_BAD_HANDLE);
    EXPECT_EQ(INIT_disconnect(bogus, 0), VELKORA_E_BAD_HANDLE);
    VelkoraScanSession unknown = 12345;
    VelkoraJobList* list = nullptr;
    EXPECT_EQ(SCAN_getJobListInMailbox(&unknown, "sales", "s3cret", &list, 0), VELKORA_E_BAD_HANDLE);
    // A session of -1 is an invalid handle, never "not provided" (-100).
    VelkoraScanSession invalid = -1;
    EXPECT_EQ(SCAN_initiateScan(&invalid, nullptr, nullptr, 0), VELKORA_E_BAD_HANDLE);
    VelkoraTicket zero{};
    // Starts at 1, so the 0 expected below shows that the state is written even when the ticket is
    // refused.
    int state = 1;
    EXPECT_EQ(NB_checkTicket(&zero, nullptr, 0, &state), VELKORA_E_BAD_HANDLE);
    EXPECT_EQ(state, 0);
}

TEST_F(Client, ListsMailboxThroughConnectionOrScanSession)
{
    ASSERT_EQ(Connect(), 0);
    VelkoraScanSession session = 0;
    ASSERT_EQ(SCAN_openSession(conn, &session, 0), 0);

    // A scan target is either the connection itself or the address of a session number. The same
    // listing is asked for through both and must give the same jobs.
    for (VelkoraScanTarget target :
         {static_cast<VelkoraScanTarget>(conn), static_cast<VelkoraScanTarget>(&session)})
    {
        VelkoraJobList* list = nullptr;
        ASSERT_EQ(SCAN_getJobListInMailbox(target, "sales", "s3cret", &list, 0), 0);
        ASSERT_EQ(list->count, 2);
        // Callers may read these records by raw offset, so the layout is checked on bytes. The
        // second entry starts at 128, which puts its size field at 128 + 100 = 228.
        const auto* raw = reinterpret_cast<const unsigned char*>(list->entries);
        // Entries are 128 bytes; id at 0, size at 100, attribute arrays at 104/112, count at 120.
        EXPECT_EQ(*reinterpret_cast<const int32_t*>(raw + 128), 8);
        EXPECT_EQ(*reinterpret_cast<const int32_t*>(raw + 128 + 100), 3000000);
        const VelkoraJobEntry& first = list->entries[0];
        EXPECT_EQ(first.jobId, 7);
        bool hasName = false;
        for (int i = 0; i < first.attributes.count; ++i)
            if (std::string(first.attributes.names[i]) == "FILENAME")
                hasName = std::string(first.attributes.values[i]) == "contract";
        EXPECT_TRUE(hasName);
        // One call releases the whole list, entries and attributes included; `first` refers into
        // it and is dead afterwards.
        EXPECT_EQ(SCAN_freeScanJobList(list, 0), 0);
    }

    // Starts as a non-null junk value, so the null expected after the failure proves that the call
    // cleared the pointer and did not just leave it alone.
    VelkoraJobList* list = reinterpret_cast<VelkoraJobList*>(0x1);
    EXPECT_EQ(SCAN_getJobListInMailbox(&session, "sales", "wrong", &list, 0), torvosim::code::BadMailbox);
    EXPECT_EQ(list, nullptr);
    // The session mailbox answers to an empty mailbox id.
    ASSERT_EQ(SCAN_getJobList(&session, &list, 0), 0);
    ASSERT_EQ(list->count, 1);
    EXPECT_EQ(list->entries[0].jobId, 9);
    SCAN_freeScanJobList(list, 0);
    EXPECT_EQ(SCAN_closeSession(&session, 0), 0);
    // The number is still in `session`, but closing has ended its validity; it must not go on
    // reaching the old session.
    EXPECT_EQ(SCAN_getJobList(&session, &list, 0), VELKORA_E_BAD_HANDLE);
}

// Reads from offset 0 until an empty block or an error and returns what arrived up to then.
// `lastRc` tells the two endings apart: 0 for a complete file, otherwise the code of the read that
// failed.
std::string ReadAll(VelkoraScanTarget target, const char* mailbox, const char* password, int job,
                    const char* format, int page, int block, int* lastRc)
{
    // Kept in a variable of its own because `values` stores a pointer to its characters, which has
    // to stay valid for the whole loop.
    const std::string pageText = std::to_string(page);
    const char* names[] = {"N_DEST", "DEST:1", "DEST_FORMAT:1", "DEST_PAGE:1", "DEST_ERR:1"};
    const char* values[] = {"1", "CALLER", format, pageText.c_str(), ""};
    VelkoraAttributes dest{const_cast<char**>(names), const_cast<char**>(values), 5};
    std::string out;
    std::vector<unsigned char> buffer(block);
    for (int offset = 0;;)
    {
        // The length goes in as the room in the buffer and comes back as the bytes received, so it
        // has to be set again for each block.
        int length = block;
        *lastRc =
            SCAN_getDataInMailbox(target, mailbox, password, job, &dest, offset, buffer.data(), &length, 0);
        if (*lastRc != 0 || length == 0)
            return out;
        out.append(reinterpret_cast<char*>(buffer.data()), length);
        offset += length;
    }
}

TEST_F(Client, ReadsJobDataBlockByBlock)
{
    ASSERT_EQ(Connect(), 0);
    struct Case
    {
        int job;
        const char* format;
        int page;
        int block;
    };
    // The rows mix a whole document with a single page and small blocks with large ones. Job 8 is
    // 3000000 bytes long, so blocks of 1048576 give two full ones and a last one of 902848.
    const Case cases[] = {
        {7, "PDF", 0, 4096}, {7, "JPEG", 2, 1000}, {7, "TIFF", 0, 1 << 20}, {8, "PDF", 0, 1 << 20}};
    for (const auto& c : cases)
    {
        int rc = -1;
        const std::string bytes = ReadAll(conn, "sales", "s3cret", c.job, c.format, c.page, c.block, &rc);
        EXPECT_EQ(rc, 0) << c.format;
        // Rendered directly by the server's model, without the client, so an error in splitting or
        // joining blocks cannot appear on both sides of the comparison.
        const auto expected = sim.World().Render(0, c.job, c.format, c.page);
        ASSERT_TRUE(expected) << c.format;
        EXPECT_EQ(bytes.size(), expected->size()) << c.format;
        EXPECT_TRUE(bytes == *expected) << c.format;
    }
    int rc = 0;
    // Job 7 offers PDF, TIFF and JPEG. The server's refusal of XPS has to come back with its own
    // code.
    ReadAll(conn, "sales", "s3cret", 7, "XPS", 0, 4096, &rc);
    EXPECT_EQ(rc, torvosim::code::NoFormat);
    ReadAll(conn, "sales", "s3cret", 99, "PDF", 0, 4096, &rc);
    EXPECT_EQ(rc, torvosim::code::NoJob);

    unsigned char buf[16];
    int length = sizeof buf;
    EXPECT_EQ(SCAN_getDataInMailbox(conn, "sales", "s3cret", 7, nullptr, -1, buf, &length, 0),
              VELKORA_E_INVALID_ARG);
    EXPECT_EQ(SCAN_getDataInMailbox(conn, "sales", "s3cret", 7, nullptr, 0, buf, nullptr, 0),
              VELKORA_E_INVALID_ARG);
    // Claims three attributes but has no arrays. The library must notice this before it reads the
    // first name.
    VelkoraAttributes corrupt{nullptr, nullptr, 3};
    EXPECT_EQ(SCAN_getDataInMailbox(conn, "sales", "s3cret", 7, &corrupt, 0, buf, &length, 0),
              VELKORA_E_INVALID_ARG);
}

TEST_F(Client, InjectedFaultsReachTheCaller)
{
    ASSERT_EQ(Connect(), 0);
    torvosim::Fault refuse;
    refuse.kind = torvosim::Fault::Kind::Refuse;
    refuse.call = "SCAN_getJobListInMailbox";
    refuse.code = -42;
    refuse.once = true;
    sim.World().AddFault(refuse);
    VelkoraJobList* list = nullptr;
    // The server's code arrives unchanged, including a number that has no name. The fault is used
    // up by this call, so the same request succeeds next.
    EXPECT_EQ(SCAN_getJobListInMailbox(conn, "sales", "s3cret", &list, 0), -42);
    ASSERT_EQ(SCAN_getJobListInMailbox(conn, "sales", "s3cret", &list, 0), 0);
    SCAN_freeScanJobList(list, 0);

    torvosim::Fault failRead;
    failRead.kind = torvosim::Fault::Kind::FailRead;
    failRead.call = "SCAN_getDataInMailbox";
    failRead.code = -17;
    // 2 << 20 is 2097152, the first byte of the third 1 MiB block. Blocks one and two do not
    // contain it and are delivered.
    failRead.offset = 2 << 20;
    sim.World().AddFault(failRead);
    int rc = 0;
    const std::string got = ReadAll(conn, "sales", "s3cret", 8, "PDF", 0, 1 << 20, &rc);
    EXPECT_EQ(rc, -17);
    EXPECT_EQ(got.size(), 2u << 20); // the blocks before the fault arrived
    // The read fault was not limited to one use and would stay active for the rest of the test.
    sim.World().ClearFaults();

    // A server that stops answering gives a time-out, and the link still works after.
    setenv("VELKORA_TIMEOUT_MS", "300", 1);
    torvosim::Fault silent;
    silent.kind = torvosim::Fault::Kind::Silent;
    silent.call = "SCAN_getNumPagesInJob";
    // One unanswered call is enough for the time-out; the repeated call below must be answered.
    silent.once = true;
    sim.World().AddFault(silent);
    int pages = 0;
    EXPECT_EQ(SCAN_getNumPagesInJob(conn, 7, &pages, 0), VELKORA_E_TIMEOUT);
    unsetenv("VELKORA_TIMEOUT_MS");
    // The time-out was changed while the connection was open and took effect, so it is not fixed
    // at connect time. The same link is used again here.
    ASSERT_EQ(SCAN_getNumPagesInJob(conn, 7, &pages, 0), 0);
    EXPECT_EQ(pages, 3);
}

TEST_F(Client, TimedOutReadLeavesTheCallersBufferAlone)
{
    ASSERT_EQ(Connect(), 0);
    // The reply is held back for 600 ms and the caller gives up after 200, so it is still on its
    // way when the call returns.
    setenv("VELKORA_TIMEOUT_MS", "200", 1);
    torvosim::Fault delay;
    delay.kind = torvosim::Fault::Kind::Delay;
    delay.call = "SCAN_getDataInMailbox";
    delay.delayMs = 600;
    delay.once = true;
    sim.World().AddFault(delay);
    {
        std::vector<unsigned char> buffer(1 << 20, 0xAB);
        int rc = 0;
        const char* names[] = {"DEST_FORMAT:1", "DEST_PAGE:1"};
        const char* values[] = {"PDF", "0"};
        VelkoraAttributes dest{const_cast<char**>(names), const_cast<char**>(values), 2};
        int length = 1 << 20;
        rc = SCAN_getDataInMailbox(conn, "sales", "s3cret", 8, &dest, 0, buffer.data(), &length, 0);
        EXPECT_EQ(rc, VELKORA_E_TIMEOUT);
        // The length went in as 1 MiB. It has to be zero after a time-out, or the caller would
        // take the buffer's old content for data.
        EXPECT_EQ(length, 0);
    } // the buffer is gone: a late reply must not be written into it (ASan watches)
    unsetenv("VELKORA_TIMEOUT_MS");
    // Together with the 200 ms already waited this is well past the 600 ms delay, so the late
    // reply arrives while its buffer no longer exists.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    int pages = 0;
    // The late reply must be matched to the request that was given up, not handed to this one as
    // its answer.
    EXPECT_EQ(SCAN_getNumPagesInJob(conn, 7, &pages, 0), 0);
}

// Reads one block of a PDF job at offset into a fresh buffer and checks it
// against the server's rendering.
::testing::AssertionResult ReadsBlockOf(VelkoraConnection conn, torvosim::World& world, int job, int offset,
                                        int block)
{
    const char* names[] = {"DEST_FORMAT:1", "DEST_PAGE:1"};
    const char* values[] = {"PDF", "0"};
    VelkoraAttributes dest{const_cast<char**>(names), const_cast<char**>(values), 2};
    std::vector<unsigned char> buffer(block);
    int length = block;
    const int rc =
        SCAN_getDataInMailbox(conn, "sales", "s3cret", job, &dest, offset, buffer.data(), &length, 0);
    if (rc != 0)
        return ::testing::AssertionFailure() << "job " << job << " at " << offset << ": code " << rc;
    const auto expected = world.Render(0, job, "PDF", 0);
    // Computes how many bytes the block should hold. For job 8 at offset 2097152 that is 3000000 -
    // 2097152 = 902848, less than the block size. The inner minimum gives 0 at or beyond the end,
    // where a plain subtraction of unsigned values would wrap around.
    const std::size_t want =
        std::min<std::size_t>(block, expected->size() - std::min<std::size_t>(offset, expected->size()));
    // The length is compared first, so memcmp runs only when the received amount is the expected
    // one.
    if (static_cast<std::size_t>(length) != want ||
        std::memcmp(buffer.data(), expected->data() + offset, want) != 0)
        return ::testing::AssertionFailure() << "job " << job << " at " << offset << ": wrong bytes";
    return ::testing::AssertionSuccess();
}

TEST_F(Client, ReadingAheadNeverHandsOutAnotherRequestsBytes)
{
    ASSERT_EQ(Connect(), 0);
    const int block = 1 << 20;
    // Front to back, then a jump to another job, a step back, and a job
    // read in small blocks: each answer is the bytes its caller asked for.
    const struct
    {
        int job;
        int offset;
        int block;
    } steps[] = {
        {8, 0, block},         {8, block, block}, {7, 0, 4096}, {8, 2 * block, block}, {8, block, block},
        {8, 2 * block, block}, {7, 4096, 4096},   {7, 0, 4096}, {7, 4096, 4096},       {7, 8192, 4096},
    };
    // The order is what matters. After two blocks of job 8 in a row the library may have asked for
    // the third already, but the next request is for job 7. A block fetched ahead may be used just
    // for the job, offset and size it was asked for.
    for (const auto& step : steps)
        EXPECT_TRUE(ReadsBlockOf(conn, sim.World(), step.job, step.offset, step.block));

    // A reader stays at most one block ahead of its caller. The server
    // takes a link's requests in order: once this answer is back, the block
    // asked ahead above is in the log too.
    int pages = 0;
    ASSERT_EQ(SCAN_getNumPagesInJob(conn, 7, &pages, 0), 0);
    // Taken after the call above has been answered, so requests sent ahead by the earlier steps
    // are not counted in the difference below.
    const auto before = sim.World().CallLog().size();
    for (int offset = 0; offset < 3 * block; offset += block)
        EXPECT_TRUE(ReadsBlockOf(conn, sim.World(), 8, offset, block));
    // Three calls cover the 3000000 bytes of job 8, and one more is allowed for the block asked
    // ahead. A reader running further ahead would exceed four.
    EXPECT_LE(sim.World().CallLog().size() - before, 4u);
}

TEST_F(Client, AFaultAtAnOffsetReachesTheCallerWhoAsksForIt)
{
    ASSERT_EQ(Connect(), 0);
    const int block = 1 << 20;
    torvosim::Fault failRead;
    failRead.kind = torvosim::Fault::Kind::FailRead;
    failRead.call = "SCAN_getDataInMailbox";
    failRead.code = -17;
    failRead.offset = 2 * block;
    // The library may ask for the third block while its caller is still reading the second, and
    // that early request uses the fault up. The error must then be kept for the caller who asks
    // for the third block.
    failRead.once = true;
    sim.World().AddFault(failRead);
    EXPECT_TRUE(ReadsBlockOf(conn, sim.World(), 8, 0, block));
    // This read must succeed even if the request sent ahead has already failed, since the fault is
    // not in the range its caller asked for.
    EXPECT_TRUE(ReadsBlockOf(conn, sim.World(), 8, block, block));
    const auto failed = ReadsBlockOf(conn, sim.World(), 8, 2 * block, block);
    EXPECT_FALSE(failed);
    // Checks the code inside the message, so that wrong bytes or a time-out at this offset do not
    // pass as the injected failure.
    EXPECT_NE(std::string(failed.message()).find("code -17"), std::string::npos) << failed.message();
    EXPECT_TRUE(ReadsBlockOf(conn, sim.World(), 8, 2 * block, block)); // asked again: served
}

TEST_F(Client, TimedOutReadAheadLeavesTheCallersBufferAlone)
{
    ASSERT_EQ(Connect(), 0);
    const int block = 1 << 20;
    // Read without a delay to put the reader in sequence, so that the next block is one it may
    // already be asking for.
    EXPECT_TRUE(ReadsBlockOf(conn, sim.World(), 8, 0, block));
    setenv("VELKORA_TIMEOUT_MS", "200", 1);
    torvosim::Fault delay;
    delay.kind = torvosim::Fault::Kind::Delay;
    delay.call = "SCAN_getDataInMailbox";
    // Far longer than the 200 ms time-out, and not limited to one use, so it holds for the direct
    // read and for the one sent ahead.
    delay.delayMs = 1500;
    sim.World().AddFault(delay);
    // The second block and the third, asked ahead, are both late: the
    // caller who takes the third gives up too, and its buffer is freed
    // before the bytes come (ASan watches).
    EXPECT_FALSE(ReadsBlockOf(conn, sim.World(), 8, block, block));
    EXPECT_FALSE(ReadsBlockOf(conn, sim.World(), 8, 2 * block, block));
    sim.World().ClearFaults();
    unsetenv("VELKORA_TIMEOUT_MS");
    // The link serves again once the late replies are in and thrown away.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool served = false;
    // Late replies can still occupy the link, so single failures are accepted here and the read is
    // repeated. The deadline uses the steady clock, which changes to the system time do not
    // affect.
    while (!served && std::chrono::steady_clock::now() < deadline)
        served = ReadsBlockOf(conn, sim.World(), 8, 2 * block, block);
    EXPECT_TRUE(served);
    // Block 0 was read before the delays. Reading it again shows that the discarded replies did
    // not leave the link out of step.
    EXPECT_TRUE(ReadsBlockOf(conn, sim.World(), 8, 0, block));
}

TEST_F(Client, DeletesAndFindsJobs)
{
    ASSERT_EQ(Connect(), 0);
    bool found = false;
    ASSERT_EQ(SCAN_isJobInMailbox(conn, "sales", "s3cret", 7, &found, 0), 0);
    EXPECT_TRUE(found);
    EXPECT_EQ(SCAN_deleteJobInMailbox(conn, "sales", "s3cret", 7, 0), 0);
    // After the deletion the question still succeeds, and `found` turns false. Deleting the job a
    // second time, in contrast, is an error.
    ASSERT_EQ(SCAN_isJobInMailbox(conn, "sales", "s3cret", 7, &found, 0), 0);
    EXPECT_FALSE(found);
    EXPECT_EQ(SCAN_deleteJobInMailbox(conn, "sales", "s3cret", 7, 0), torvosim::code::NoJob);
    // Job 8 exists, so the code is about the password.
    EXPECT_EQ(SCAN_deleteJobInMailbox(conn, "sales", "nope", 8, 0), torvosim::code::BadMailbox);
    EXPECT_EQ(SCAN_isJobInMailbox(conn, "sales", "s3cret", 8, nullptr, 0), VELKORA_E_INVALID_ARG);
}

TEST_F(Client, ScansAndScannerAttributes)
{
    ASSERT_EQ(Connect(), 0);
    VelkoraScanSession session = 0;
    ASSERT_EQ(SCAN_openSession(conn, &session, 0), 0);
    VelkoraAttributes* attrs = nullptr;
    ASSERT_EQ(SCAN_serverAttributes(&session, &attrs, 0), 0);
    EXPECT_GT(attrs->count, 0);
    // The set consists of two lists and the structure holding them. The structure goes last,
    // because its pointers and count are needed to free the lists.
    freeStringList(attrs->names, attrs->count);
    freeStringList(attrs->values, attrs->count);
    velkora_free(attrs);

    const char* names[] = {"SCAN_SOURCE", "USERNAME"};
    const char* values[] = {"PLATEN", "tester"};
    VelkoraAttributes request{const_cast<char**>(names), const_cast<char**>(values), 2};
    int scanId = 0;
    ASSERT_EQ(SCAN_initiateScan(&session, &request, &scanId, 0), 0);
    EXPECT_GT(scanId, 0);
    // Ends the running scan, so that the busy answer below comes from the script and not from a
    // scan still in progress.
    EXPECT_EQ(SCAN_cancelScan(&session, scanId, 0, 0), 0);

    torvosim::ScanScript busy;
    busy.busy = true;
    sim.World().SetScanScript(0, busy);
    int other = 77;
    EXPECT_EQ(SCAN_initiateScan(&session, &request, &other, 0), VELKORA_E_BUSY);
    // A refused scan leaves the caller's number as it was, unlike the list calls, which clear
    // their result on failure.
    EXPECT_EQ(other, 77);

    const auto log = sim.World().CallLog();
    bool sawAttributes = false;
    // The attributes are logged as one text of name=value pairs in the first argument. Both scan
    // calls sent the same request, so it does not matter which entry sets the flag last.
    for (const auto& c : log)
        if (c.name == "SCAN_initiateScan" && !c.args.empty())
            sawAttributes = c.args[0].find("SCAN_SOURCE=PLATEN") != std::string::npos;
    EXPECT_TRUE(sawAttributes);
}

TEST_F(Client, LocaleTextsAuthIdsAndEngineBox)
{
    ASSERT_EQ(Connect(), 0);
    VelkoraLocaleSession locale{};
    ASSERT_EQ(LOCL_openSession(conn, 0, "en", "UTF8", &locale, 0), 0);
    char* text = nullptr;
    ASSERT_EQ(LOCL_getString(&locale, "PLATEN", &text, 0), 0);
    EXPECT_STREQ(text, "Flatbed");
    velkora_free(text);
    EXPECT_EQ(LOCL_getString(&locale, "NO_SUCH_TEXT", &text, 0), torvosim::code::NotFound);
    // `text` still held the address freed above. The failed call sets it to null, so freeing it
    // twice is ruled out.
    EXPECT_EQ(text, nullptr);
    // The byte E9 is an accented e in ISO 8859-1 and becomes C3 A9 in UTF-8.
    ASSERT_EQ(LOCL_decodeString(&locale, "ISO8859_1", "caf\xe9", "UTF8NOBOM", &text, 0), 0);
    EXPECT_STREQ(text, "caf\xc3\xa9");
    velkora_free(text);
    EXPECT_EQ(LOCL_closeSession(&locale, 0), 0);
    // The text exists, as the first lookup showed, so the refusal is due to the closed session.
    EXPECT_EQ(LOCL_getString(&locale, "PLATEN", &text, 0), VELKORA_E_BAD_HANDLE);

    char* id = nullptr;
    int kind = 0;
    ASSERT_EQ(AUTH_getAuthIDEx(conn, "jo", "CORP", 5, 0, &id, &kind, 0), 0);
    EXPECT_STREQ(id, "sales");
    velkora_free(id);
    EXPECT_NE(AUTH_getAuthIDEx(conn, "nobody", "CORP", 5, 0, &id, &kind, 0), 0);

    VelkoraScanSession session = 0;
    ASSERT_EQ(SCAN_openSession(conn, &session, 0), 0);
    VelkoraJobList* boxes = nullptr;
    // Boxes are returned in the same list type as jobs and are freed the same way.
    ASSERT_EQ(SCAN_getBoxListInEngineBox(&session, "ann", "pw", nullptr, &boxes, 0), 0);
    ASSERT_EQ(boxes->count, 1);
    SCAN_freeScanJobList(boxes, 0);
    EXPECT_NE(SCAN_getBoxListInEngineBox(&session, "ann", "bad", "", &boxes, 0), 0);
    VelkoraJobList* jobs = nullptr;
    // Takes the engine box login first and the mailbox password after it. The two jobs are 7 and
    // 8; job 9 belongs to the other mailbox.
    ASSERT_EQ(SCAN_getJobListInEngineBox(&session, "ann", "pw", nullptr, "sales", "s3cret", &jobs, 0), 0);
    EXPECT_EQ(jobs->count, 2);
    SCAN_freeScanJobList(jobs, 0);
}

// Listings beyond one frame: the server sends them in pieces and the client
// joins them, so the caller sees one list. Long names make a few thousand
// entries span several frames.
TEST(ClientLargeReplies, ListingsBeyondOneFrameArriveWhole)
{
    SimServer sim(R"({"servers": [{"address": "127.0.0.2", "mailboxes": [{"id": "big", "password": "pw"}],
        "engineBox": [{"user": "ann", "password": "pw", "boxes": ["big"]}]}]})");
    // The server lists a job's name twice, as FILENAME and as UTF8_FILENAME. For 3000 jobs of more
    // than 2000 characters that is over 12 million bytes of names alone.
    const std::string longName(2000, 'n');
    constexpr int kJobs = 3000;
    for (int i = 0; i < kJobs; ++i)
    {
        torvosim::Job job;
        job.mailbox = "big";
        // The running number makes the names differ, so the last entry can be recognised after the
        // pieces have been joined.
        job.name = longName + std::to_string(i + 1);
        job.syntheticSize = 10;
        int id = 0;
        ASSERT_EQ(sim.World().AddJob(0, job, id, false), 0);
    }
    VelkoraConnection conn = nullptr;
    ASSERT_EQ(INIT_connectUTF8("127.0.0.2", "guest", "", "Kavenna", AppKey(), "trpc", -1, -1, 1, 1, false,
                               &conn, 0),
              0);
    VelkoraScanSession session = 0;
    ASSERT_EQ(SCAN_openSession(conn, &session, 0), 0);

    struct Case
    {
        const char* call;
        // Wraps the two listing calls, whose arguments differ, behind one signature so that the
        // same checks run on both.
        std::function<int(VelkoraJobList**)> list;
    };
    const Case cases[] = {
        {"SCAN_getJobListInMailbox",
         [&](VelkoraJobList** l) { return SCAN_getJobListInMailbox(conn, "big", "pw", l, 0); }},
        {"SCAN_getJobListInEngineBox", [&](VelkoraJobList** l)
         { return SCAN_getJobListInEngineBox(&session, "ann", "pw", nullptr, "big", "pw", l, 0); }},
    };
    for (const auto& c : cases)
    {
        // Cleared for each row, since the log is compared with exactly one call name at the end.
        sim.World().ClearCallLog();
        VelkoraJobList* list = nullptr;
        ASSERT_EQ(c.list(&list), 0) << c.call;
        ASSERT_EQ(list->count, kJobs) << c.call;
        // The ids are folded into one flag, so a lost or swapped piece gives one failure and not
        // thousands of lines. The server numbers jobs from 1 here because its scenario starts
        // without any.
        bool inOrder = true;
        for (int i = 0; i < kJobs; ++i)
            inOrder = inOrder && list->entries[i].jobId == i + 1;
        EXPECT_TRUE(inOrder) << c.call;
        // The last entry comes from the final piece, so its full name shows that the end of the
        // listing was not cut.
        const VelkoraJobEntry& last = list->entries[kJobs - 1];
        std::string name;
        for (int i = 0; i < last.attributes.count; ++i)
            if (std::string(last.attributes.names[i]) == "FILENAME")
                name = last.attributes.values[i];
        EXPECT_EQ(name, longName + std::to_string(kJobs)) << c.call;
        SCAN_freeScanJobList(list, 0);
        // One listing is one call, however many frames it took.
        std::vector<std::string> calls;
        for (const auto& r : sim.World().CallLog())
            calls.push_back(r.name);
        EXPECT_EQ(calls, std::vector<std::string>{c.call});
    }
    int pages = 0;
    EXPECT_EQ(SCAN_getNumPagesInJob(conn, 1, &pages, 0), 0);
    // This test has no fixture to close the connection for it.
    INIT_disconnect(conn, 0);
}

// A reply that cannot fit one frame is refused by the server; the link stays.
// A value is a zero-terminated text: a zero byte in it would cut it short.
TEST(ClientTexts, AZeroByteInAListedValueShowsAsAReplacementCharacter)
{
    SimServer sim(R"({"servers": [{"address": "127.0.0.2", "mailboxes": [{"id": "box", "password": ""}]}]})");
    torvosim::Job job;
    job.mailbox = "box";
    // The explicit length of 8 counts three letters, the zero byte and four letters. Without it
    // the string would end at the zero, and the case would not be tested.
    job.name = std::string("nul\0evil", 8);
    job.syntheticSize = 10;
    int id = 0;
    ASSERT_EQ(sim.World().AddJob(0, job, id, false), 0);
    VelkoraConnection conn = nullptr;
    ASSERT_EQ(INIT_connectUTF8("127.0.0.2", "guest", "", "Kavenna", AppKey(), "trpc", -1, -1, 1, 1, false,
                               &conn, 0),
              0);
    VelkoraJobList* list = nullptr;
    ASSERT_EQ(SCAN_getJobListInMailbox(conn, "box", "", &list, 0), 0);
    ASSERT_EQ(list->count, 1);
    const VelkoraAttributes& attributes = list->entries[0].attributes;
    int names = 0;
    for (int i = 0; i < attributes.count; ++i)
    {
        const std::string key = attributes.names[i];
        if (key != "FILENAME" && key != "UTF8_FILENAME")
            continue;
        ++names;
        // The zero byte turns into U+FFFD, which is EF BF BD in UTF-8. The literal is split
        // because the e of "evil" is a hexadecimal digit and would otherwise be read as part of
        // the last escape.
        EXPECT_EQ(std::string(attributes.values[i]), "nul\xEF\xBF\xBD"
                                                     "evil")
            << key;
    }
    // Without this count the loop would also pass if neither name were listed.
    EXPECT_EQ(names, 2);
    SCAN_freeScanJobList(list, 0);
    INIT_disconnect(conn, 0);
}

TEST(ClientLargeReplies, RepliesBeyondTheFrameLimitAreRefusedAndTheLinkStays)
{
    SimServer sim(R"({"servers": [{"address": "127.0.0.2", "mailboxes": [{"id": "box", "password": ""}]}]})");
    // One value of 9 MiB. A long listing can be split between its entries, but a single entry this
    // large cannot be made to fit.
    const std::string huge(9u << 20, 'x');
    torvosim::Job job;
    job.mailbox = "box";
    job.name = huge;
    job.syntheticSize = 10;
    int id = 0;
    ASSERT_EQ(sim.World().AddJob(0, job, id, false), 0);
    // Does the same to a reply that is not a job listing, so both kinds are covered.
    sim.World().SetScannerAttributes(0, {{"BIG", huge}});
    VelkoraConnection conn = nullptr;
    ASSERT_EQ(INIT_connectUTF8("127.0.0.2", "guest", "", "Kavenna", AppKey(), "trpc", -1, -1, 1, 1, false,
                               &conn, 0),
              0);

    VelkoraJobList* list = nullptr;
    EXPECT_EQ(SCAN_getJobListInMailbox(conn, "box", "", &list, 0), torvosim::code::TooLarge);
    EXPECT_EQ(list, nullptr);
    VelkoraAttributes* attrs = nullptr;
    EXPECT_EQ(SCAN_serverAttributes(conn, &attrs, 0), torvosim::code::TooLarge);
    int pages = 0;
    // The refusals are ordinary answers and not a broken connection, so a small request on the
    // same link still works. The job itself was accepted and has the default single page.
    EXPECT_EQ(SCAN_getNumPagesInJob(conn, id, &pages, 0), 0);
    EXPECT_EQ(pages, 1);
    INIT_disconnect(conn, 0);
}

TEST_F(Client, CallsThatAreNotServed)
{
    VelkoraPipeConnection pipe{};
    // The address is one the simulated server listens on, so the refusal is not caused by a
    // missing server.
    EXPECT_EQ(INIT_connectToNonStandardServer("127.0.0.2", "guest", "", "trpc", -1, -1, -1, &pipe, 0),
              VELKORA_E_NOT_SUPPORTED);
    VelkoraAttributeSession attr{};
    EXPECT_EQ(ATTR_openSession(nullptr, &attr, 0), VELKORA_E_NOT_SUPPORTED);
    // Nothing was logged, so the library answered these calls itself.
    EXPECT_TRUE(sim.World().CallLog().empty());
}

} // namespace

namespace
{

TEST(ClientNames, LocalhostIsResolvedToLoopbackAndAccepted)
{
    if (!kvntest::ResolverKnowsLocalhost())
        GTEST_SKIP() << "this machine's resolver does not know \"localhost\"";
    SimServer sim(R"({"servers": [{"address": "127.0.0.1"}]})");
    VelkoraConnection conn = nullptr;
    ASSERT_EQ(INIT_connectUTF8("localhost", "guest", "", "Kavenna", AppKey(), "trpc", -1, -1, 1, 1, false,
                               &conn, 0),
              0);
    EXPECT_EQ(sim.World().ConnectionCount(0), 1u);
    EXPECT_EQ(INIT_disconnect(conn, 0), 0);
}

} // namespace
