// What a log folder keeps when a process ends.

#include "kvnservices/logretention.h"
#include "tests/platform/lockholder.h"
#include "tests/support/testenv.h"

#include <wx/filename.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>

#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

namespace
{

using kvn::logging::IsLogFileName;
using kvn::logging::LogFileClaim;
using kvn::logging::PruneLogFiles;

struct NameCase
{
    const char* name;
    bool isLogFile;
};

// Readable test names.
void PrintTo(const NameCase& c, std::ostream* os)
{
    *os << c.name;
}

class LogFileNameTest : public testing::TestWithParam<NameCase>
{
};

TEST_P(LogFileNameTest, RecognisesOnlyThisNamesLogFiles)
{
    // Both arguments matter here: the first is the file's own name without a folder, the second
    // the name that must stand before the stamp.
    EXPECT_EQ(GetParam().isLogFile, IsLogFileName(wxString::FromUTF8(GetParam().name), wxS("KVNLog")));
}

// The counter needs at least five digits: "00000" and "123456" pass, "0000" does not. Text after
// ".log", dashes in the date or one more letter after "KVNLog" also rule a file out.
INSTANTIATE_TEST_SUITE_P(Names, LogFileNameTest,
                         testing::Values(NameCase{"KVNLog_2018_11_05_09_07_33_00000.log", true},
                                         NameCase{"KVNLog_2018_11_05_09_07_33_123456.log", true},
                                         NameCase{"KVNLog_2018_11_05_09_07_33_0000.log", false},
                                         NameCase{"KVNLog_2018_11_05_09_07_33_00000.log.bak", false},
                                         NameCase{"KVNLog_2018-11-05_09_07_33_00000.log", false},
                                         NameCase{"Other_2018_11_05_09_07_33_00000.log", false},
                                         NameCase{"KVNLogX_2018_11_05_09_07_33_00000.log", false},
                                         NameCase{"KVNLog_backup.log", false}, NameCase{"notes.txt", false}));

// A folder of log files, named for given start times (hours before now) and
// counters, with given sizes.
class PruneTest : public testing::Test
{
protected:
    void SetUp() override { m_folder = kvntest::MakeTempDir("logs"); }

    // Age lives in the file name only. Tests mostly add the newest file first, so the order of
    // writing runs against the age in the name. Add(1, 2, 10) writes 10 bytes to KVNLog_<stamp of
    // one hour ago>_00002.log.
    std::string Add(int hoursAgo, int counter, size_t size, const char* name = "KVNLog")
    {
        const std::time_t t = m_now - hoursAgo * 3600;
        std::tm tm{};
        localtime_r(&t, &tm);
        char stamp[64];
        std::strftime(stamp, sizeof stamp, "%Y_%m_%d_%H_%M_%S", &tm);
        char file[128];
        // Padding to five digits gives the shortest counter that IsLogFileName accepts; with
        // fewer, pruning would have nothing to look at.
        std::snprintf(file, sizeof file, "%s_%s_%05d.log", name, stamp, counter);
        const std::string path = m_folder + "/" + file;
        kvntest::WriteFile(path, std::string(size, 'x'));
        return path;
    }

    // The default size, 100 MiB, is far above what these tests write, so the count alone decides
    // unless a test passes a small size.
    void Prune(std::uint64_t size = 104857600, std::uint32_t count = 10)
    {
        PruneLogFiles(wxString::FromUTF8(m_folder.c_str()), wxS("KVNLog"), size, count);
    }

    // Read once per test, so that calls of Add with the same hoursAgo get the same stamp and can
    // form one run with several counters.
    const std::time_t m_now = std::time(nullptr);
    std::string m_folder;
};

TEST_F(PruneTest, CountLimitKeepsOneMoreThanTheLimit)
{
    std::vector<std::string> paths;
    for (int run = 0; run < 12; ++run)
        paths.push_back(Add(run, 0, 10));
    // The files hold 120 bytes in all, so only the count limit of 10 acts: runs 0 to 10 stay,
    // which is eleven files, and run 11 goes.
    Prune();
    for (int run = 0; run < 12; ++run)
        EXPECT_EQ(run <= 10, kvntest::FileExists(paths[run])) << run;
}

TEST_F(PruneTest, SizeLimitKeepsTheFileThatReachesIt)
{
    const std::string newest = Add(0, 0, 600);
    const std::string middle = Add(1, 0, 600);
    const std::string oldest = Add(2, 0, 600);
    // Counted from the newest, 600 bytes are below 1000 and 1200 are not. The middle file is the
    // one that reaches the limit and stays; the oldest comes after it.
    Prune(1000);
    EXPECT_TRUE(kvntest::FileExists(newest));
    EXPECT_TRUE(kvntest::FileExists(middle));
    EXPECT_FALSE(kvntest::FileExists(oldest));
}

TEST_F(PruneTest, NothingIsDeletedBelowBothLimits)
{
    const std::string a = Add(0, 0, 10);
    const std::string b = Add(5, 0, 10);
    Prune(1000, 10);
    EXPECT_TRUE(kvntest::FileExists(a));
    EXPECT_TRUE(kvntest::FileExists(b));
}

TEST_F(PruneTest, RunOfTheLastKeptFileStaysWhole)
{
    const std::string newest = Add(0, 0, 10);
    // One earlier run of three rotated files; the walk stops at its newest.
    const std::string run2 = Add(1, 2, 10);
    const std::string run1 = Add(1, 1, 10);
    const std::string run0 = Add(1, 0, 10);
    const std::string older = Add(2, 0, 10);
    // A count limit of 1 keeps two files, newest and run2. run1 and run0 stay because they share
    // the stamp of run2, while older has a stamp of its own.
    Prune(104857600, 1);
    for (const std::string& kept : {newest, run2, run1, run0})
        EXPECT_TRUE(kvntest::FileExists(kept)) << kept;
    EXPECT_FALSE(kvntest::FileExists(older));
}

TEST_F(PruneTest, LeavesOtherFilesAndOtherNamesAlone)
{
    for (int run = 0; run < 3; ++run)
        Add(run, 0, 10);
    const std::string foreign = Add(10, 0, 10, "Other");
    kvntest::WriteFile(m_folder + "/readme.txt", "keep");
    // A limit of 0 still keeps the newest KVNLog file and gives pruning work to do. The foreign
    // file is older than all of them, so it would go too if names were not told apart.
    Prune(104857600, 0);
    EXPECT_TRUE(kvntest::FileExists(foreign));
    EXPECT_TRUE(kvntest::FileExists(m_folder + "/readme.txt"));
}

TEST_F(PruneTest, FileStillBeingWrittenIsNotDeleted)
{
    // This newest file takes the one place that a limit of 0 leaves, so the next two are both due
    // for deletion and only the claim tells them apart.
    Add(0, 0, 10);
    const std::string inUse = Add(1, 0, 10);
    const std::string old = Add(2, 0, 10);
    LogFileClaim claim;
    claim.Claim(wxString::FromUTF8(inUse.c_str()));
    Prune(104857600, 0);
    EXPECT_TRUE(kvntest::FileExists(inUse));
    EXPECT_FALSE(kvntest::FileExists(old));

    // The same call now deletes the file, which shows that the claim alone had kept it.
    claim.Release();
    Prune(104857600, 0);
    EXPECT_FALSE(kvntest::FileExists(inUse));
}

// Another process holding a log file locked: an exclusive holder (pruning
// that stopped in its check, or anyone who may open the file) holds the claim
// up only until its deadline, which ends with one line naming the holder; a
// shared one (another process writing the same file) holds up nothing.
TEST_F(PruneTest, AClaimHeldUpIsGivenUpAtItsDeadlineNamingTheHolder)
{
    const struct
    {
        const char* holder;
        int operation;
        bool claimed;
    } cases[] = {{"exclusive", LOCK_EX, false}, {"shared", LOCK_SH, true}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.holder);
        // m_now is fixed, so both rounds use the same path. The mode starts at 0644 so that the
        // check at the end can see it narrowed.
        const std::string path = Add(0, 0, 10);
        ::chmod(path.c_str(), 0644);
        kvntest::LockHolderProcess holder(
            [&]
            {
                // A flock lock lasts as long as the open file does, so the descriptor is left open
                // on success. Reading rights are enough even for LOCK_EX.
                const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
                return fd >= 0 && ::flock(fd, c.operation) == 0;
            });
        // The lock must be in place before the claim starts, or the exclusive case would succeed
        // at once.
        ASSERT_TRUE(holder.Holding());
        kvntest::StandardErrorChild claimer(
            [&]
            {
                LogFileClaim claim;
                // The result travels as the child's exit code: 0 for claimed, 1 for given up after
                // 300 ms.
                return claim.Claim(wxString::FromUTF8(path.c_str()), std::chrono::milliseconds(300)) ? 0 : 1;
            });
        const std::string told = "it is held by process " + std::to_string(holder.Pid());
        if (!c.claimed)
        {
            EXPECT_TRUE(claimer.Says(told, 30000)) << claimer.Said();
        }
        // The 30 seconds are far beyond the deadline of 300 ms, so a slow machine does not fail
        // the test but an endless wait does.
        ASSERT_TRUE(kvntest::PollUntil([&] { return kvntest::ProcessGone(claimer.Pid()); }, 30000))
            << "the claim still waits";
        EXPECT_EQ(claimer.ExitCode(), c.claimed ? 0 : 1);
        claimer.Says(told, 0);
        const std::string said = claimer.Said();
        if (c.claimed)
        {
            EXPECT_EQ(said, "");
        }
        else
        {
            EXPECT_NE(said.find("log file " + path), std::string::npos) << said;
            EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
        }
        // Only its owner may open it, and so lock it, from now on.
        struct stat info = {};
        ASSERT_EQ(::stat(path.c_str(), &info), 0);
        // Expected in both rounds, so the mode is narrowed even when the claim is given up.
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        holder.Release();
        ::unlink(path.c_str());
    }
}

TEST_F(PruneTest, MissingFolderIsNoError)
{
    const wxString absent = wxString::FromUTF8((m_folder + "/absent").c_str());
    PruneLogFiles(absent, wxS("KVNLog"), 1, 0);
    // Pruning looks only: it makes no folder.
    EXPECT_FALSE(wxFileName::DirExists(absent));
}

} // namespace
