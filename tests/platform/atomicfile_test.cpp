// Replacing a file as a whole: the new contents or the old ones, never a
// link followed, nothing left beside the file.

#include "platform/atomicfile.h"
#include "tests/support/testenv.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <dirent.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

using kvnplatform::WriteFileReplacing;

std::set<std::string> Names(const std::string& folder)
{
    std::set<std::string> names;
    if (DIR* dir = ::opendir(folder.c_str()))
    {
        while (dirent* entry = ::readdir(dir))
            if (entry->d_name[0] != '.')
                names.insert(entry->d_name);
        ::closedir(dir);
    }
    return names;
}

TEST(AtomicFile, ReplacesTheContentsAndLeavesNoTemporary)
{
    const std::string folder = kvntest::MakeTempDir("replace");
    const std::string path = folder + "/settings";
    ASSERT_TRUE(WriteFileReplacing(path, "first"));
    ASSERT_TRUE(WriteFileReplacing(path, std::string("second\0with a zero", 17)));
    EXPECT_EQ(kvntest::ReadFile(path), std::string("second\0with a zero", 17));
    ASSERT_TRUE(WriteFileReplacing(path, ""));
    EXPECT_EQ(kvntest::ReadFile(path), "");
    EXPECT_EQ(Names(folder), std::set<std::string>{"settings"});
}

TEST(AtomicFile, TheModeIsTheNewFilesLessTheUmask)
{
    const std::string path = kvntest::MakeTempDir("mode") + "/secret";
    kvntest::WriteFile(path, "old");
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    ASSERT_TRUE(WriteFileReplacing(path, "login", 0600));
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "the old file's wider mode is not kept";
}

TEST(AtomicFile, ALinkAtThePathIsReplacedNotFollowed)
{
    const std::string folder = kvntest::MakeTempDir("link");
    const std::string elsewhere = folder + "/elsewhere";
    kvntest::WriteFile(elsewhere, "someone else's");
    const std::string path = folder + "/settings";
    ASSERT_EQ(::symlink(elsewhere.c_str(), path.c_str()), 0);
    ASSERT_TRUE(WriteFileReplacing(path, "mine"));
    EXPECT_EQ(kvntest::ReadFile(elsewhere), "someone else's");
    struct stat st;
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(kvntest::ReadFile(path), "mine");
}

TEST(AtomicFile, ExclusiveWritesOnlyWhereNothingIs)
{
    const std::string folder = kvntest::MakeTempDir("exclusive");
    const std::string path = folder + "/record";
    ASSERT_TRUE(WriteFileReplacing(path, "first", 0666, true));
    errno = 0;
    EXPECT_FALSE(WriteFileReplacing(path, "second", 0666, true));
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(kvntest::ReadFile(path), "first");
    // Not even a dangling link is written through.
    const std::string dangling = folder + "/dangling";
    ASSERT_EQ(::symlink((folder + "/nowhere").c_str(), dangling.c_str()), 0);
    EXPECT_FALSE(WriteFileReplacing(dangling, "x", 0666, true));
    EXPECT_FALSE(kvntest::FileExists(folder + "/nowhere"));
    EXPECT_EQ(Names(folder), (std::set<std::string>{"dangling", "record"}));
}

TEST(AtomicFile, AFailureKeepsTheOldFileAndSaysWhy)
{
    const std::string folder = kvntest::MakeTempDir("fail");
    errno = 0;
    EXPECT_FALSE(WriteFileReplacing(folder + "/missing/settings", "x"));
    EXPECT_EQ(errno, ENOENT);
    // A folder at the path: the new file cannot take its place.
    const std::string path = folder + "/taken";
    ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
    errno = 0;
    EXPECT_FALSE(WriteFileReplacing(path, "x"));
    EXPECT_NE(errno, 0);
    EXPECT_EQ(Names(folder), std::set<std::string>{"taken"}) << "the temporary file is gone";
}

} // namespace
