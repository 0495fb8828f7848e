// The simulator's store of drawn job renderings: bounded by size, the one
// read longest ago going first, sizes kept after the bytes went.

#include "torvosim/rendercache.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

torvosim::Bytes Made(std::size_t size)
{
    return std::make_shared<const std::string>(size, 'r');
}

bool Kept(const torvosim::RenderCache& cache, int job)
{
    return cache.Find(0, job, "PDF", 0) != nullptr;
}

} // namespace

TEST(RenderCacheTest, KeepsUpToItsLimitDroppingTheLeastRecentlyReadOneAtATime)
{
    torvosim::RenderCache cache(300);
    for (int job = 1; job <= 3; ++job)
        cache.Store(0, job, "PDF", 0, Made(100));
    EXPECT_EQ(cache.KeptBytes(), 300u);
    ASSERT_TRUE(Kept(cache, 1)); // read: now the most recent

    cache.Store(0, 4, "PDF", 0, Made(100));
    EXPECT_FALSE(Kept(cache, 2)) << "read longest ago";
    EXPECT_TRUE(Kept(cache, 1));
    EXPECT_TRUE(Kept(cache, 3));
    EXPECT_TRUE(Kept(cache, 4));
    EXPECT_EQ(cache.KeptBytes(), 300u);

    // Storing one again replaces it instead of counting it twice.
    cache.Store(0, 4, "PDF", 0, Made(50));
    EXPECT_EQ(cache.KeptBytes(), 250u);
    EXPECT_TRUE(Kept(cache, 3));

    // A rendering larger than the limit is kept alone.
    cache.Store(0, 5, "PDF", 0, Made(1000));
    EXPECT_TRUE(Kept(cache, 5));
    EXPECT_FALSE(Kept(cache, 1) || Kept(cache, 3) || Kept(cache, 4));
    EXPECT_EQ(cache.KeptBytes(), 1000u);

    // The sizes outlive the bytes; forgetting a job drops both.
    std::uint64_t size = 0;
    EXPECT_TRUE(cache.Size(0, 2, "PDF", 0, size));
    EXPECT_EQ(size, 100u);
    cache.Forget(0, 5);
    EXPECT_FALSE(Kept(cache, 5));
    EXPECT_FALSE(cache.Size(0, 5, "PDF", 0, size));
    EXPECT_EQ(cache.KeptBytes(), 0u);
}

TEST(RenderCacheTest, HoldsAThousandJobsOfAQuarterMegabyteByDefault)
{
    // A client's pass over a mailbox of 1,000 such jobs finds every one drawn.
    torvosim::RenderCache cache;
    const torvosim::Bytes rendering = Made(256 * 1024 + 4096); // one copy, counted per job
    for (int job = 1; job <= 1000; ++job)
        cache.Store(0, job, "PDF", 0, rendering);
    for (int job = 1; job <= 1000; ++job)
        ASSERT_TRUE(Kept(cache, job)) << job;
}
