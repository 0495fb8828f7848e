// The engine's file helpers, request handling and small records: what keeps
// the engine from writing, emptying or deleting anything it should not.

#include "dirlink/service/localjobfiles.h"
#include "dirlink/service/enginefilehelpers.h"
#include "dirlink/service/folderwatcher.h"
#include "dirlink/service/jobeventqueue.h"
#include "dirlink/service/logthrottle.h"
#include "dirlink/service/ownchanges.h"
#include "platform/leftovers.h"
#include "platform/namedevent.h"
#include "tests/support/testenv.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <thread>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{

// Conversion goes through c_str, so the text ends at the first NUL byte, and wxString::FromUTF8
// gives an empty string for bytes that are not valid UTF-8. Paths and expected texts passed here
// must therefore be valid UTF-8.
wxString W(const std::string& s)
{
    return wxString::FromUTF8(s.c_str());
}

// Name and format are judged apart, and an empty value means different things in each: an empty
// format still names a file, an empty name does not. Separators of both kinds, control characters
// and the two dot entries are refused.
TEST(JobNames, OnlyPlainNamesNameALocalFile)
{
    struct Case
    {
        const char* name;
        const char* format;
        bool ok;
    } cases[] = {
        {"Scan", "PDF", true},     {"Büro Plan", "PDF", true},   {"Scan", "", true},
        {"", "PDF", false},        {".", "PDF", false},          {"..", "PDF", false},
        {"../evil", "PDF", false}, {"a/b", "PDF", false},        {"a\\b", "PDF", false},
        {"bell\a", "PDF", false},  {"line\nfeed", "PDF", false}, {"Scan", "../x", false},
        {"Scan", "P/F", false},    {"Scan", "..", false},
    };
    for (const Case& c : cases)
    {
        // A fresh job for each case keeps a field set by one row from reaching the next.
        KnownJob job;
        job.fileName = W(c.name);
        job.fileFormat = W(c.format);
        EXPECT_EQ(CanNameLocalFile(job), c.ok) << c.name << " / " << c.format;
    }
}

// A page file is the job's name, an underscore, the page number and the format in its exact case.
// The number must be written as the engine would write it: with 12 pages "Scan_12.JPEG" gives 12,
// while "Scan_13.JPEG" is out of range and "Scan_01.JPEG" has a leading zero, so both give 0. The
// twenty-digit case must end as 0 too, not wrap round to some valid page.
TEST(JobNames, PageFilesAreRecognisedWithinTheJobsPageCount)
{
    KnownJob job;
    job.fileName = "Scan";
    job.fileFormat = "JPEG";
    job.pageCount = 12;
    struct Case
    {
        const char* name;
        // Pages count from 1, which leaves 0 free to mean that the file is no page of this job.
        int page;
    } cases[] = {
        {"Scan_1.JPEG", 1},
        {"Scan_12.JPEG", 12},
        {"Scan_13.JPEG", 0},
        {"Scan_0.JPEG", 0},
        {"Scan_01.JPEG", 0},
        {"Scan_-1.JPEG", 0},
        {"Scan_.JPEG", 0},
        {"Scan_1.jpeg", 0},
        {"Scan_1", 0},
        {"Scan.JPEG", 0},
        {"Other_1.JPEG", 0},
        {"Scan_1x.JPEG", 0},
        {"Scan_99999999999999999999.JPEG", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(PageOfJob(job, c.name), c.page) << c.name;

    // A count no job can have still bounds nothing beyond the limit.
    job.pageCount = 2000000000;
    // The page count is now far above kMaxJobPages, so the constant alone sets the bound. It is
    // inclusive: the page of that number is accepted and the next one is not.
    EXPECT_EQ(PageOfJob(job, wxString::Format("Scan_%d.JPEG", kMaxJobPages)), kMaxJobPages);
    EXPECT_EQ(PageOfJob(job, wxString::Format("Scan_%d.JPEG", kMaxJobPages + 1)), 0);
}

TEST(RepeatedErrors, OneReportPerIntervalThatCountsWhatWasHeldBack)
{
    LogThrottle throttle(std::chrono::milliseconds(200));
    // Starts at a value no count can have, so the check for 0 shows that Allow wrote it.
    int held = -1;
    EXPECT_TRUE(throttle.Allow("list A", held));
    EXPECT_EQ(held, 0);
    // These calls have to fall within the 200 ms that began with the first report. A much shorter
    // interval could let one through on a slow machine.
    for (int i = 0; i < 5; ++i)
        EXPECT_FALSE(throttle.Allow("list A", held));
    EXPECT_TRUE(throttle.Allow("list B", held)) << "kinds are counted apart";

    // After the interval the next one goes out and tells how many did not.
    const auto start = std::chrono::steady_clock::now();
    bool allowed = false;
    // Polls instead of sleeping once, so a slow machine costs time and not the test. Each refused
    // poll is itself held back and counted, which is why the count is checked below as at least 5
    // and not as exactly 5.
    while (!(allowed = throttle.Allow("list A", held)) &&
           std::chrono::steady_clock::now() - start < std::chrono::seconds(10))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(allowed);
    EXPECT_GE(held, 5);
    EXPECT_TRUE(LogThrottle::HeldNote(held).Contains(wxString::Format("%d more", held)));
    // With nothing held back the note is empty, so it can be appended to a report without a
    // condition.
    EXPECT_TRUE(LogThrottle::HeldNote(0).empty());

    // "list A" was let through just now, so its interval has only begun. The next call can pass at
    // once only because the kind was forgotten.
    throttle.Forget("list A");
    EXPECT_TRUE(throttle.Allow("list A", held)) << "a condition that ended is told again at once";
}

TEST(WriteTest, WritableFolderPassesAndLeavesNothing)
{
    const std::string dir = kvntest::MakeTempDir("writable");
    EXPECT_TRUE(IsFolderWritable(W(dir)));
    // The -A option lists hidden entries as well, so a test file with a leading dot would be
    // noticed. The command exits with 0 only if the listing is empty.
    EXPECT_EQ(system(("test -z \"$(ls -A '" + dir + "')\"").c_str()), 0);
    EXPECT_FALSE(IsFolderWritable(W(dir + "/missing")));
}

TEST(WriteTest, ReadOnlyFolderFails)
{
    // Permission bits do not stop root, so both calls below would succeed and the test would fail
    // for no reason in the code.
    if (geteuid() == 0)
        GTEST_SKIP() << "root writes into read-only folders";
    const std::string dir = kvntest::MakeTempDir("readonly");
    chmod(dir.c_str(), 0555);
    EXPECT_FALSE(IsFolderWritable(W(dir)));
    EXPECT_FALSE(CreateWriteTestFile(W(dir)));
    // Gives the owner write access again; without it nothing in the folder could be added or
    // removed afterwards.
    chmod(dir.c_str(), 0755);
}

// Three things can already stand at the test file's name. A link makes the call fail and its
// target keeps its bytes, a regular file is emptied and counts as success, and a folder makes the
// call fail.
TEST(WriteTest, RequestTestFileNeverFollowsALinkNorEmptiesOtherFiles)
{
    const std::string dir = kvntest::MakeTempDir("request");
    const std::string precious = kvntest::MakeTempDir("precious") + "/keep.txt";
    kvntest::WriteFile(precious, "do not empty");
    // The link leads out of the folder to a file with content. If the engine opened the name
    // without regard to links, the truncation would land on keep.txt.
    ASSERT_EQ(symlink(precious.c_str(), (dir + "/VNTest_RWTEST.tmp").c_str()), 0);
    EXPECT_FALSE(CreateWriteTestFile(W(dir)));
    EXPECT_EQ(kvntest::ReadFile(precious), "do not empty");

    const std::string plain = kvntest::MakeTempDir("plain");
    kvntest::WriteFile(plain + "/VNTest_RWTEST.tmp", "old");
    EXPECT_TRUE(CreateWriteTestFile(W(plain)));
    EXPECT_EQ(kvntest::ReadFile(plain + "/VNTest_RWTEST.tmp"), "");

    const std::string withDir = kvntest::MakeTempDir("withdir");
    mkdir((withDir + "/VNTest_RWTEST.tmp").c_str(), 0755);
    EXPECT_FALSE(CreateWriteTestFile(W(withDir)));
}

// The link and the folder end in .PDF like the regular file, so what refuses them has to be the
// kind of entry and not its name.
TEST(FileHelpers, DeleteRemovesOnlyRegularFiles)
{
    const std::string dir = kvntest::MakeTempDir("delete");
    const std::string target = kvntest::MakeTempDir("target") + "/t.txt";
    kvntest::WriteFile(target, "x");
    ASSERT_EQ(symlink(target.c_str(), (dir + "/link.PDF").c_str()), 0);
    mkdir((dir + "/sub.PDF").c_str(), 0755);
    kvntest::WriteFile(dir + "/file.PDF", "x");
    EXPECT_FALSE(DeleteRegularFile(W(dir + "/link.PDF")));
    EXPECT_FALSE(DeleteRegularFile(W(dir + "/sub.PDF")));
    EXPECT_TRUE(DeleteRegularFile(W(dir + "/file.PDF")));
    // Shows that the link was not resolved first and its target deleted in its place.
    EXPECT_TRUE(kvntest::FileExists(target));
    EXPECT_FALSE(kvntest::FileExists(dir + "/file.PDF"));
}

TEST(FileHelpers, MoveReplacesTargetAndGivesItTheFolderMode)
{
    const std::string from = kvntest::MakeTempDir("from");
    const std::string to = kvntest::MakeTempDir("to");
    chmod(to.c_str(), 0750);
    kvntest::WriteFile(from + "/a.PDF", "new bytes");
    kvntest::WriteFile(to + "/a.PDF", "old");
    ASSERT_TRUE(MoveFileReplacing(W(from + "/a.PDF"), W(to + "/a.PDF")));
    GrantFileAccess(W(to + "/a.PDF"));
    EXPECT_EQ(kvntest::ReadFile(to + "/a.PDF"), "new bytes");
    EXPECT_FALSE(kvntest::FileExists(from + "/a.PDF"));
    // The struct keyword is needed because stat also names the function called below.
    struct stat st
    {
    };
    ASSERT_EQ(stat((to + "/a.PDF").c_str(), &st), 0);
    // The file gets the folder's mode without the execute bits: 0750 becomes 0640. The mask drops
    // the file type bits that st_mode also holds.
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

// Here the mode is set through the open descriptor while the file is still in the staging folder,
// and is taken from the folder it will go to. The file thus arrives with its final mode, with no
// moment in the target folder under the staging mode.
TEST(FileHelpers, AnOpenFileGetsTheModeOfTheFolderItGoesTo)
{
    const std::string from = kvntest::MakeTempDir("openfrom");
    const std::string to = kvntest::MakeTempDir("opento");
    const struct
    {
        mode_t folder;
        mode_t file;
    } cases[] = {{0750, 0640}, {0700, 0600}, {0777, 0666}};
    for (const auto& c : cases)
    {
        // Set with chmod because the umask would clip a mode given to mkdir, 0777 above all.
        chmod(to.c_str(), c.folder);
        const std::string staged = from + "/job.PDF";
        // The move at the end of each round takes the staged file away, so it is made anew each
        // time, private to its owner. For the 0750 and 0777 folders the expected mode differs from
        // 0600, so a grant that did nothing would show.
        const int fd = open(staged.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        struct stat st
        {
        };
        ASSERT_EQ(fstat(fd, &st), 0);
        EXPECT_TRUE(GrantFileAccess(fd, st, W(to)));
        close(fd);
        // Starts as true so that the false expected below must have been written by the move. Both
        // folders lie under the test root, where a plain rename is enough.
        bool copied = true;
        ASSERT_TRUE(MoveFileReplacing(W(staged), W(to + "/job.PDF"), &copied));
        EXPECT_FALSE(copied);
        ASSERT_EQ(stat((to + "/job.PDF").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, c.file) << std::oct << c.folder;
    }
    // A folder that is not there: nothing is changed, and the caller hears so.
    const int fd = open((from + "/other.PDF").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    struct stat st
    {
    };
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_FALSE(GrantFileAccess(fd, st, W(to + "/missing")));
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    close(fd);
}

TEST(FileHelpers, MoveAcrossFileSystemsCopiesThenRenames)
{
    // /dev/shm is a file system of its own on most machines.
    struct stat shm
    {
    }, root{};
    // Without a second writable file system the move would be a plain rename and the copying path
    // would not run, so the test is skipped instead of passing without proof.
    if (stat("/dev/shm", &shm) != 0 || stat(kvntest::TestRoot().c_str(), &root) != 0 ||
        shm.st_dev == root.st_dev || access("/dev/shm", W_OK) != 0)
        GTEST_SKIP() << "no second file system to move across";
    // The process number keeps test runs going on at the same time from using the same file in
    // this shared folder.
    const std::string from = "/dev/shm/kvn-move-" + std::to_string(getpid());
    kvntest::WriteFile(from, std::string(300000, 'k'));
    const std::string to = kvntest::MakeTempDir("crossfs");
    bool copied = false;
    ASSERT_TRUE(MoveFileReplacing(W(from), W(to + "/job.PDF"), &copied));
    // A rename cannot cross file systems, so the bytes have to be copied, and the flag tells the
    // caller that this happened.
    EXPECT_TRUE(copied);
    EXPECT_EQ(kvntest::ReadFile(to + "/job.PDF"), std::string(300000, 'k'));
    EXPECT_FALSE(kvntest::FileExists(from));
    EXPECT_EQ(system(("test -z \"$(ls -A '" + to + "' | grep -v job.PDF)\"").c_str()), 0)
        << "no part file left";
}

// A move that must not replace: a file at the target (also one that is a
// link) stays as it was, and the moved file stays where it was, on one file
// system and across two; no part file is left.
TEST(FileHelpers, MoveWithoutReplacingLeavesATargetThatIsThere)
{
    struct stat shm
    {
    }, root{};
    const bool secondFileSystem = stat("/dev/shm", &shm) == 0 &&
                                  stat(kvntest::TestRoot().c_str(), &root) == 0 &&
                                  shm.st_dev != root.st_dev && access("/dev/shm", W_OK) == 0;
    const std::string to = kvntest::MakeTempDir("noreplace");
    kvntest::WriteFile(to + "/taken.PDF", "there");
    // The link dangles, since "elsewhere" does not exist. A check that followed links would find
    // nothing there and take the name as free.
    ASSERT_EQ(symlink((to + "/elsewhere").c_str(), (to + "/link.PDF").c_str()), 0);
    std::vector<std::string> sources{kvntest::MakeTempDir("noreplacefrom") + "/job"};
    if (secondFileSystem)
        sources.push_back("/dev/shm/kvn-noreplace-" + std::to_string(getpid()));
    for (const std::string& from : sources)
    {
        SCOPED_TRACE(from);
        for (const char* taken : {"taken.PDF", "link.PDF"})
        {
            kvntest::WriteFile(from, "job");
            // Cleared first so that EEXIST must come from this call and not from an earlier one.
            errno = 0;
            EXPECT_FALSE(MoveFileNoReplace(W(from), W(to + "/" + taken)));
            EXPECT_EQ(errno, EEXIST);
            EXPECT_EQ(kvntest::ReadFile(from), "job");
        }
        bool copied = false;
        ASSERT_TRUE(MoveFileNoReplace(W(from), W(to + "/free.PDF"), &copied));
        // rfind with position 0 tests for a prefix: the source in /dev/shm must be copied, the one
        // under the test root must be renamed.
        EXPECT_EQ(copied, from.rfind("/dev/shm", 0) == 0);
        EXPECT_EQ(kvntest::ReadFile(to + "/free.PDF"), "job");
        EXPECT_FALSE(kvntest::FileExists(from));
        // Frees the name for the next source, and keeps the final listing down to the two entries
        // that were there first.
        ASSERT_EQ(unlink((to + "/free.PDF").c_str()), 0);
    }
    EXPECT_EQ(kvntest::ReadFile(to + "/taken.PDF"), "there");
    // Nothing was written through the dangling link either, as that would have created its target.
    EXPECT_FALSE(kvntest::FileExists(to + "/elsewhere"));
    // ls sorts its output and tr turns each line end into a space, so the two names come in this
    // order with a space after the last. A hidden part file would add a name and break the match.
    EXPECT_EQ(system(("test \"$(ls -A '" + to + "' | tr '\\n' ' ')\" = 'link.PDF taken.PDF '").c_str()), 0)
        << "no part file left";
}

// The hidden copies a killed engine left go at the next start; those of an
// engine that runs stay, and so does everything else in the folder.
TEST(FileHelpers, PartFilesOfEnginesThatEndedAreRemovedAndOthersKept)
{
    const std::string dir = kvntest::MakeTempDir("parts");
    // A process that has ended: a child, reaped.
    const pid_t child = fork();
    if (child == 0)
        _exit(0);
    ASSERT_GT(child, 0);
    // Until it is reaped, an ended child still holds its process number and would look like a
    // running one. Only after this wait does the number stand for a maker that is gone.
    ASSERT_EQ(waitpid(child, nullptr, 0), child);
    const std::string dead = std::to_string(child);
    // The mark must say more than the process number. Below, a file with this process's number but
    // another second part goes, while one with the full mark stays.
    const std::string own = kvnplatform::OwnProcessMark();
    const std::string me = std::to_string(getpid());
    const struct
    {
        std::string name;
        bool kept;
    } cases[] = {
        {".kvnpart-" + dead + "-4242-0", false}, // its maker ended
        {".kvnpart-" + dead + "-3", false},      // an older engine's name, its maker ended
        {".kvnpart-" + me + "-1-7", false},      // the number taken again by another process
        {".kvnpart-" + own + "-0", true},        // a running engine's
        {".kvnpart-" + me + "-5", true},         // an older name whose number runs: may be its maker
        {".kvnpart-" + dead + "-4242-0x", true}, // not a part file's name
        {".kvnpart-", true},
        {"job.PDF", true},
        {".kvnpart-" + dead + "-4242-1.PDF", true},
    };
    for (const auto& c : cases)
        kvntest::WriteFile(dir + "/" + c.name, "bytes");
    // Only files go: a folder or a link of such a name stays.
    ASSERT_EQ(mkdir((dir + "/.kvnpart-" + dead + "-4242-2").c_str(), 0700), 0);
    // The link leads to a file that exists and is kept, so a removal that judged the link by its
    // target would take it for a regular file.
    ASSERT_EQ(symlink("job.PDF", (dir + "/.kvnpart-" + dead + "-4242-3").c_str()), 0);

    RemoveLeftPartFiles(W(dir));

    for (const auto& c : cases)
        EXPECT_EQ(kvntest::FileExists(dir + "/" + c.name), c.kept) << c.name;
    struct stat info
    {
    };
    // lstat looks at the entry itself, so the check on the link does not depend on the file it
    // leads to.
    EXPECT_EQ(lstat((dir + "/.kvnpart-" + dead + "-4242-2").c_str(), &info), 0);
    EXPECT_EQ(lstat((dir + "/.kvnpart-" + dead + "-4242-3").c_str(), &info), 0);
}

TEST(FileHelpers, DownloadTempFolderIsStableAndExists)
{
    const wxString first = GetDownloadTempFolder();
    EXPECT_EQ(first, GetDownloadTempFolder());
    // The closing slash is part of the result, so a file name can be appended to it as it is.
    EXPECT_TRUE(first.EndsWith("KVN6/"));
    EXPECT_TRUE(wxDirExists(first));
}

TEST(Requests, TextIsDecodedByItsMarkOrAsUtf8OrLatin1)
{
    struct Case
    {
        // The UTF-16 cases give their length because they contain NUL bytes, at which a plain
        // literal would end. For "/x" that is 6: two bytes of mark and two for each character.
        std::string bytes;
        const char* expected; // UTF-8
    } cases[] = {
        {"/tmp/a\r\nsecond", "/tmp/a\r\nsecond"},
        {"\xEF\xBB\xBF/tmp/b\xC3\xBC", "/tmp/bü"},
        {std::string("\xFF\xFE/\0x\0", 6), "/x"},
        {std::string("\xFE\xFF\0/\0y", 6), "/y"},
        {"/tmp/\xFC", "/tmp/ü"},
    };
    // The last case is a lone 0xFC, which is not valid UTF-8, so it is read as Latin-1 and gives
    // ü. The marks themselves must not appear in the decoded text.
    for (const Case& c : cases)
        EXPECT_EQ(DecodeRequestText(c.bytes), W(c.expected)) << c.expected;
}

TEST(Requests, FirstLineIsTrimmedAndLinksAreNotRead)
{
    const std::string dir = kvntest::MakeTempDir("req");
    kvntest::WriteFile(dir + "/FolderPath.txt", "   /some/folder  \r\nignored\n");
    EXPECT_EQ(ReadRequestedFolder(W(dir + "/FolderPath.txt")), "/some/folder");
    kvntest::WriteFile(dir + "/real.txt", "/secret/folder\n");
    ASSERT_EQ(symlink((dir + "/real.txt").c_str(), (dir + "/link.txt").c_str()), 0);
    // The link's target is a well-formed request in the same folder, so the empty answer can only
    // come from refusing the link.
    EXPECT_EQ(ReadRequestedFolder(W(dir + "/link.txt")), "");
    EXPECT_EQ(ReadRequestedFolder(W(dir + "/missing.txt")), "");

    // A request far larger than a path is refused without being read whole.
    kvntest::WriteFile(dir + "/huge.txt", "/some/folder\n" + std::string(1 << 20, 'x'));
    bool refused = false;
    // The first line is whole and short, yet the file holds 13 + 1048576 bytes and is refused for
    // its size. The flag tells this apart from a file that merely names no folder.
    EXPECT_EQ(ReadRequestedFolder(W(dir + "/huge.txt"), refused), "");
    EXPECT_TRUE(refused);
}

// A requester writes its line in parts: until the line end is there, the
// file names no folder, so that the part written so far (a folder of its
// own) is never tested in place of the whole.
TEST(Requests, OnlyAWholeLineNamesAFolder)
{
    const std::string dir = kvntest::MakeTempDir("partial");
    struct Case
    {
        const char* what;
        // The UTF-16 cases count bytes: the mark takes 2 and the five characters of "/fp/A" take
        // 10, which makes 12, and the line feed adds 2 for 14.
        std::string bytes;
        const char* folder;
    } cases[] = {
        {"no line end yet", "/fp/A", ""},
        {"a line end", "/fp/AB\n", "/fp/AB"},
        {"a carriage return and a line feed", "/fp/AB\r\n", "/fp/AB"},
        {"a carriage return", "/fp/AB\r", "/fp/AB"},
        {"UTF-16 without its line end yet", std::string("\xFF\xFE/\0f\0p\0/\0A\0", 12), ""},
        {"UTF-16 with its line end", std::string("\xFF\xFE/\0f\0p\0/\0A\0\n\0", 14), "/fp/A"},
        {"UTF-8 with its byte order mark, no line end yet", "\xEF\xBB\xBF/fp/A", ""},
        {"nothing yet", "", ""},
        {"a whole first line, a character of the next cut off", "/fp/B\xC3\xBCro\n/x\xC3", "/fp/Büro"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        kvntest::WriteFile(dir + "/FolderPath.txt", c.bytes);
        // Starts as true so that false must be written by the call. A line still being written is
        // not a refusal: the folder is empty but the flag stays down, so the two outcomes can be
        // told apart.
        bool refused = true;
        EXPECT_EQ(ReadRequestedFolder(W(dir + "/FolderPath.txt"), refused), W(c.folder));
        EXPECT_FALSE(refused);
    }

    // Served while half written, the request tests no folder; whole, it
    // tests the folder it names.
    const std::string base = kvntest::MakeTempDir("fp");
    // Both folders exist, and the path of the first is the beginning of the second's. Testing the
    // half-written path would therefore succeed and leave its file in A, where the check below
    // would find it.
    ASSERT_EQ(mkdir((base + "/A").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((base + "/AB").c_str(), 0700), 0);
    kvnplatform::NamedEvent event("Global\\KVNDIRLINKAPP");
    ASSERT_TRUE(event.IsOk());
    event.Wait(0); // from an earlier run
    kvntest::WriteFile(dir + "/FolderPath.txt", base + "/A");
    ServeFolderPathRequest(W(dir + "/FolderPath.txt"));
    // The signal comes although no folder was tested, so a requester waiting on the event is not
    // left hanging.
    EXPECT_TRUE(event.Wait(2000));
    kvntest::WriteFile(dir + "/FolderPath.txt", base + "/AB\n");
    ServeFolderPathRequest(W(dir + "/FolderPath.txt"));
    EXPECT_TRUE(event.Wait(2000));
    EXPECT_FALSE(kvntest::FileExists(base + "/A/VNTest_RWTEST.tmp"));
    EXPECT_TRUE(kvntest::FileExists(base + "/AB/VNTest_RWTEST.tmp"));
}

TEST(Requests, ServedRequestCreatesTheTestFileAndSignalsAlways)
{
    const std::string dir = kvntest::MakeTempDir("served");
    const std::string wanted = kvntest::MakeTempDir("wanted");
    kvnplatform::NamedEvent event("Global\\KVNDIRLINKAPP");
    ASSERT_TRUE(event.IsOk());
    event.Wait(0); // from an earlier run

    kvntest::WriteFile(dir + "/FolderPath.txt", "  " + wanted + "  \n");
    ServeFolderPathRequest(W(dir + "/FolderPath.txt"));
    EXPECT_TRUE(event.Wait(2000));
    EXPECT_TRUE(kvntest::FileExists(wanted + "/VNTest_RWTEST.tmp"));

    kvntest::WriteFile(dir + "/FolderPath.txt", wanted + "/does-not-exist\n");
    ServeFolderPathRequest(W(dir + "/FolderPath.txt"));
    EXPECT_TRUE(event.Wait(2000)) << "signalled even when the folder is missing";
    // A missing folder is not created on the requester's behalf.
    EXPECT_FALSE(kvntest::FileExists(wanted + "/does-not-exist"));
}

TEST(NamedEvent, AutoResetAndTimeout)
{
    kvnplatform::NamedEvent a("KVNTestEvent");
    // Two objects of one name share one event, so what a sets is seen by b.
    kvnplatform::NamedEvent b("KVNTestEvent");
    // Takes a signal that may be left under this name, which would otherwise end the next wait
    // early.
    a.Wait(0);
    EXPECT_FALSE(b.Wait(50));
    a.Set();
    a.Set(); // no count
    EXPECT_TRUE(b.Wait(1000));
    // The wait before used up the signal, and the second Set added nothing to it.
    EXPECT_FALSE(b.Wait(50));
    kvnplatform::NamedEvent::Unlink("KVNTestEvent");
}

TEST(OwnChanges, EachNoteHidesOneRemoval)
{
    // Notes are made and taken through static calls and so are shared by the whole process. Every
    // note made here is taken again, so none is left to hide a removal elsewhere.
    OwnChanges::Note("/x/a.PDF");
    EXPECT_TRUE(OwnChanges::Take("/x/a.PDF"));
    EXPECT_FALSE(OwnChanges::Take("/x/a.PDF"));
    EXPECT_FALSE(OwnChanges::Take("/x/b.PDF"));

    // Notes of one path add up, whatever lies between them.
    OwnChanges::Note("/y/a.PDF");
    OwnChanges::Note("/y/b.PDF");
    OwnChanges::Note("/y/a.PDF");
    EXPECT_TRUE(OwnChanges::Take("/y/a.PDF"));
    EXPECT_TRUE(OwnChanges::Take("/y/b.PDF"));
    EXPECT_TRUE(OwnChanges::Take("/y/a.PDF"));
    // Two notes of this path were made and two were taken, so a third removal is not hidden.
    EXPECT_FALSE(OwnChanges::Take("/y/a.PDF"));
}

TEST(JobQueue, DelayedEventsComeBackWhenDue)
{
    JobEventQueue queue;
    JobEvent first;
    first.jobId = 1;
    JobEvent second;
    second.jobId = 2;
    queue.Push(first);
    queue.PushLater(second, std::chrono::milliseconds(150));
    EXPECT_EQ(queue.Front().jobId, 1);
    queue.Pop();
    // The delay of 150 ms has just begun, so this releases nothing and the queue stays empty.
    queue.ReleaseDueEvents();
    EXPECT_TRUE(queue.IsEmpty());
    const auto start = std::chrono::steady_clock::now();
    // The first push left the wake event set: the first wait may return at once.
    while (queue.IsEmpty() && std::chrono::steady_clock::now() - start < std::chrono::seconds(5))
    {
        queue.Wait();
        // Waiting alone does not bring a delayed event back. It joins the queue here once it is
        // due, which is why each wait is followed by this call.
        queue.ReleaseDueEvents();
    }
    // The clock was started after the delayed push, so the measured time can be a little under 150
    // ms. The lower bound of 100 leaves room for that and still shows that the event did not come
    // at once.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
    ASSERT_FALSE(queue.IsEmpty());
    EXPECT_EQ(queue.Front().jobId, 2);
}

} // namespace
