// Developer preferences: what a file gives the map, and what is written back.

#include "kvnservices/devpreferences.h"
#include "kvnservices/kvnservicesutil.h"
#include "tests/support/testenv.h"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <sstream>
#include <unistd.h>
#include <vector>

namespace
{

class DevPreferencesTest : public testing::Test
{
protected:
    void SetUp() override
    {
        const std::string drive = kvntest::MakeTempDir("drive");
        setenv("SYSTEMDRIVE", drive.c_str(), 1);
        m_path = KVNServicesUtil::GetConfigDirectory().utf8_string() + "devPreferences.json";
    }

    // The entries the file holds now, read without a store.
    std::map<std::string, std::string> FileEntries() const
    {
        std::istringstream text(kvntest::ReadFile(m_path));
        boost::property_tree::ptree tree;
        boost::property_tree::read_json(text, tree);
        std::map<std::string, std::string> entries;
        for (const auto& [key, value] : tree)
            entries[key] = value.data();
        return entries;
    }

    std::string m_path;
};

TEST_F(DevPreferencesTest, NoFileGivesDefaultsAndWritesThem)
{
    {
        DevPreferences preferences;
        EXPECT_EQ(wxS("0"), preferences.m_preferences.at(DevPrefKeys::g_DevPDissplayIPInServerSelection));
        EXPECT_EQ(1u, preferences.m_preferences.size());
    }
    EXPECT_EQ("{\n    \"DissplayIPInServerSelection\": \"0\"\n}\n", kvntest::ReadFile(m_path));
}

struct FileCase
{
    const char* name;
    const char* file;
    std::map<std::string, std::string> expected; // the map after loading
};

// Readable test names.
void PrintTo(const FileCase& c, std::ostream* os)
{
    *os << c.name;
}

class DevPreferencesFileTest : public DevPreferencesTest, public testing::WithParamInterface<FileCase>
{
};

TEST_P(DevPreferencesFileTest, LoadsAndWritesBackTheSameEntries)
{
    kvntest::WriteFile(m_path, GetParam().file);
    {
        DevPreferences preferences;
        std::map<std::string, std::string> loaded;
        for (const auto& [key, value] : preferences.m_preferences)
            loaded[key.utf8_string()] = value.utf8_string();
        EXPECT_EQ(GetParam().expected, loaded);
    }
    // Another object reads back what the first one wrote.
    DevPreferences again;
    std::map<std::string, std::string> reread;
    for (const auto& [key, value] : again.m_preferences)
        reread[key.utf8_string()] = value.utf8_string();
    EXPECT_EQ(GetParam().expected, reread);
}

INSTANTIATE_TEST_SUITE_P(
    Files, DevPreferencesFileTest,
    testing::Values(
        FileCase{
            "StoredOne", "{\"DissplayIPInServerSelection\": \"1\"}", {{"DissplayIPInServerSelection", "1"}}},
        FileCase{"NumberBecomesText",
                 "{\"DissplayIPInServerSelection\": 1}",
                 {{"DissplayIPInServerSelection", "1"}}},
        FileCase{
            "ExtraMemberStays", "{\"Other\": \"x\"}", {{"DissplayIPInServerSelection", "0"}, {"Other", "x"}}},
        FileCase{"DottedKeyIsOneName",
                 "{\"a.b\": \"1\", \"a\": \"2\"}",
                 {{"DissplayIPInServerSelection", "0"}, {"a.b", "1"}, {"a", "2"}}},
        FileCase{"NonAsciiSurvives",
                 "{\"Name\": \"caf\xC3\xA9\"}",
                 {{"DissplayIPInServerSelection", "0"}, {"Name", "caf\xC3\xA9"}}},
        FileCase{"NestedValueIsEmpty",
                 "{\"Nested\": {\"x\": \"1\"}}",
                 {{"DissplayIPInServerSelection", "0"}, {"Nested", ""}}},
        FileCase{"EmptyFile", "", {{"DissplayIPInServerSelection", "0"}}},
        FileCase{"Broken", "{\"DissplayIPInServerSelection\": ", {{"DissplayIPInServerSelection", "0"}}},
        FileCase{"RootNotObject", "[\"1\", \"2\"]", {{"DissplayIPInServerSelection", "0"}}},
        FileCase{"NotUtf8",
                 "{\"DissplayIPInServerSelection\": \"\xFF\"}",
                 {{"DissplayIPInServerSelection", "0"}}}),
    [](const testing::TestParamInfo<FileCase>& info) { return std::string(info.param.name); });

TEST_F(DevPreferencesTest, CopiesWriteTooAndTheLastOneDecides)
{
    auto first = std::make_unique<DevPreferences>();
    first->m_preferences[DevPrefKeys::g_DevPDissplayIPInServerSelection] = wxS("1");
    DevPreferences copy(*first);
    EXPECT_EQ(wxS("1"), copy.m_preferences[DevPrefKeys::g_DevPDissplayIPInServerSelection]);
    copy = copy;
    EXPECT_EQ(wxS("1"), copy.m_preferences[DevPrefKeys::g_DevPDissplayIPInServerSelection]);
    first->m_preferences[DevPrefKeys::g_DevPDissplayIPInServerSelection] = wxS("2");
    first.reset();
    EXPECT_NE(std::string::npos, kvntest::ReadFile(m_path).find("\"2\""));
}

// A file that cannot be read is left as it is by a store that changes
// nothing; one that saves a change keeps a copy of it aside first, with
// exactly its bytes.
TEST_F(DevPreferencesTest, AnUnreadableFileIsKeptAsideBeforeTheDefaultsReplaceIt)
{
    std::string tooLarge = "{\"DissplayIPInServerSelection\": \"1\"}";
    tooLarge.resize(5u << 20, ' ');
    struct Case
    {
        const char* what;
        std::string bytes;
    };
    const Case cases[] = {
        {"broken", "{\"DissplayIPInServerSelection\": "},
        {"not UTF-8", "{\"DissplayIPInServerSelection\": \"\xFF\"}"},
        {"larger than any preferences file", tooLarge},
    };
    const std::filesystem::path folder = std::filesystem::path(m_path).parent_path();
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        kvntest::WriteFile(m_path, c.bytes);
        {
            DevPreferences preferences;
            EXPECT_EQ(wxS("0"), preferences.m_preferences.at(DevPrefKeys::g_DevPDissplayIPInServerSelection));
        }
        EXPECT_TRUE(kvntest::ReadFile(m_path) == c.bytes) << "a read moves nothing";
        {
            DevPreferences preferences;
            preferences.m_preferences[wxS("Mine")] = wxS("m");
        }
        std::vector<std::string> kept;
        for (const auto& entry : std::filesystem::directory_iterator(folder))
            if (entry.path().filename().string().rfind("devPreferences.json.unreadable-", 0) == 0)
                kept.push_back(entry.path().string());
        ASSERT_EQ(1u, kept.size());
        EXPECT_TRUE(kvntest::ReadFile(kept[0]) == c.bytes);
        EXPECT_EQ((std::map<std::string, std::string>{{"DissplayIPInServerSelection", "0"}, {"Mine", "m"}}),
                  FileEntries());
    }
}

// The file is replaced whole, never rewritten in place: a reader holding the
// old file (here a second link to it) still sees all of the old bytes.
TEST_F(DevPreferencesTest, SavingReplacesTheFileInsteadOfWritingIntoIt)
{
    kvntest::WriteFile(m_path, "{\"DissplayIPInServerSelection\": \"1\"}");
    const std::string other = m_path + ".other-link";
    ASSERT_EQ(0, ::link(m_path.c_str(), other.c_str()));
    {
        DevPreferences preferences;
        preferences.m_preferences[DevPrefKeys::g_DevPDissplayIPInServerSelection] = wxS("2");
    }
    EXPECT_EQ("{\"DissplayIPInServerSelection\": \"1\"}", kvntest::ReadFile(other));
    EXPECT_NE(std::string::npos, kvntest::ReadFile(m_path).find("\"2\""));
}

// What is in the file when the store goes, other than what the store itself
// changed, stays: a hand edit, or another program's, made while it was open.
TEST_F(DevPreferencesTest, ChangesMadeWhileAStoreIsOpenStay)
{
    const std::string key = DevPrefKeys::g_DevPDissplayIPInServerSelection.utf8_string();
    struct Case
    {
        const char* what;
        std::string before;                          // the file the store reads
        std::function<void(DevPreferences&)> change; // the store's own change
        std::string meanwhile;                       // the file when the store goes
        std::map<std::string, std::string> expected; // the file then
    };
    const Case cases[] = {
        {"the store changed nothing",
         "{\"" + key + "\": \"0\"}",
         [](DevPreferences&) {},
         "{\"" + key + "\": \"1\", \"Added\": \"x\"}",
         {{key, "1"}, {"Added", "x"}}},
        {"each changed another entry",
         "{\"" + key + "\": \"0\", \"Other\": \"a\"}",
         [](DevPreferences& p) { p.m_preferences[wxS("Other")] = wxS("b"); },
         "{\"" + key + "\": \"1\", \"Other\": \"a\"}",
         {{key, "1"}, {"Other", "b"}}},
        {"the store removed an entry",
         "{\"" + key + "\": \"0\", \"Gone\": \"a\"}",
         [](DevPreferences& p) { p.m_preferences.erase(wxS("Gone")); },
         "{\"" + key + "\": \"0\", \"Gone\": \"a\", \"Added\": \"x\"}",
         {{key, "0"}, {"Added", "x"}}},
        {"a default the file lost meanwhile is added again",
         "",
         [](DevPreferences&) {},
         "{\"Added\": \"x\"}",
         {{key, "0"}, {"Added", "x"}}},
        {"the file was removed meanwhile",
         "{\"" + key + "\": \"1\"}",
         [](DevPreferences& p) { p.m_preferences[wxS("Mine")] = wxS("m"); },
         "",
         {{key, "0"}, {"Mine", "m"}}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(m_path);
        if (!c.before.empty())
            kvntest::WriteFile(m_path, c.before);
        {
            DevPreferences preferences;
            c.change(preferences);
            std::filesystem::remove(m_path);
            if (!c.meanwhile.empty())
                kvntest::WriteFile(m_path, c.meanwhile);
        }
        EXPECT_EQ(c.expected, FileEntries());
    }
}

// Programs that read the file and then all write it back at once each keep
// what the others wrote.
TEST_F(DevPreferencesTest, ProgramsClosingAtOnceLoseNothing)
{
    constexpr int kPrograms = 8;
    const std::vector<int> results =
        kvntest::RunInChildren(kPrograms,
                               [](int i, const std::function<void()>& together)
                               {
                                   DevPreferences preferences;
                                   preferences.m_preferences[wxString::Format("Program%d", i)] = wxS("1");
                                   together(); // every one has read the file before any writes it
                                   return 0;
                               });
    EXPECT_EQ(std::vector<int>(kPrograms, 0), results);
    const std::map<std::string, std::string> entries = FileEntries();
    for (int i = 0; i < kPrograms; ++i)
        EXPECT_EQ(1u, entries.count("Program" + std::to_string(i))) << "program " << i;
}

// A file damaged while a store was open is not written over: its bytes are
// kept aside before the store's entries replace it.
TEST_F(DevPreferencesTest, AFileDamagedWhileAStoreIsOpenIsKept)
{
    const std::string damaged = "{\"Other\": ";
    {
        DevPreferences preferences;
        preferences.m_preferences[wxS("Mine")] = wxS("m");
        kvntest::WriteFile(m_path, damaged);
    }
    std::vector<std::string> kept;
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(m_path).parent_path()))
        if (entry.path().filename().string().rfind("devPreferences.json.unreadable-", 0) == 0)
            kept.push_back(entry.path().string());
    ASSERT_EQ(1u, kept.size());
    EXPECT_EQ(damaged, kvntest::ReadFile(kept[0]));
    EXPECT_EQ("m", FileEntries()["Mine"]);
}

TEST_F(DevPreferencesTest, UnwritableFileIsNoError)
{
    kvntest::WriteFile(m_path, "{\"DissplayIPInServerSelection\": \"1\"}");
    auto preferences = std::make_unique<DevPreferences>();
    // The path becomes a folder: saving cannot open it and must not throw.
    ASSERT_EQ(0, std::remove(m_path.c_str()));
    ASSERT_EQ(0, system(("mkdir '" + m_path + "'").c_str()));
    EXPECT_NO_THROW(preferences.reset());
}

} // namespace
