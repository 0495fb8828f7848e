#include "dirlink/common/markerfile.h"

#include "tests/support/testenv.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace
{

TEST(MarkerFile, RecreatedEmptyAndNeverThroughALink)
{
    const std::string folder = kvntest::MakeTempDir("engine");
    const std::string marker = folder + "/KVNDLWATCH_100804659.txt";

    // Missing, then present with content: both end as a new empty file.
    ASSERT_TRUE(RecreateMarkerFile(folder));
    EXPECT_EQ(kvntest::ReadFile(marker), "");
    kvntest::WriteFile(marker, "left over");
    struct stat before
    {
    };
    ASSERT_EQ(stat(marker.c_str(), &before), 0);
    ASSERT_TRUE(RecreateMarkerFile(folder));
    EXPECT_EQ(kvntest::ReadFile(marker), "");

    // A link planted at the marker's place is removed, its target untouched.
    const std::string target = folder + "/precious.txt";
    kvntest::WriteFile(target, "keep me");
    unlink(marker.c_str());
    ASSERT_EQ(symlink(target.c_str(), marker.c_str()), 0);
    ASSERT_TRUE(RecreateMarkerFile(folder));
    struct stat after
    {
    };
    ASSERT_EQ(lstat(marker.c_str(), &after), 0);
    EXPECT_TRUE(S_ISREG(after.st_mode));
    EXPECT_EQ(kvntest::ReadFile(target), "keep me");

    // A folder in its place cannot be replaced: reported, left alone.
    unlink(marker.c_str());
    ASSERT_EQ(mkdir(marker.c_str(), 0755), 0);
    EXPECT_FALSE(RecreateMarkerFile(folder));
    rmdir(marker.c_str());

    EXPECT_FALSE(RecreateMarkerFile(folder + "/no such folder"));
}

TEST(MarkerFile, DefaultIsTheEngineFolder)
{
    ASSERT_TRUE(RecreateMarkerFile());
    EXPECT_TRUE(
        kvntest::FileExists(kvntest::TestRoot() + "/ProgramData/Kavenna/Dirlink/KVNDLWATCH_100804659.txt"));
}

} // namespace
