// Fetching the next jobs' first blocks ahead: what is handed over, what is
// dropped, and that the helper never reads while the caller has to.

#include "dirlink/service/jobprefetch.h"
#include "tests/dirlink/service/fakewrapper.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

namespace
{

// Runs JobPrefetch against a FakeWrapper that serves four in-memory jobs and logs its reads as
// pairs of job id and offset. The tests queue requests with Want, collect them with Take, and
// judge both the data handed over and the fake's log or overlap counter. Ask and Take build the
// destination from the same Whole list, so a request and its collection match unless a test
// changes one part on purpose.
constexpr int kBlock = 64;

JobPrefetch::Destination Whole(const char* format)
{
    return {{"N_DEST", "1"}, {"DEST:1", "CALLER"}, {"DEST_FORMAT:1", format}};
}

JobPrefetch::Request Ask(const std::shared_ptr<FakeWrapper>& wrapper, int jobId, const char* format = "PDF")
{
    JobPrefetch::Request request;
    request.wrapper = wrapper;
    request.mailbox = "Box";
    request.password = "secret";
    request.jobId = jobId;
    for (const auto& entry : Whole(format))
        request.destination.emplace_back(entry.first, entry.second);
    return request;
}

class JobPrefetchTest : public testing::Test
{
protected:
    void SetUp() override
    {
        fake = std::make_shared<FakeWrapper>();
        fake->jobs[1] = FakeJob{"Box", "one", {"PDF"}, false, {"first job"}};
        fake->jobs[2] = FakeJob{"Box", "two", {"PDF"}, false, {"second job"}};
        fake->jobs[3] = FakeJob{"Box", "three", {"PDF"}, false, {"third job"}};
        // The only job longer than one block: 64 * 2 + 5 = 133 bytes, so its first read leaves 69
        // to fetch. The other jobs fit in a single block.
        fake->jobs[4] = FakeJob{"Box", "big", {"PDF"}, false, {std::string(kBlock * 2 + 5, 'b')}};
    }

    // Takes job `jobId` as a download would ask for it.
    bool Take(int jobId, std::string& data, const char* format = "PDF", const char* password = "secret",
              const VelkoraWrapper* wrapper = nullptr)
    {
        std::vector<unsigned char> buffer(kBlock);
        // Goes in as the room in the buffer and comes back as the bytes filled: 9 for "first job".
        int length = kBlock;
        const bool taken = prefetch.Take(wrapper ? wrapper : fake.get(), "Box", password, jobId,
                                         Whole(format), buffer, length);
        data = taken ? std::string(buffer.begin(), buffer.begin() + length) : std::string();
        return taken;
    }

    std::vector<std::pair<int, int>> Reads()
    {
        // The fake logs reads from the helper as well, so the list is copied under its lock and
        // compared outside it.
        std::lock_guard<std::mutex> hold(fake->lock);
        return fake->reads;
    }

    std::shared_ptr<FakeWrapper> fake;
    // Declared after fake, so it is destroyed first, before the fixture lets go of the wrapper.
    JobPrefetch prefetch{kBlock};
};

TEST_F(JobPrefetchTest, HandsOverOnlyTheBlockOfTheSameRequest)
{
    auto other = std::make_shared<FakeWrapper>();
    struct Case
    {
        const char* what;
        const char* format;
        const char* password;
        const VelkoraWrapper* wrapper;
        bool taken;
    } cases[] = {
        {"same request", "PDF", "secret", nullptr, true},
        {"other format", "TIFF", "secret", nullptr, false},
        {"other password", "PDF", "guess", nullptr, false},
        {"other server", "PDF", "secret", other.get(), false},
    };
    for (const Case& c : cases)
    {
        prefetch.Want({Ask(fake, 1)});
        std::string data;
        EXPECT_EQ(Take(1, data, c.format, c.password, c.wrapper), c.taken) << c.what;
        if (c.taken)
        {
            EXPECT_EQ(data, "first job");
        }
        std::string again;
        // This second try asks with the matching values, so it also shows that a mismatched Take
        // discards the block instead of leaving it for a later caller.
        EXPECT_FALSE(Take(1, again)) << c.what << ": a block is handed over once at most";
    }
    std::string data;
    prefetch.Want({Ask(fake, 1)});
    EXPECT_FALSE(Take(2, data)) << "another job";
    // Four cases and the request after the loop make five; the refused Takes add no read of their
    // own.
    EXPECT_EQ(Reads().size(), 5u) << "one read per request, none repeated";
}

TEST_F(JobPrefetchTest, FailedReadIsLeftToTheCaller)
{
    fake->failJobs = {2};
    prefetch.Want({Ask(fake, 2), Ask(fake, 3)});
    std::string data;
    EXPECT_FALSE(Take(2, data));
    EXPECT_FALSE(Take(3, data)) << "what was asked for behind a failure is dropped";
    // Any number of reads of job 2 passes here, but a single one of job 3 fails.
    for (const auto& read : Reads())
        EXPECT_EQ(read.first, 2) << "nothing is read behind a failed job: its caller reads it again";
}

TEST_F(JobPrefetchTest, NothingIsReadBehindAJobThatNeedsMoreBlocks)
{
    // Slows each read, so that a stray fetch of job 1 would overlap the caller's own read below
    // and be counted.
    fake->readDelayMs = 20;
    prefetch.Want({Ask(fake, 4), Ask(fake, 1)});
    std::string data;
    ASSERT_TRUE(Take(4, data));
    EXPECT_EQ(data, std::string(kBlock, 'b'));
    // The caller now reads the rest of job 4; nothing else may run meanwhile.
    char n[] = "N_DEST", one[] = "1";
    // The attributes take plain char pointers, which cannot point at string literals, hence the
    // local arrays.
    char* names[] = {n};
    char* values[] = {one};
    const VelkoraAttributes destination{names, values, 1};
    std::vector<unsigned char> buffer(kBlock);
    int length = kBlock;
    // Offset kBlock asks for the second block, the first having come from the prefetch.
    ASSERT_EQ(fake->GetDataInMailbox("Box", "secret", 4, &destination, kBlock, buffer.data(), &length), 0);
    EXPECT_FALSE(Take(1, data)) << "the job behind was dropped, not fetched";
    EXPECT_EQ(fake->overlappingReads.load(), 0);
    EXPECT_EQ(Reads(), (std::vector<std::pair<int, int>>{{4, 0}, {4, kBlock}}));
}

TEST_F(JobPrefetchTest, KeepsWhatIsStillWantedInOrder)
{
    prefetch.Want({Ask(fake, 1), Ask(fake, 2)});
    std::string data;
    ASSERT_TRUE(Take(1, data));
    EXPECT_EQ(data, "first job");
    // Job 2 is in both lists, so whatever was fetched or begun for it must survive the new list.
    prefetch.Want({Ask(fake, 2), Ask(fake, 3)});
    ASSERT_TRUE(Take(2, data));
    EXPECT_EQ(data, "second job");
    prefetch.Want({Ask(fake, 1)}); // the queue changed: job 3 is no longer next
    ASSERT_TRUE(Take(1, data));
    const auto reads = Reads();
    // Only job 2 is counted: job 1 is rightly asked for twice, and whether job 3 was read before
    // it was dropped depends on timing.
    EXPECT_EQ(std::count(reads.begin(), reads.end(), std::make_pair(2, 0)), 1) << "kept, not read again";
    EXPECT_EQ(fake->overlappingReads.load(), 0);
}

TEST_F(JobPrefetchTest, StopsWithARequestInFlightAndStartsAgain)
{
    fake->readDelayMs = 50;
    prefetch.Want({Ask(fake, 1), Ask(fake, 2)});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (fake->readsInFlight.load() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Without a read in flight, Stop would meet an idle helper and the test would pass without
    // trying the case it is for.
    ASSERT_GT(fake->readsInFlight.load(), 0) << "a read is under way when the stop comes";
    prefetch.Stop();
    std::string data;
    EXPECT_FALSE(Take(1, data));
    fake->readDelayMs = 0;
    // Want alone must bring the helper back after Stop; there is no separate start call.
    prefetch.Want({Ask(fake, 3)});
    ASSERT_TRUE(Take(3, data));
    EXPECT_EQ(data, "third job");
}

} // namespace
