// The names jobs take in a mapped folder.

#include "dirlink/service/jobnames.h"

#include "dirlink/service/placedfiles.h"
#include "tests/support/testenv.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <unistd.h>

namespace
{

// W and U convert between UTF-8 bytes and wxString, so the tables can spell names as raw bytes and
// lengths can be compared in bytes rather than characters.
wxString W(const std::string& s)
{
    return wxString::FromUTF8(s.c_str());
}

std::string U(const wxString& s)
{
    return std::string(s.utf8_str());
}

TEST(ChosenNames, TheListedNameWhenTheFolderCanHoldItElseASafeFormWithTheId)
{
    // The first flag is ignoresCase and the second refusesSpecial, so each of these folders
    // differs from the plain one in a single respect.
    const FolderNaming keeps{false, false};
    const FolderNaming ignoresCase{true, false};
    const FolderNaming restrictive{false, true};
    // Eight bytes, four per indicator. After 236 letters a cut at 240 bytes would fall between the
    // two halves, so the expected name drops the whole flag and ends at 236.
    const std::string flag = "\xf0\x9f\x87\xa9\xf0\x9f\x87\xaa"; // two regional indicators
    // Three bytes that show as one letter. After 239 letters the e is byte 240 and the accent
    // would be lost, so the expected name gives up the e as well and ends at 239.
    const std::string acute = "e\xcc\x81";                       // e and a combining accent
    struct Case
    {
        const char* what;
        std::string listed;
        const char* format;
        // A paged job becomes a folder named without the format, so it collides with a taken
        // "Scan", while an unpaged PDF job collides with "Scan.PDF".
        bool paged;
        FolderNaming naming;
        // Written as whole entry names, format included. They become lookup keys only in the loop,
        // under the row's own naming.
        std::set<std::string> taken; // entry keys in use
        std::string name;
        // False for a mere collision: "Scan" that becomes "Scan (7)" because the name is in use
        // was still a usable name. True when the name itself is reserved, empty, too long or holds
        // something the folder refuses.
        bool changed; // the listed name could not be used as it is
    } cases[] = {
        {"a free name", "Scan", "PDF", false, keeps, {}, "Scan", false},
        {"a name in use", "Scan", "PDF", false, keeps, {"Scan.PDF"}, "Scan (7)", false},
        {"the id form in use too",
         "Scan",
         "PDF",
         false,
         keeps,
         {"Scan.PDF", "Scan (7).PDF"},
         "Scan (7-2)",
         false},
        {"another format is another file", "Scan", "PDF", false, keeps, {"Scan.TIFF"}, "Scan", false},
        {"a page folder meets a file without format",
         "Scan",
         "JPEG",
         true,
         keeps,
         {"Scan"},
         "Scan (7)",
         false},
        {"case counts where the folder keeps it",
         "Report",
         "PDF",
         false,
         keeps,
         {"report.pdf"},
         "Report",
         false},
        {"case does not where the folder ignores it",
         "Report",
         "PDF",
         false,
         ignoresCase,
         {"report.pdf"},
         "Report (7)",
         false},
        {"the folder icon's file", "Desktop", "ini", false, keeps, {}, "Desktop (7)", true},
        {"the folder icon's file in other case", "desktop", "INI", false, keeps, {}, "desktop (7)", true},
        {"the write test's form", "KVNTest1", "tmp", false, keeps, {}, "KVNTest1 (7)", true},
        {"the write test's file as a page folder",
         "VNTest_RWTEST.tmp",
         "JPEG",
         true,
         keeps,
         {},
         "VNTest_RWTEST.tmp (7)",
         true},
        {"a character no file name holds", "a/b\x01", "PDF", false, keeps, {}, "a_b_ (7)", true},
        {"no name", "", "PDF", false, keeps, {}, "_ (7)", true},
        {"a parent folder's name", "..", "PDF", false, keeps, {}, "__ (7)", true},
        {"a name the listing could not carry",
         "a\xef\xbf\xbd",
         "PDF",
         false,
         keeps,
         {},
         "a\xef\xbf\xbd (7)",
         true},
        {"characters a restrictive folder refuses",
         "a:b*c?\"<>|",
         "PDF",
         false,
         restrictive,
         {},
         "a_b_c_____ (7)",
         true},
        {"the same characters elsewhere", "a:b*c?", "PDF", false, keeps, {}, "a:b*c?", false},
        {"a final dot a restrictive folder refuses", "end.", "", false, restrictive, {}, "end. (7)", true},
        {"a final space of a page folder", "end ", "JPEG", true, restrictive, {}, "end  (7)", true},
        {"a dot before the format", "end.", "PDF", false, restrictive, {}, "end.", false},
        {"too long", std::string(300, 'a'), "PDF", false, keeps, {}, std::string(240, 'a') + " (7)", true},
        {"too long, cut before half a flag",
         std::string(236, 'a') + flag + "xx",
         "PDF",
         false,
         keeps,
         {},
         std::string(236, 'a') + " (7)",
         true},
        {"too long, cut before an accented letter",
         std::string(239, 'a') + acute + "xxxxxxxx",
         "PDF",
         false,
         keeps,
         {},
         std::string(239, 'a') + " (7)",
         true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        std::set<wxString> taken;
        // The keys are built with the same naming that ChooseLocalName gets. That is what lets
        // "report.pdf" block "Report.PDF" where case is ignored and leave it free where case is
        // kept.
        for (const std::string& key : c.taken)
            taken.insert(FolderNameKey(W(key), c.naming));
        // The 7 is the job id seen in the expected suffixes. The callback is asked about each
        // candidate: with "Scan.PDF" and "Scan (7).PDF" both taken, the result moves on to "Scan
        // (7-2)".
        const ChosenName chosen = ChooseLocalName(W(c.listed), c.format, c.paged, 7, c.naming,
                                                  [&](const wxString& key) { return taken.count(key) != 0; });
        EXPECT_EQ(U(chosen.name), c.name);
        // The reason is filled in only when the listed name was unusable, so it must stay empty
        // for a collision.
        EXPECT_EQ(!chosen.why.empty(), c.changed) << U(chosen.why);
        // The 1 is the dot before the format. The longest row gives 240 + 4 for " (7)" + 1 + 3 for
        // "PDF", 248 bytes. Page folders are counted with a format too, which only makes the check
        // stricter.
        EXPECT_LE(U(chosen.name).size() + 1 + std::string(c.format).size(), kMaxJobFileNameBytes);
    }
}

TEST(ChosenNames, TheEnginesOwnFilesAreReservedInAnyCase)
{
    for (const char* name : {"Desktop.ini", "DESKTOP.INI", "Desktop.ini.12.0.0badf00d.tmp",
                             "VNTest_RWTEST.tmp", "KVNTest1234567.tmp", "kvntest99p0a.TMP", ".kvnpart-12-3"})
        EXPECT_TRUE(IsReservedFileName(name)) << name;
    // The suffixed forms jobs take are never reserved.
    for (const char* name :
         {"Desktop.PDF", "Desktop", "VNTest_RWTEST.PDF", "KVNTest.PDF", "kvnpart-1", "KVNTest1 (7).tmp",
          ".kvnpart-1-0 (7)", "Desktop.ini.1 (7).tmp", "Desktop (7).ini"})
        EXPECT_FALSE(IsReservedFileName(name)) << name;
}

// A folder is probed once: what it holds afterwards is what it held before.
TEST(FolderNamings, AFolderIsProbedOnceAndLeftAsItWas)
{
    const std::string folder = kvntest::MakeTempDir("probed");
    int probes = 0;
    SetFolderProbe(
        [&](const wxString&)
        {
            ++probes;
            return FolderNaming{true, false};
        });
    EXPECT_TRUE(NamingOfFolder(W(folder)).ignoresCase);
    EXPECT_TRUE(NamingOfFolder(W(folder)).ignoresCase);
    EXPECT_EQ(probes, 1);
    NoteFolderRefusesNames(W(folder));
    EXPECT_TRUE(KnownNamingOfFolder(W(folder)).refusesSpecial);
    SetFolderProbe(nullptr);

    // This file system keeps case and takes every character.
    const FolderNaming found = NamingOfFolder(W(folder));
    EXPECT_FALSE(found.ignoresCase);
    EXPECT_FALSE(found.refusesSpecial);
    // The -A option lists dot files too, so a hidden file left behind by the real probe would show
    // up.
    EXPECT_TRUE(kvntest::RunCommand("ls -A '" + folder + "'").out.empty());
    // A folder that is not there is probed again next time.
    EXPECT_FALSE(NamingOfFolder(W(folder + "/missing")).ignoresCase);
}

// A job's file is known by its tag or, untagged (as on a folder that keeps
// no tags), by the engine's record of the very file it placed there; never
// by its bytes, which another server's job of the same id can share.
TEST(JobFileTags, AFileHoldsTheJobItIsTaggedWithOrThatTheEnginePlacedThere)
{
    const std::string folder = kvntest::MakeTempDir("tags");
    const std::string tag = JobFileTag("127.0.0.9", "Box", 5);
    // Differs from the job's own tag in the server address alone; the id is the same.
    const std::string other = JobFileTag("127.0.0.10", "Box", 5);
    // A trial file shows whether tags work here at all. Without them the tagged rows could not be
    // set up, so the whole test is skipped.
    kvntest::WriteFile(folder + "/probe", "x");
    if (!TagJobFile(W(folder + "/probe"), tag))
        GTEST_SKIP() << "this file system keeps no tags";
    PlacedFiles placed;
    ASSERT_TRUE(placed.Open(wxString()));
    const auto file = [&](const char* name) { return folder + "/" + name; };
    struct Case
    {
        const char* name;
        const char* taggedAs; // null: no tag
        const char* placedFor;
        // Runs once the placement is recorded, so it can make that record stale. Null leaves the
        // file as placed.
        std::function<void(const std::string& path)> after; // what happens after the placement
        bool tagsOff;
        bool holds;
    } cases[] = {
        {"untagged, not placed", nullptr, nullptr, nullptr, false, false},
        {"untagged, placed for the job", nullptr, tag.c_str(), nullptr, false, true},
        {"untagged, placed for another job", nullptr, other.c_str(), nullptr, false, false},
        {"untagged, placed, then written", nullptr, tag.c_str(),
         [](const std::string& path) { kvntest::WriteFile(path, "job bytes, and more"); }, false, false},
        {"untagged, placed, then another file put in its place", nullptr, tag.c_str(),
         [](const std::string& path)
         {
             // The new file has the same bytes as the placed one, so only its identity can tell
             // them apart, and the record must no longer match.
             kvntest::WriteFile(path + ".new", "job bytes");
             ASSERT_EQ(::rename((path + ".new").c_str(), path.c_str()), 0);
         },
         false, false},
        {"tagged as the job", tag.c_str(), nullptr, nullptr, false, true},
        {"tagged as another job, though placed for the job", other.c_str(), tag.c_str(), nullptr, false,
         false},
        {"tags not kept, not placed", tag.c_str(), nullptr, nullptr, true, false},
        {"tags not kept, placed for the job", nullptr, tag.c_str(), nullptr, true, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string path = file(c.name);
        // Each row gets a file named after itself, so no tag or record carries over from one row
        // to the next.
        kvntest::WriteFile(path, "job bytes");
        if (c.taggedAs)
        {
            ASSERT_TRUE(TagJobFile(W(path), c.taggedAs));
        }
        // Noted after the file is written and tagged, because the record stands for the file as it
        // is at this moment; a later write makes it void.
        if (c.placedFor)
            placed.Note(W(path), c.placedFor);
        if (c.after)
            c.after(path);
        // Turned off only after tagging, so a row can have a real tag on disk that must now be
        // ignored. That is why the tagged but unplaced file holds no job here.
        SetFileTagsOff(c.tagsOff);
        EXPECT_EQ(HoldsJob(W(path), tag, placed), c.holds);
        // For an entry that exists the two answers are opposites. For a missing one both are
        // false, as checked after the loop.
        EXPECT_EQ(IsAnotherJobsEntry(W(path), tag, placed), !c.holds);
        // The switch names no file, so it would stay in force for the following rows and the link
        // check.
        SetFileTagsOff(false);
    }
    EXPECT_FALSE(HoldsJob(W(file("missing")), tag, placed));
    EXPECT_FALSE(IsAnotherJobsEntry(W(file("missing")), tag, placed)) << "nothing there is no other's";
    // The target is the file the loop left under that row's name, and it does carry the job's tag.
    // If the row is renamed, this must follow, or the link would dangle and the check would prove
    // nothing.
    ASSERT_EQ(::symlink(file("tagged as the job").c_str(), file("link").c_str()), 0);
    EXPECT_FALSE(HoldsJob(W(file("link")), tag, placed)) << "a link holds no job";
}

} // namespace
