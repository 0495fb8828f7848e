// The advanced search's preferences file: its bytes, files of older archive
// versions, and damaged or hostile files.

#include "kvnui/discoverypreferences.h"

#include "kvndatasource/kvnconfig.h"
#include "kvndatasource/kvndatasource.h"
#include "tests/support/testenv.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <tuple>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{

namespace fs = std::filesystem;

const std::string kDefaultsFile =
    "22 serialization::archive 18 0 0 7  . . .  7  . . .  7  . . .  7  . . . \n";

class DiscoveryPreferencesTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        path = std::string(KVNDataSource::Get().GetConfig()->GetConfigDirectory().utf8_str()) +
               "DiscoveryPreferences";
        RemoveAll();
    }
    void TearDown() override { RemoveAll(); }

    // The file and what was kept beside it.
    void RemoveAll()
    {
        fs::remove_all(path);
        for (const std::string& name : KeptFiles())
            fs::remove(fs::path(path).parent_path() / name);
    }

    struct Texts
    {
        std::string rangeFrom, rangeTo, subnetAddress, subnetMask;

        bool operator==(const Texts& other) const
        {
            return std::tie(rangeFrom, rangeTo, subnetAddress, subnetMask) ==
                   std::tie(other.rangeFrom, other.rangeTo, other.subnetAddress, other.subnetMask);
        }
        friend void PrintTo(const Texts& texts, std::ostream* os)
        {
            *os << '"' << texts.rangeFrom << "\" \"" << texts.rangeTo << "\" \"" << texts.subnetAddress
                << "\" \"" << texts.subnetMask << '"';
        }
    };

    // What a new instance reads (it writes the file back when it goes).
    Texts Read()
    {
        DiscoveryPreferences preferences;
        return {preferences.rangeFrom, preferences.rangeTo, preferences.subnetAddress,
                preferences.subnetMask};
    }

    // Files beside the target that start with its name, but its lock.
    std::vector<std::string> StrayFiles() { return FilesStartingWith("DiscoveryPreferences"); }
    // Damaged files kept aside.
    std::vector<std::string> KeptFiles() { return FilesStartingWith("DiscoveryPreferences.unreadable-"); }

    std::vector<std::string> FilesStartingWith(const std::string& start)
    {
        std::vector<std::string> found;
        std::error_code noFolderYet;
        for (const auto& entry : fs::directory_iterator(fs::path(path).parent_path(), noFolderYet))
        {
            const std::string name = entry.path().filename().string();
            if (name.rfind(start, 0) == 0 && name != "DiscoveryPreferences" &&
                name != "DiscoveryPreferences.lock")
                found.push_back(name);
        }
        return found;
    }

    std::string path;
};

TEST_F(DiscoveryPreferencesTest, WithoutAFileTheDefaultsAreHeldAndWritten)
{
    {
        DiscoveryPreferences preferences;
        EXPECT_EQ(preferences.filePath, wxString::FromUTF8(path.c_str()));
        EXPECT_EQ(preferences.rangeFrom, " . . . ");
        EXPECT_EQ(preferences.rangeTo, " . . . ");
        EXPECT_EQ(preferences.subnetAddress, " . . . ");
        EXPECT_EQ(preferences.subnetMask, " . . . ");
        EXPECT_FALSE(kvntest::FileExists(path)) << "nothing is written before the end";
    }
    EXPECT_EQ(kvntest::ReadFile(path), kDefaultsFile);
    EXPECT_TRUE(StrayFiles().empty());
}

TEST_F(DiscoveryPreferencesTest, AssignedTextsAreWrittenInOrderAndReadBack)
{
    {
        DiscoveryPreferences preferences;
        preferences.rangeFrom = "127.0.0.1";
        preferences.rangeTo = "127.0.0.10";
        preferences.subnetAddress = "127.0.5.77";
        preferences.subnetMask = "255.255.255.0";
    }
    EXPECT_EQ(kvntest::ReadFile(path), "22 serialization::archive 18 0 0 9 127.0.0.1 10 127.0.0.10 "
                                       "10 127.0.5.77 13 255.255.255.0\n");
    const Texts read = Read();
    EXPECT_EQ(read.rangeFrom, "127.0.0.1");
    EXPECT_EQ(read.rangeTo, "127.0.0.10");
    EXPECT_EQ(read.subnetAddress, "127.0.5.77");
    EXPECT_EQ(read.subnetMask, "255.255.255.0");
}

TEST_F(DiscoveryPreferencesTest, FilesOfEarlierArchiveVersionsStayReadable)
{
    kvntest::WriteFile(path, "22 serialization::archive 16 0 0 8 10.0.0.1 8 10.0.0.9 "
                             "11 192.168.1.0 13 255.255.254.0\n");
    const Texts read = Read();
    EXPECT_EQ(read.rangeFrom, "10.0.0.1");
    EXPECT_EQ(read.rangeTo, "10.0.0.9");
    EXPECT_EQ(read.subnetAddress, "192.168.1.0");
    EXPECT_EQ(read.subnetMask, "255.255.254.0");
    // Written back in this library's version.
    EXPECT_EQ(kvntest::ReadFile(path).substr(0, 29), "22 serialization::archive 18 ");
}

// Damaged or hostile files: what was read before the damage stays, every
// other text is the default, and nothing large is allocated.
TEST_F(DiscoveryPreferencesTest, DamagedAndHostileFilesFallBackToTheDefaults)
{
    const std::string d = " . . . ";
    struct Case
    {
        const char* what;
        std::string bytes;
        Texts expected;
    };
    const std::string head = "22 serialization::archive 18 0 0 ";
    const Case cases[] = {
        {"not an archive", "hello world\n", {d, d, d, d}},
        {"empty file", "", {d, d, d, d}},
        {"ends after the second text", head + "8 10.0.0.1 8 10.0.0.9", {"10.0.0.1", "10.0.0.9", d, d}},
        {"last text shorter than its length",
         head + "8 10.0.0.1 8 10.0.0.9 8 10.0.0.0 13 255.255",
         {"10.0.0.1", "10.0.0.9", "10.0.0.0", d}},
        {"a host name instead of an address",
         head + "4 host 8 10.0.0.9 7  . . .  7  . . . ",
         {d, "10.0.0.9", d, d}},
        {"a text with a zero byte", head + std::string("9 10.0\0.0.1 8 10.0.0.9", 23), {d, "10.0.0.9", d, d}},
        {"an address with a port", head + "8 10.0.0.1 11 10.0.0.9:80", {"10.0.0.1", d, d, d}},
        {"a huge text length", head + "8 10.0.0.1 99999999999 10.0.0.9", {"10.0.0.1", d, d, d}},
        {"a huge header length", "9999999999999 serialization::archive 18 0 0 8 10.0.0.1", {d, d, d, d}},
        {"a negative text length", head + "-1 10.0.0.1", {d, d, d, d}},
        {"a newer archive version", "22 serialization::archive 99 0 0 8 10.0.0.1", {d, d, d, d}},
        {"a file too large to be preferences",
         head + "8 10.0.0.1 8 10.0.0.9 8 10.0.0.0 13 255.255.255.0\n" + std::string(5000, ' '),
         {d, d, d, d}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        kvntest::WriteFile(path, c.bytes);
        const Texts read = Read();
        EXPECT_EQ(read.rangeFrom, c.expected.rangeFrom);
        EXPECT_EQ(read.rangeTo, c.expected.rangeTo);
        EXPECT_EQ(read.subnetAddress, c.expected.subnetAddress);
        EXPECT_EQ(read.subnetMask, c.expected.subnetMask);
        // A read leaves the damaged file as it is, and keeps nothing aside.
        EXPECT_TRUE(kvntest::ReadFile(path) == c.bytes);
        EXPECT_TRUE(KeptFiles().empty());
    }
}

TEST_F(DiscoveryPreferencesTest, AFolderAtThePathGivesTheDefaultsAndIsLeftAlone)
{
    fs::create_directory(path);
    kvntest::WriteFile(path + "/inside", "x");
    const Texts read = Read();
    EXPECT_EQ(read.rangeFrom, " . . . ");
    EXPECT_EQ(read.subnetMask, " . . . ");
    EXPECT_TRUE(fs::is_directory(path));
    EXPECT_EQ(kvntest::ReadFile(path + "/inside"), "x");
    EXPECT_TRUE(StrayFiles().empty()) << "the failed save leaves no temporary file";
}

TEST_F(DiscoveryPreferencesTest, TheSaveReplacesALinkInsteadOfWritingThroughIt)
{
    const std::string elsewhere = kvntest::MakeTempDir("prefs-link") + "/target";
    kvntest::WriteFile(elsewhere,
                       "22 serialization::archive 18 0 0 8 10.0.0.1 8 10.0.0.9 7  . . .  7  . . . \n");
    ASSERT_EQ(::symlink(elsewhere.c_str(), path.c_str()), 0);
    {
        DiscoveryPreferences preferences;
        EXPECT_EQ(preferences.rangeFrom, "10.0.0.1");
        preferences.rangeFrom = "127.0.0.1";
    }
    EXPECT_EQ(kvntest::ReadFile(elsewhere),
              "22 serialization::archive 18 0 0 8 10.0.0.1 8 10.0.0.9 7  . . .  7  . . . \n");
    EXPECT_FALSE(fs::is_symlink(path));
    EXPECT_EQ(Read().rangeFrom, "127.0.0.1");
    EXPECT_TRUE(StrayFiles().empty());
}

// An instance writes only the texts it changed: one made before any file
// existed never writes its defaults over what another saved meanwhile, and
// of two that changed the same text the last to go decides it.
TEST_F(DiscoveryPreferencesTest, OnlyTheTextsAnInstanceChangedAreWritten)
{
    auto first = std::make_unique<DiscoveryPreferences>();
    auto last = std::make_unique<DiscoveryPreferences>();
    {
        DiscoveryPreferences second;
        second.rangeFrom = "10.0.0.1";
        second.rangeTo = "10.0.0.9";
        second.subnetAddress = "10.0.0.0";
        second.subnetMask = "255.255.255.0";
    }
    first.reset();
    EXPECT_EQ(Read(), (Texts{"10.0.0.1", "10.0.0.9", "10.0.0.0", "255.255.255.0"}));
    last->rangeFrom = "127.0.0.1";
    last.reset();
    EXPECT_EQ(Read(), (Texts{"127.0.0.1", "10.0.0.9", "10.0.0.0", "255.255.255.0"}));
}

// A save that cannot take the file's lock says so and writes nothing; the
// instance's change is still written by a later save.
TEST_F(DiscoveryPreferencesTest, ASaveWithoutTheLockIsToldAndKeepsTheChange)
{
    kvntest::WriteFile(path, kDefaultsFile);
    DiscoveryPreferences preferences;
    preferences.rangeFrom = "127.0.0.1";
    fs::remove(path + ".lock");
    ASSERT_TRUE(fs::create_directory(path + ".lock"));
    std::string error;
    EXPECT_FALSE(preferences.Save(error));
    EXPECT_NE(error.find(path + ".lock"), std::string::npos) << error;
    EXPECT_EQ(kvntest::ReadFile(path), kDefaultsFile);
    fs::remove(path + ".lock");
    EXPECT_TRUE(preferences.Save(error)) << error;
    EXPECT_EQ(Read().rangeFrom, "127.0.0.1");
}

// Texts written into the file by another process while an instance is open
// stay, unless the instance holds its own for them.
TEST_F(DiscoveryPreferencesTest, AnInstanceKeepsWhatOthersWroteMeanwhile)
{
    kvntest::WriteFile(path, "22 serialization::archive 18 0 0 8 10.0.0.1 8 10.0.0.9 "
                             "8 10.0.0.0 13 255.255.255.0\n");
    {
        DiscoveryPreferences preferences;
        preferences.rangeFrom = "127.0.0.1";
        kvntest::WriteFile(path, "22 serialization::archive 18 0 0 8 10.0.0.2 8 10.0.0.8 "
                                 "8 10.0.1.0 13 255.255.254.0\n");
    }
    EXPECT_EQ(Read(), (Texts{"127.0.0.1", "10.0.0.8", "10.0.1.0", "255.255.254.0"}));
}

// Processes that read the file and then all save at once each keep the text
// they changed.
TEST_F(DiscoveryPreferencesTest, ProcessesSavingAtOnceLoseNothing)
{
    kvntest::WriteFile(path, kDefaultsFile);
    struct Change
    {
        std::string DiscoveryPreferences::*text;
        const char* value;
    };
    const Change changes[] = {{&DiscoveryPreferences::rangeFrom, "127.0.0.1"},
                              {&DiscoveryPreferences::rangeTo, "127.0.0.2"},
                              {&DiscoveryPreferences::subnetAddress, "127.0.0.3"},
                              {&DiscoveryPreferences::subnetMask, "255.255.255.0"}};
    const std::vector<int> results =
        kvntest::RunInChildren(4,
                               [&](int i, const std::function<void()>& together)
                               {
                                   DiscoveryPreferences preferences;
                                   preferences.*changes[i].text = changes[i].value;
                                   together(); // every one has read the file before any saves
                                   return 0;
                               });
    EXPECT_EQ(results, std::vector<int>(4, 0));
    EXPECT_EQ(Read(), (Texts{"127.0.0.1", "127.0.0.2", "127.0.0.3", "255.255.255.0"}));
}

// A file damaged while an instance is open is not written over: it is kept
// aside, with all its bytes, before the instance's texts replace it.
TEST_F(DiscoveryPreferencesTest, AFileDamagedWhileAnInstanceIsOpenIsKeptAside)
{
    const std::string damaged = "22 serialization::archive 18 0 0 8 10.0.0.2 8 10.0";
    {
        DiscoveryPreferences preferences;
        preferences.rangeFrom = "127.0.0.1";
        kvntest::WriteFile(path, damaged);
    }
    const std::vector<std::string> kept = KeptFiles();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kvntest::ReadFile(fs::path(path).parent_path() / kept[0]), damaged);
    EXPECT_EQ(Read().rangeFrom, "127.0.0.1");
}

} // namespace
