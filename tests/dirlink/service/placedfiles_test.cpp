// The engine's record of the job files it placed, across starts.

#include "dirlink/service/placedfiles.h"

#include "tests/support/testenv.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// Checks PlacedFiles through its record on disk: one object notes files under a tag and goes out
// of scope, then a later one opens the same record and must tell which files it still recognises.
// The first test changes the files and damages the record between the two lifetimes, the second
// floods a single lifetime with changes. W turns the tests' UTF-8 paths into the wxString that
// PlacedFiles takes.
wxString W(const std::string& s)
{
    return wxString::FromUTF8(s.c_str());
}

// What is still there as placed is known again after a start; what was
// removed, replaced, written or forgotten meanwhile is not, and a line the
// last write left cut short is skipped.
TEST(PlacedFiles, TheRecordOutlivesTheEngineAndKnowsOnlyWhatIsStillAsPlaced)
{
    const std::string folder = kvntest::MakeTempDir("placed");
    const std::string record = kvntest::MakeTempDir("config") + "/record.txt";
    const std::string tag = "127.0.0.9\nBox\n5";
    const auto path = [&](const std::string& name) { return folder + "/" + name; };
    struct Case
    {
        const char* name;
        // Runs while no PlacedFiles is open. Lambdas without captures convert to this pointer, and
        // a failed ASSERT inside one leaves only that lambda.
        void (*meanwhile)(const std::string& path);
        bool known;
    } cases[] = {
        {"kept", [](const std::string&) {}, true},
        {"removed", [](const std::string& p) { ASSERT_EQ(::unlink(p.c_str()), 0); }, false},
        {"replaced",
         [](const std::string& p)
         {
             // The same bytes as the file noted, so comparing contents or size could not tell that
             // another file took its place.
             kvntest::WriteFile(p + ".new", "job bytes");
             ASSERT_EQ(::rename((p + ".new").c_str(), p.c_str()), 0);
         },
         false},
        {"written", [](const std::string& p) { kvntest::WriteFile(p, "other bytes"); }, false},
        {"pages", [](const std::string& p) { kvntest::WriteFile(p + "/pages_2.JPEG", "page 2"); }, true},
    };
    {
        PlacedFiles placed;
        ASSERT_TRUE(placed.Open(W(record)));
        for (const Case& c : cases)
        {
            // The only directory among the cases. A page is added to it later, which changes its
            // modification time, and it must still be known.
            if (std::string(c.name) == "pages")
                ASSERT_EQ(::mkdir(path(c.name).c_str(), 0755), 0);
            else
                kvntest::WriteFile(path(c.name), "job bytes");
            placed.Note(W(path(c.name)), tag);
        }
        // The file stays on disk untouched, so only Forget can explain why it is unknown later.
        kvntest::WriteFile(path("forgotten"), "job bytes");
        placed.Note(W(path("forgotten")), tag);
        placed.Forget(W(path("forgotten")));
    }
    for (const Case& c : cases)
        c.meanwhile(path(c.name));
    {
        const int fd = ::open(record.c_str(), O_WRONLY | O_APPEND);
        ASSERT_GE(fd, 0);
        // Seven bytes with no newline, appended after the record's complete lines.
        const std::string torn = "- " + std::string("6b656", 5);
        ASSERT_EQ(::write(fd, torn.data(), torn.size()), static_cast<ssize_t>(torn.size()));
        ::close(fd);
    }

    // The second pass reads the record as the first opening left it, so coping with the torn line
    // must not cost any entry.
    for (int start = 0; start < 2; ++start)
    {
        SCOPED_TRACE(start == 0 ? "first start" : "second start");
        PlacedFiles placed;
        ASSERT_TRUE(placed.Open(W(record)));
        for (const Case& c : cases)
        {
            EXPECT_EQ(placed.TagAt(W(path(c.name))).has_value(), c.known) << c.name;
            struct stat st
            {
            };
            // Holds judges a stat result the caller supplies together with the tag; the same file
            // under a tag that differs only in its first line must be refused.
            if (c.known && ::lstat(path(c.name).c_str(), &st) == 0)
            {
                EXPECT_TRUE(placed.Holds(W(path(c.name)), st, tag)) << c.name;
                EXPECT_FALSE(placed.Holds(W(path(c.name)), st, "127.0.0.10\nBox\n5")) << c.name;
            }
        }
        EXPECT_FALSE(placed.TagAt(W(path("forgotten"))).has_value());
        const auto entries = placed.EntriesOf(W(folder), tag);
        // Names are relative to the folder, and the flag is true for a directory. The comparison
        // depends on order, and the removed, replaced, written and forgotten entries must be
        // absent.
        EXPECT_EQ(entries, (std::vector<std::pair<wxString, bool>>{{"kept", false}, {"pages", true}}));
    }
    struct stat st
    {
    };
    ASSERT_EQ(::stat(record.c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "the record is the user's alone";
}

// An engine that runs long places and removes many files: the journal stays
// about the size of what it still holds, and holds it whole.
TEST(PlacedFiles, ChurnKeepsTheJournalSmallAndTheRecordWhole)
{
    const std::string folder = kvntest::MakeTempDir("churn");
    const std::string record = kvntest::MakeTempDir("config") + "/record.txt";
    const std::string tag = "127.0.0.9\nBox\n5";
    kvntest::WriteFile(folder + "/kept", "kept");
    kvntest::WriteFile(folder + "/churn", "churn");
    {
        PlacedFiles placed;
        ASSERT_TRUE(placed.Open(W(record)));
        // Noted once, before the churn, so shrinking the journal must carry this old entry along.
        placed.Note(W(folder + "/kept"), tag);
        for (int i = 0; i < 20000; ++i)
        {
            placed.Note(W(folder + "/churn"), tag);
            placed.Forget(W(folder + "/churn"));
        }
        struct stat st
        {
        };
        // Measured while the object is still open, so the journal has to shrink during use and not
        // just on closing.
        ASSERT_EQ(::stat(record.c_str(), &st), 0);
        // 1 << 20 is 1,048,576 bytes, about 26 for each of the 40,000 changes, too little to keep
        // a line with a path for every one.
        EXPECT_LT(st.st_size, 1 << 20) << "40,000 lines would be several megabytes";
    }
    PlacedFiles placed;
    ASSERT_TRUE(placed.Open(W(record)));
    EXPECT_TRUE(placed.TagAt(W(folder + "/kept")).has_value());
    EXPECT_FALSE(placed.TagAt(W(folder + "/churn")).has_value());
}

} // namespace
