/*
 * Checks the settings store against real enciphered files in the configuration directory: what it
 * reads, when it writes, and what survives when several stores, threads or processes use one file.
 * The fixture names the file after the running test and reads it back deciphered, so a test can
 * compare what a store holds with what is on disk. Stores often live in an inner block because the
 * destructor saves too, and a second store then reads the result. A store reads the file when it
 * is constructed, so the point where it is opened, before or after another store's save, decides
 * what it starts from. The tests near the end hold the file's lock from another process and poll
 * for a state instead of sleeping for a fixed time.
 */
#include "kvndatasource/kvnconfig.h"

#include "kvnservices/cryptservice.h"
#include "kvnservices/kvnservicesutil.h"
#include "tests/platform/lockholder.h"
#include "tests/support/testenv.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <sys/syscall.h>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <sys/wait.h>
#include <unistd.h>
#include <sys/stat.h>
#include <vector>
#include <thread>

namespace
{

// Each test works on a file of its own in the configuration directory.
class KVNConfigTest : public testing::Test
{
protected:
    // The test's name in the file name keeps tests from sharing settings. A file left by an
    // earlier run is deleted because the tests count on starting without one; copies kept aside
    // are not touched here, so tests that count those remove them themselves.
    void SetUp() override
    {
        m_name =
            wxString::Format("kvn_config_%s", testing::UnitTest::GetInstance()->current_test_info()->name());
        m_path = KVNServicesUtil::GetConfigDirectory() + m_name;
        DeleteConfigFile();
    }

    // Reads through CryptService and so returns the deciphered text, not the bytes on disk. A
    // failure is recorded with EXPECT because ASSERT cannot be used in a function that returns a
    // value; the caller still gets a string.
    std::string Plain() const
    {
        std::string text;
        EXPECT_TRUE(CryptService::Read(m_path.ToStdWstring(), text)) << "no file at " << m_path;
        return text;
    }

    // Reads and parses the file anew on each call, so two calls around a save show the state
    // before and after it.
    Json::Value Document() const
    {
        Json::Value root;
        Json::CharReaderBuilder builder;
        std::string errors;
        const std::string text = Plain();
        std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &root, &errors)) << errors;
        return root;
    }

    // Enciphers the text as a settings file is, so a test can give the store a file that deciphers
    // well but has unusable contents. The ASSERT leaves only this helper, not the calling test.
    void WritePlain(const std::string& text) const
    {
        ASSERT_TRUE(CryptService::Write(m_path.ToStdWstring(), text));
    }

    // The result is ignored, so a file that is not there is no error.
    void DeleteConfigFile() const { std::remove(m_path.utf8_str()); }

    bool FileExists() const { return kvntest::FileExists(m_path.ToStdString()); }

    // Every save replaces the file with a new one.
    ino_t FileIdentity() const
    {
        struct stat st
        {
        };
        // A missing file gives 0. Comparing inode numbers shows that a save took place even when
        // the contents came out the same, which comparing the text could not.
        return ::stat(m_path.utf8_str(), &st) == 0 ? st.st_ino : 0;
    }

    wxString m_name;
    wxString m_path;
};

// Takes address, name and model in that order; the default model serves tests that do not look at
// it.
KVNConfig::KVNConfigServerEntry Entry(const char* ip, const char* name, const char* model = "M")
{
    return {ip, name, model};
}

TEST_F(KVNConfigTest, MissingFileKeepsDefaultsAndFirstSaveWritesTheStyledDocument)
{
    {
        KVNConfig config(m_name);
        EXPECT_TRUE(config.GetMailBoxAutoLoginState());
        EXPECT_TRUE(config.GetRecentServers().empty());
        EXPECT_TRUE(config.GetCurrentServer().ip.empty());
        EXPECT_EQ(config.GetFilePath(), m_path);
        EXPECT_FALSE(FileExists()) << "nothing is written before the first save";
    }
    // Written by the destructor: empty lists and map as null, three-space
    // indent, members sorted.
    EXPECT_EQ(Plain(), "{\n"
                       "   \"attributes\" : null,\n"
                       "   \"autoLoginState\" : 1,\n"
                       "   \"autoLogins\" : null,\n"
                       "   \"currentServer\" : {\n"
                       "      \"ip\" : \"\",\n"
                       "      \"model\" : \"\",\n"
                       "      \"name\" : \"\"\n"
                       "   },\n"
                       "   \"lastJobSavePath\" : \"\",\n"
                       "   \"recentServers\" : null\n"
                       "}\n");

    // Reads back the document just compared: a null list must load as an empty one, and the 1 of
    // autoLoginState as on.
    KVNConfig reloaded(m_name);
    EXPECT_TRUE(reloaded.GetRecentServers().empty());
    EXPECT_TRUE(reloaded.GetMailBoxAutoLoginState());
}

TEST_F(KVNConfigTest, EverySettingSurvivesAReload)
{
    {
        KVNConfig config(m_name);
        config.AddToRecentServer(Entry("127.0.0.5", "Alpha", "X-100"));
        // The accented letters are given as UTF-8 bytes and compared after the reload, so a loss
        // on the way into the file or out of it would show.
        config.AddToRecentServer({"127.0.0.6", wxString::FromUTF8("Beta \xC3\xA9t\xC3\xA9"), "M"});
        config.SetCurrentServer(Entry("127.0.0.6", "Beta"));
        // The false asks for no save of its own; the value is held and reaches the file with a
        // later save, at the latest when the store goes out of scope.
        config.SetValue("COLOR_MODE", "GRAYSCALE", false);
        config.SetValue("RESOLUTION", "300", false);
        config.SaveMailBoxAutoLogin("127.0.0.5", "Sales", "s3cret");
        config.SaveMailBoxAutoLoginState(false);
        config.SetLastSaveJobPath("/tmp/jobs");
    }
    const Json::Value document = Document();
    ASSERT_TRUE(document["attributes"].isArray());
    EXPECT_EQ(document["attributes"][0]["key"].asString(), "COLOR_MODE") << "attributes in key order";
    EXPECT_EQ(document["autoLogins"][0]["password"].asString(), "s3cret");

    KVNConfig config(m_name);
    const auto recent = config.GetRecentServers();
    ASSERT_EQ(recent.size(), 2u);
    EXPECT_EQ(recent[0].model, "X-100");
    EXPECT_EQ(recent[1].name, wxString::FromUTF8("Beta \xC3\xA9t\xC3\xA9"));
    EXPECT_EQ(config.GetCurrentServer().name, "Beta");
    EXPECT_EQ(config.GetValue("RESOLUTION"), "300");
    wxString mailbox, password;
    ASSERT_TRUE(config.GetMailBoxAutoLogin("127.0.0.5", mailbox, password));
    EXPECT_EQ(mailbox, "Sales");
    EXPECT_EQ(password, "s3cret");
    EXPECT_FALSE(config.GetMailBoxAutoLoginState());
    EXPECT_EQ(config.GetLastSaveJobPath(), "/tmp/jobs");
}

// Looks at the raw bytes instead of going through Plain: neither a stored password nor a member
// name may be readable in them.
TEST_F(KVNConfigTest, TheFileIsNotPlainText)
{
    {
        KVNConfig config(m_name);
        config.SaveMailBoxAutoLogin("127.0.0.5", "Sales", "visible-password");
    }
    const std::string raw = kvntest::ReadFile(m_path.ToStdString());
    EXPECT_EQ(raw.find("visible-password"), std::string::npos);
    EXPECT_EQ(raw.find("autoLogins"), std::string::npos);
}

TEST_F(KVNConfigTest, RecentServers)
{
    KVNConfig config(m_name);
    config.AddToRecentServer(Entry("127.0.0.5", "Alpha"));
    EXPECT_EQ(config.GetCurrentServer().ip, "127.0.0.5") << "the first server becomes current";
    config.AddToRecentServer(Entry("127.0.0.6", "Beta"));
    EXPECT_EQ(config.GetCurrentServer().ip, "127.0.0.5") << "a second one leaves it alone";

    // An address equal to a listed name (case ignored) is not added, but the
    // file is still saved.
    ino_t before = FileIdentity();
    config.AddToRecentServer(Entry("ALPHA", "Other"));
    EXPECT_EQ(config.GetRecentServers().size(), 2u);
    EXPECT_NE(FileIdentity(), before);
    // A new address with a known name is added.
    config.AddToRecentServer(Entry("127.0.0.7", "Alpha"));
    EXPECT_EQ(config.GetRecentServers().size(), 3u);

    // The lookup matches a server's name as well as its address, and names without regard to case,
    // so beta finds Beta.
    EXPECT_TRUE(config.isServerAvailableInRecent("beta"));
    EXPECT_TRUE(config.isServerAvailableInRecent("127.0.0.6"));
    EXPECT_FALSE(config.isServerAvailableInRecent("127.0.0.9"));

    // Removal compares with case and saves only when it removed something.
    config.AddToRecentServer(Entry("host.example", "Host"));
    before = FileIdentity();
    config.RemoveFromRecentServer("HOST.EXAMPLE");
    EXPECT_EQ(config.GetRecentServers().size(), 4u);
    EXPECT_EQ(FileIdentity(), before);
    config.RemoveFromRecentServer("127.0.0.5");
    const auto recent = config.GetRecentServers();
    ASSERT_EQ(recent.size(), 3u);
    EXPECT_EQ(recent[0].ip, "127.0.0.6") << "the order of the rest is kept";
    EXPECT_EQ(config.GetCurrentServer().ip, "127.0.0.5") << "the current server is not touched";
    EXPECT_NE(FileIdentity(), before);
    // A temporary store reads the file afresh, which shows that the removal was saved and not just
    // made in memory.
    EXPECT_EQ(KVNConfig(m_name).GetRecentServers().size(), 3u);
}

TEST_F(KVNConfigTest, ValuesAreCaseSensitiveAndSaveOnlyWhenAsked)
{
    KVNConfig config(m_name);
    config.SetValue("ColorMode", "COLOR", false);
    EXPECT_EQ(config.GetValue("ColorMode"), "COLOR");
    // The key differs from the stored one only in case, and a key that is not found reads as an
    // empty string.
    EXPECT_TRUE(config.GetValue("COLORMODE").empty());
    // There is still no file, because a value set with false stays in memory until something
    // saves.
    EXPECT_FALSE(FileExists());
    config.Flush();
    EXPECT_EQ(Document()["attributes"][0]["value"].asString(), "COLOR");
    config.SetValue("ColorMode", "GRAYSCALE", true);
    EXPECT_EQ(Document()["attributes"][0]["value"].asString(), "GRAYSCALE");
}

TEST_F(KVNConfigTest, AutoLogins)
{
    KVNConfig config(m_name);
    // Both start with a marker so that a failed lookup can be seen to leave the caller's string
    // alone.
    wxString mailbox = "untouched", password = "untouched";
    EXPECT_FALSE(config.GetMailBoxAutoLogin("127.0.0.5", mailbox, password));
    EXPECT_EQ(mailbox, "untouched");

    config.SaveMailBoxAutoLogin("127.0.0.5", "Sales", "one");
    config.SaveMailBoxAutoLogin("127.0.0.5", "Finance", "two");
    ASSERT_EQ(Document()["autoLogins"].size(), 1u) << "an entry for a known address is replaced";
    ASSERT_TRUE(config.GetMailBoxAutoLogin("127.0.0.5", mailbox, password));
    EXPECT_EQ(mailbox, "Finance");
    EXPECT_EQ(password, "two");

    // The removal reaches the file at once: the password does not wait on
    // the disk for some later save.
    EXPECT_TRUE(config.ClearAutoLogin("127.0.0.5"));
    // With its last entry gone the list is written as null again, the same form a new document
    // has.
    EXPECT_TRUE(Document()["autoLogins"].isNull());
    EXPECT_EQ(Plain().find("two"), std::string::npos);
    // The answer tells whether there was something to forget, so a second call for the same
    // address gives false.
    EXPECT_FALSE(config.ClearAutoLogin("127.0.0.5"));
    EXPECT_FALSE(config.GetMailBoxAutoLogin("127.0.0.5", mailbox, password));
}

TEST_F(KVNConfigTest, AutoLoginFollowsAHostNameToItsAddress)
{
    KVNConfig config(m_name);
    config.SaveMailBoxAutoLogin("127.0.0.5", "ByAddress", "a");
    config.SaveMailBoxAutoLogin("printserver", "ByName", "b");
    config.UpdateServerAutoLogin("127.0.0.9", "127.0.0.5");   // dotted entries never move
    config.UpdateServerAutoLogin("127.0.0.8", "PrintServer"); // names compare with case
    config.UpdateServerAutoLogin("127.0.0.7", "printserver");
    wxString mailbox, password;
    EXPECT_TRUE(config.GetMailBoxAutoLogin("127.0.0.5", mailbox, password));
    ASSERT_TRUE(config.GetMailBoxAutoLogin("127.0.0.7", mailbox, password));
    EXPECT_EQ(mailbox, "ByName");
    EXPECT_FALSE(config.GetMailBoxAutoLogin("printserver", mailbox, password));
}

// A file without autoLoginState differs from no file at all: with no file the state is on, here it
// is off. The name left out of currentServer reads as empty while the address beside it is still
// taken.
TEST_F(KVNConfigTest, AMissingStateMemberReadsAsOff)
{
    WritePlain(R"({"currentServer": {"ip": "127.0.0.5"}, "recentServers": null})");
    KVNConfig config(m_name);
    EXPECT_FALSE(config.GetMailBoxAutoLoginState());
    EXPECT_EQ(config.GetCurrentServer().ip, "127.0.0.5");
    EXPECT_TRUE(config.GetCurrentServer().name.empty());
}

TEST_F(KVNConfigTest, UnusableFilesAreIgnoredAndReplacedByTheNextSave)
{
    struct Case
    {
        const char* what;
        std::string plain;
    };
    // These texts are properly enciphered, so the store gets as far as their contents and fails
    // there. In the last case recentServers is well formed, yet the member x, 1,001 arrays deep,
    // makes the reader give up on the document, and the server is not taken either.
    const Case cases[] = {
        {"not JSON", "this is not json"},
        {"JSON but not an object", "[1, 2, 3]"},
        {"wrong member types", R"({"currentServer": 5, "recentServers": {"ip": "x"},
           "attributes": [7, {"key": "K", "value": 3}], "autoLogins": "no",
           "autoLoginState": "on", "lastJobSavePath": []})"},
        // The JSON reader gives up past 1,000 levels.
        {"nested past the reader's depth", std::string(2000, '[') + std::string(2000, ']')},
        {"a member nested past it", R"({"recentServers": [{"ip": "127.0.0.5"}], "x": )" +
                                        std::string(1001, '[') + std::string(1001, ']') + "}"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        WritePlain(c.plain);
        KVNConfig config(m_name);
        EXPECT_TRUE(config.GetRecentServers().empty());
        EXPECT_TRUE(config.GetCurrentServer().ip.empty());
        EXPECT_TRUE(config.GetLastSaveJobPath().empty());
        config.SetValue("K", "V", true);
        // V must stand at index 0 in the case of the wrong types too: neither the 7 nor the
        // numeric value of K may be left in front of it.
        EXPECT_EQ(Document()["attributes"][0]["value"].asString(), "V");
    }

    // Bytes that were never enciphered with our key decipher to noise.
    kvntest::WriteFile(m_path.ToStdString(), "{\"recentServers\": [{\"ip\": \"127.0.0.5\"}]}");
    KVNConfig config(m_name);
    EXPECT_TRUE(config.GetRecentServers().empty());
}

// Files kept aside beside path, oldest name first.
std::vector<std::string> KeptAside(const wxString& path)
{
    const std::filesystem::path file(path.utf8_string());
    const std::string prefix = file.filename().string() + ".unreadable-";
    std::vector<std::string> kept;
    // Searching with rfind from position 0 can match only at the start, which makes it a prefix
    // test. The directory is listed in no particular order, so callers that use an index rely on
    // the sort below.
    for (const auto& entry : std::filesystem::directory_iterator(file.parent_path()))
        if (entry.path().filename().string().rfind(prefix, 0) == 0)
            kept.push_back(entry.path().string());
    std::sort(kept.begin(), kept.end());
    return kept;
}

// A file that cannot be read is kept under a new name before the defaults
// replace it, so the servers and logins it held can still be recovered.
TEST_F(KVNConfigTest, AnUnreadableFileIsKeptAsideBeforeTheDefaultsReplaceIt)
{
    // Keeps the bytes of a good file, so that the shortened and the oversized case are made from
    // real enciphered content.
    std::string enciphered;
    {
        KVNConfig config(m_name);
        config.AddToRecentServer(Entry("127.0.0.5", "Front"));
    }
    enciphered = kvntest::ReadFile(m_path.utf8_string());
    std::string tooLarge = enciphered;
    // 5u << 20 is 5 x 1,048,576 = 5,242,880 bytes: the good content, filled up with spaces.
    tooLarge.resize(5u << 20, ' ');
    struct Case
    {
        const char* what;
        std::string bytes;
    };
    const Case cases[] = {
        {"never enciphered with our key", R"({"recentServers": [{"ip": "127.0.0.5"}]})"},
        {"cut short", enciphered.substr(0, enciphered.size() / 2)},
        {"larger than any settings file", tooLarge},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        // Copies from the case before or from an earlier run would upset the count of one below.
        for (const auto& old : KeptAside(m_path))
            std::remove(old.c_str());
        kvntest::WriteFile(m_path.utf8_string(), c.bytes);
        {
            KVNConfig config(m_name);
            EXPECT_TRUE(config.GetRecentServers().empty());
            // The change is needed: the copy is made by the save that is about to replace the
            // file, not by reading it.
            config.SetValue("K", "V", true);
        }
        const auto kept = KeptAside(m_path);
        ASSERT_EQ(kept.size(), 1u);
        // Compared inside EXPECT_TRUE, which keeps up to 5 MiB of bytes out of a failure message.
        EXPECT_TRUE(kvntest::ReadFile(kept[0]) == c.bytes);
        // The defaults and the change went to the file itself.
        EXPECT_EQ(Document()["attributes"][0]["value"].asString(), "V");
    }
    // A second bad file does not replace the one kept first.
    kvntest::WriteFile(m_path.utf8_string(), "junk");
    {
        KVNConfig config(m_name);
        config.SetValue("K", "V", true);
    }
    // The two are the copy from the last case above, whose loop pass removed the ones before it,
    // and the one made of junk.
    EXPECT_EQ(KeptAside(m_path).size(), 2u);
}

// A store that only reads a damaged file leaves it where it is, byte for
// byte, and says what is wrong with it.
TEST_F(KVNConfigTest, AReadNeverMovesNorReplacesADamagedFile)
{
    const std::string damaged = "not enciphered settings";
    kvntest::WriteFile(m_path.utf8_string(), damaged);
    {
        KVNConfig config(m_name);
        EXPECT_TRUE(config.GetCurrentServer().ip.empty());
        EXPECT_TRUE(config.GetDamage().Contains(m_path)) << config.GetDamage();
    } // goes without a change
    // Checked once the store is gone because the destructor can write as well: for a missing file
    // it writes the defaults even without a change, but a damaged file has to stay.
    EXPECT_EQ(kvntest::ReadFile(m_path.utf8_string()), damaged);
    EXPECT_TRUE(KeptAside(m_path).empty());
    // A store opened later reports the damage again, since the first one left the file as it was.
    EXPECT_TRUE(KVNConfig(m_name).GetDamage().Contains(m_path));
}

// Saves on a damaged file keep one copy per damage, with the file's mode, and
// a few copies at most: the oldest go first.
TEST_F(KVNConfigTest, ADamagedFileIsKeptAsideOncePerDamage)
{
    for (const auto& old : KeptAside(m_path))
        std::remove(old.c_str());
    // Puts a damaged file in place again, as each save replaces it with a good one. The mode 0640
    // differs from the 0600 the store gives its own files, so the check on the copy shows which of
    // the two it took over.
    auto damage = [this](const std::string& bytes)
    {
        kvntest::WriteFile(m_path.utf8_string(), bytes);
        ASSERT_EQ(::chmod(m_path.utf8_str(), 0640), 0);
    };
    // Twenty saves meet the same bytes, and only the first may add a copy.
    for (int i = 0; i < 20; ++i)
    {
        damage("the same damage");
        KVNConfig config(m_name);
        config.SetValue("K", wxString::Format("%d", i), true);
        // The message names the copy in each round, also in those that find one already there.
        EXPECT_TRUE(config.GetDamage().Contains("kept as")) << config.GetDamage();
    }
    auto kept = KeptAside(m_path);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kvntest::ReadFile(kept[0]), "the same damage");
    struct stat st
    {
    };
    ASSERT_EQ(::stat(kept[0].c_str(), &st), 0);
    // The mask leaves the permission bits; st_mode carries the file type as well.
    EXPECT_EQ(st.st_mode & 0777, 0640u);

    for (int i = 1; i <= 5; ++i)
    {
        damage("damage " + std::to_string(i));
        KVNConfig config(m_name);
        config.SetValue("K", "V", true);
    }
    kept = KeptAside(m_path);
    // Six different damages have been met by now, the repeated one and these five. Three copies
    // are kept, so damage 3, 4 and 5 remain, and i + 3 below turns the indexes 0 to 2 into those
    // numbers.
    ASSERT_EQ(kept.size(), 3u);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(kvntest::ReadFile(kept[i]), "damage " + std::to_string(i + 3));
    // The fixture deletes only the settings file, so the copies are removed here.
    for (const auto& old : kept)
        std::remove(old.c_str());
}

// Forgetting a login or a server, or moving a login to its server's address,
// works on the file as another program left it: a store opened before that
// program saved (a panel left open while another program logged in) still
// changes what it finds now.
TEST_F(KVNConfigTest, OperationsApplyToTheFileAsItIsNow)
{
    auto hasLogin = [](KVNConfig& store, const char* ip)
    {
        wxString mailbox, password;
        return store.GetMailBoxAutoLogin(ip, mailbox, password);
    };
    // The steps run in different processes: remember in the other program, remembered in the
    // panel's process to see when that save is on disk, and change there afterwards. The parent
    // runs changed on a new store once both have ended.
    struct Case
    {
        const char* what;
        std::function<void(KVNConfig&)> remember; // by the other program
        std::function<bool(KVNConfig&)> remembered;
        std::function<bool(KVNConfig&)> change; // by the panel, after
        std::function<bool(KVNConfig&)> changed;
    };
    const Case cases[] = {
        {"a mailbox login forgotten",
         [](KVNConfig& other) { other.SaveMailBoxAutoLogin("127.0.0.7", "Sales", "pw-7"); },
         [&](KVNConfig& read) { return hasLogin(read, "127.0.0.7"); },
         [](KVNConfig& panel) { return panel.ClearAutoLogin("127.0.0.7"); },
         [&](KVNConfig& read) { return !hasLogin(read, "127.0.0.7"); }},
        {"a recent server forgotten",
         [](KVNConfig& other) { other.AddToRecentServer(Entry("127.0.0.7", "Back")); },
         [](KVNConfig& read) { return read.isServerAvailableInRecent("127.0.0.7"); },
         [](KVNConfig& panel)
         {
             panel.RemoveFromRecentServer("127.0.0.7");
             return true;
         },
         [](KVNConfig& read) { return !read.isServerAvailableInRecent("127.0.0.7"); }},
        {"a login saved under a host name moved to its address",
         [](KVNConfig& other) { other.SaveMailBoxAutoLogin("printserver", "ByName", "pw-7"); },
         [&](KVNConfig& read) { return hasLogin(read, "printserver"); },
         [](KVNConfig& panel)
         {
             panel.UpdateServerAutoLogin("127.0.0.7", "printserver");
             // Flush puts the move on disk and gives the case its answer, as the update itself is
             // not asked for one.
             return panel.Flush();
         },
         [&](KVNConfig& read) { return hasLogin(read, "127.0.0.7") && !hasLogin(read, "printserver"); }},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        DeleteConfigFile();
        {
            KVNConfig first(m_name);
            first.AddToRecentServer(Entry("127.0.0.2", "Front"));
        }
        // Two programs: both read the file; the other saves, then the panel changes.
        const std::vector<int> results =
            kvntest::RunInChildren(2,
                                   [&](int i, const std::function<void()>& together)
                                   {
                                       // Opened before the two processes meet in together(), so
                                       // both have read the file before either changes it. The
                                       // panel's store therefore knows nothing of what the other
                                       // program is about to save.
                                       KVNConfig store(m_name);
                                       together();
                                       // Child 1 plays the other program, child 0 the panel.
                                       if (i == 1)
                                       {
                                           c.remember(store);
                                           return 0;
                                       }
                                       const bool saved = kvntest::PollUntil(
                                           [&]
                                           {
                                               // Each try needs a new store, because an open one
                                               // still holds what it read at its start. It is set
                                               // read-only since it is there just to look; a save
                                               // as it goes would add another writer to the case.
                                               KVNConfig look(m_name);
                                               look.SetReadOnly(true);
                                               return c.remembered(look);
                                           },
                                           60000);
                                       // The exit codes tell the failures apart: 2 when the other
                                       // program's save was not seen in time, 1 when the panel's
                                       // change answered false.
                                       if (!saved)
                                           return 2;
                                       return c.change(store) ? 0 : 1;
                                   });
        EXPECT_EQ(results, (std::vector<int>{0, 0}));
        KVNConfig read(m_name);
        EXPECT_TRUE(c.changed(read));
        // This server was in the file before both programs started and has to survive the saves of
        // both.
        EXPECT_TRUE(read.isServerAvailableInRecent("127.0.0.2"));
    }
}

// The file holds stored passwords: only its owner may read it, also after a
// rewrite of a file that was once more open.
TEST_F(KVNConfigTest, TheFileIsOwnerOnlyAndStaysSo)
{
    auto mode = [this]
    {
        struct stat st
        {
        };
        EXPECT_EQ(::stat(m_path.utf8_str(), &st), 0);
        return st.st_mode & 0777;
    };
    {
        KVNConfig config(m_name);
        config.SaveMailBoxAutoLogin("127.0.0.5", "Sales", "secret");
    }
    EXPECT_EQ(mode(), 0600u);
    // Opens the file to group and others. The next save must bring it back to 0600 and not carry
    // over the mode it finds, as is done for a copy kept aside.
    ASSERT_EQ(::chmod(m_path.utf8_str(), 0644), 0);
    {
        KVNConfig config(m_name);
        config.SetValue("K", "V", true);
    }
    EXPECT_EQ(mode(), 0600u);
}

// A copy is a store of its own on the same path: its changes do not show in the original. With
// false no save is asked for, so the value can reach the file only through the copy's destructor,
// which is why the copy sits in an inner block.
TEST_F(KVNConfigTest, ACopySavesTheSameFileWhenItGoes)
{
    KVNConfig config(m_name);
    {
        KVNConfig copy(config);
        copy.SetValue("K", "from the copy", false);
        EXPECT_TRUE(config.GetValue("K").empty());
    }
    EXPECT_EQ(Document()["attributes"][0]["value"].asString(), "from the copy");
}

TEST_F(KVNConfigTest, ConcurrentChangesFromSeveralThreads)
{
    KVNConfig config(m_name);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
    {
        threads.emplace_back(
            [&config, t]
            {
                for (int i = 0; i < 200; ++i)
                {
                    // The remainder gives ten keys per thread, each set 20 times in 200 rounds, so
                    // 4 x 10 = 40 attributes are expected at the end.
                    config.SetValue(wxString::Format("key%d_%d", t, i % 10), "v", false);
                    // No login is stored under this name, so the call changes nothing; it goes
                    // through the logins while other threads add theirs.
                    config.UpdateServerAutoLogin("127.0.0.1", "name");
                    config.GetValue("key0_0");
                    // True for i = 0, 50, 100 and 150. The address depends on the thread alone, so
                    // the later calls replace the first entry and four logins remain. These calls
                    // also save, in the midst of the other threads' changes.
                    if (i % 50 == 0)
                        config.SaveMailBoxAutoLogin(wxString::Format("127.0.0.%d", t), "m", "p");
                }
            });
    }
    // The threads have to end before the Flush, or the last save could miss some of their changes.
    for (auto& thread : threads)
        thread.join();
    config.Flush();
    EXPECT_EQ(Document()["attributes"].size(), 40u);
    EXPECT_EQ(Document()["autoLogins"].size(), 4u);
}

// Programs keep the file at the same time, each from what it read at its
// start: a store that saves its own change keeps what another one stored
// meanwhile, and what this store changed wins for its own settings only.
TEST_F(KVNConfigTest, ASaveKeepsWhatAnotherStoreSavedMeanwhile)
{
    // The check runs twice: on the panel's own store right after its save, and on a store opened
    // once the panel is gone. The first shows that the merged settings are held in memory, the
    // second that they are on disk.
    struct Case
    {
        const char* what;
        std::function<void(KVNConfig&)> otherChange;
        std::function<void(KVNConfig&)> check;
    };
    // The last case is the one where both stores change the same setting: the other writes 600,
    // the panel then saves 300, and 300 has to stay. In the rest the panel has not touched what
    // the other changed, so the other's value is kept.
    const Case cases[] = {
        {"the current server set by hand",
         [](KVNConfig& other) { other.SetCurrentServer(Entry("127.2.2.6", "Set by hand")); },
         [](KVNConfig& read)
         {
             EXPECT_EQ(read.GetCurrentServer().ip, "127.2.2.6");
             EXPECT_EQ(read.GetCurrentServer().name, "Set by hand");
         }},
        {"a server remembered by another host",
         [](KVNConfig& other) { other.AddToRecentServer(Entry("127.0.0.3", "Second")); },
         [](KVNConfig& read)
         {
             ASSERT_EQ(read.GetRecentServers().size(), 2u);
             EXPECT_EQ(read.GetRecentServers()[1].ip, "127.0.0.3");
             // The first server added became the current one, and merging in a second must not
             // change that.
             EXPECT_EQ(read.GetCurrentServer().ip, "127.0.0.2");
         }},
        {"a server forgotten by another host",
         [](KVNConfig& other) { other.RemoveFromRecentServer("127.0.0.2"); },
         [](KVNConfig& read) { EXPECT_TRUE(read.GetRecentServers().empty()); }},
        {"a mailbox login remembered",
         [](KVNConfig& other) { other.SaveMailBoxAutoLogin("127.0.0.3", "Sales", "s3cret"); },
         [](KVNConfig& read)
         {
             wxString mailbox, password;
             ASSERT_TRUE(read.GetMailBoxAutoLogin("127.0.0.3", mailbox, password));
             EXPECT_EQ(password, "s3cret");
         }},
        {"a mailbox login forgotten", [](KVNConfig& other) { other.ClearAutoLogin("127.0.0.2"); },
         [](KVNConfig& read)
         {
             wxString mailbox, password;
             EXPECT_FALSE(read.GetMailBoxAutoLogin("127.0.0.2", mailbox, password));
         }},
        {"the last save folder", [](KVNConfig& other) { other.SetLastSaveJobPath("/srv/scans"); },
         [](KVNConfig& read) { EXPECT_EQ(read.GetLastSaveJobPath(), "/srv/scans"); }},
        {"the same setting, changed before this store's own change",
         [](KVNConfig& other) { other.SetValue("RESOLUTION", "600", true); },
         [](KVNConfig& read) { EXPECT_EQ(read.GetValue("RESOLUTION"), "300"); }},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        DeleteConfigFile();
        {
            KVNConfig first(m_name);
            // This server and the login after it give the cases something to forget.
            first.AddToRecentServer(Entry("127.0.0.2", "Front"));
            first.SaveMailBoxAutoLogin("127.0.0.2", "Front desk", "old");
        }
        {
            KVNConfig panel(m_name); // open for the whole case, as a scan panel is
            {
                // This store ends before the panel saves, so its change is on disk by then even if
                // the setter did not save by itself.
                KVNConfig other(m_name);
                c.otherChange(other);
            }
            // The panel still holds the settings from before the other store's change. Writing
            // those out as they are would undo that change, so the save has to take in the file's
            // present contents first.
            panel.SetValue("RESOLUTION", "300", true);
            // Made after the save and not saved itself, it must still be held below and is written
            // when the panel goes.
            panel.SetValue("COLOR_MODE", "GRAYSCALE", false);
            EXPECT_EQ(panel.GetValue("COLOR_MODE"), "GRAYSCALE");
            c.check(panel); // the store holds what it saved
        }                   // saves once more as it goes
        KVNConfig read(m_name);
        c.check(read);
        EXPECT_EQ(read.GetValue("RESOLUTION"), "300");
        EXPECT_EQ(read.GetValue("COLOR_MODE"), "GRAYSCALE");
    }
}

// Stores that save in several processes at once lose none of each other's
// changes: every save reads, changes and replaces the file under its lock.
TEST_F(KVNConfigTest, StoresOfSeveralProcessesSavingAtOnceLoseNothing)
{
    constexpr int kProcesses = 4;
    constexpr int kChanges = 25;
    std::vector<pid_t> children;
    // Each child opens its own store after the fork, so the processes have nothing but the file
    // and its lock to keep their saves apart.
    for (int p = 0; p < kProcesses; ++p)
    {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        // _exit ends the child without running destructors, so the store has to leave its inner
        // block first. It also keeps the child from going on into the parent's part of the test.
        if (pid == 0)
        {
            {
                KVNConfig config(m_name); // read once, at the start
                for (int i = 0; i < kChanges; ++i)
                {
                    // The process number in the key keeps the children from writing the same
                    // setting, so each of the 4 x 25 = 100 values must be found at the end.
                    config.SetValue(wxString::Format("p%d_%d", p, i), "v", true);
                    // True for i = 0, 5, 10, 15 and 20, with addresses that differ between
                    // processes and rounds.
                    if (i % 5 == 0)
                        config.AddToRecentServer(Entry(wxString::Format("127.0.%d.%d", p, i).c_str(), "S"));
                }
            }
            ::_exit(0);
        }
        children.push_back(pid);
    }
    for (const pid_t pid : children)
    {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        // The exit status means something only for a child that ended by itself, so WIFEXITED is
        // asked first.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    KVNConfig read(m_name);
    for (int p = 0; p < kProcesses; ++p)
        for (int i = 0; i < kChanges; ++i)
            EXPECT_EQ(read.GetValue(wxString::Format("p%d_%d", p, i)), "v") << p << " " << i;
    // 4 x 25 / 5 = 20 servers, five from each process. A save that wrote back an old list would
    // leave fewer.
    EXPECT_EQ(read.GetRecentServers().size(), static_cast<size_t>(kProcesses * kChanges / 5));
}

// A store that cannot save keeps its changes for the next save, and the
// file stays as it was meanwhile.
TEST_F(KVNConfigTest, AFailedSaveLeavesTheFileAsItWasAndKeepsTheChange)
{
    {
        KVNConfig config(m_name);
        config.SetCurrentServer(Entry("127.0.0.2", "Front"));
    }
    const std::string before = kvntest::ReadFile(m_path.utf8_string());
    KVNConfig config(m_name);
    const std::string lock = m_path.utf8_string() + ".lock";
    // An earlier save may have left its lock file here, and mkdir fails where that name is already
    // in use. A directory in its place cannot serve as the lock file, so the save below must fail.
    std::remove(lock.c_str());
    ASSERT_EQ(::mkdir(lock.c_str(), 0700), 0); // no lock can be taken
    EXPECT_FALSE(config.SetCurrentServer(Entry("127.0.0.3", "Back")));
    EXPECT_TRUE(kvntest::ReadFile(m_path.utf8_string()) == before);
    ASSERT_EQ(::rmdir(lock.c_str()), 0);
    // The change is not made again: Flush writes what the store kept from the failed save, now
    // that the lock can be taken.
    EXPECT_TRUE(config.Flush());
    EXPECT_EQ(KVNConfig(m_name).GetCurrentServer().ip, "127.0.0.3");
}

// The store of a window's process: what its saves told, as they tell it
// from the store's worker.
class RecordedSaves : public KVNConfig::SaveObserver
{
public:
    // Comes from the store's worker while the test reads from its own thread, so both vectors are
    // touched only under the mutex.
    void SaveWaiting(pid_t holder) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_holders.push_back(holder);
    }
    void SaveEnded(const KVNConfig::SaveOutcome& outcome) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_outcomes.push_back(outcome);
    }
    std::vector<pid_t> Holders()
    {
        // The list is copied while the lock is held; a reference would let the caller read it
        // while the worker appends.
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_holders;
    }
    // The count-th save's end, once it is told.
    bool WaitForEnd(size_t count, KVNConfig::SaveOutcome& outcome)
    {
        // Each try takes the lock and gives it back. Held through the whole wait, it would keep
        // SaveEnded from adding the very outcome that is awaited.
        const bool ended = kvntest::PollUntil(
            [&]
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                return m_outcomes.size() >= count;
            },
            60000);
        std::lock_guard<std::mutex> lock(m_mutex);
        // The count starts at 1, so the second save is found at index 1. After a timeout the
        // caller's outcome is left as it was.
        if (ended)
            outcome = m_outcomes[count - 1];
        return ended;
    }

private:
    // Guards both vectors below.
    std::mutex m_mutex;
    std::vector<pid_t> m_holders;
    std::vector<KVNConfig::SaveOutcome> m_outcomes;
};

// While one thread's save waits for another process that holds the file,
// the other threads (the connect sequence on a pool thread, the window)
// read and change the store at once; what they change is kept, held and
// saved with the next save, never lost to the save that was waiting.
TEST_F(KVNConfigTest, OtherThreadsUseTheStoreWhileASaveWaitsForAnotherProcess)
{
    KVNConfig config(m_name);
    // Saved while the lock is still free, under a host name, so that a second thread can move it
    // later while a save is waiting.
    config.SaveMailBoxAutoLogin("printer.local", "Box", "pw");
    // From here until Release another process holds the file, so a save has to wait.
    kvntest::LockHolderProcess holder(m_path.utf8_string());
    ASSERT_TRUE(holder.Holding());

    // Zero is no thread's number, so the poll below can tell that the saving thread has not
    // started yet.
    std::atomic<pid_t> saver{0};
    auto saved = std::async(std::launch::async,
                            [&]
                            {
                                // The kernel's number for this one thread, which lets the poll
                                // watch it. Once it is seen asleep the save has begun; changes
                                // made earlier than that could be written along with it, and the
                                // checks below would prove nothing.
                                saver = static_cast<pid_t>(::syscall(SYS_gettid));
                                return config.SetCurrentServer(Entry("127.0.0.5", "Waited"));
                            });
    // The save sleeps between its tries for the lock.
    ASSERT_TRUE(kvntest::PollUntil(
        [&] { return saver != 0 && kvntest::ThreadWaitsIn(saver, SYS_clock_nanosleep); }, 20000));
    auto used = std::async(std::launch::async,
                           [&]
                           {
                               config.UpdateServerAutoLogin("127.0.0.9", "printer.local");
                               config.SetValue("Resolution", "300", false);
                               return config.GetCurrentServer().ip;
                           });
    // The second thread has 20 seconds to finish, so a store that stays locked fails the check
    // instead of blocking the test here.
    const bool usedAtOnce = used.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    // The test goes on after a failure here. Leaving at once would destroy the futures before the
    // holder, and a future from std::async waits for its thread, which would still be waiting for
    // the lock.
    EXPECT_TRUE(usedAtOnce) << "the store stayed locked while its save waited for another process";
    // Has to come before both get() calls: the save cannot finish while the other process holds
    // the file.
    holder.Release();
    EXPECT_TRUE(saved.get());
    EXPECT_EQ(used.get(), "127.0.0.5");

    // Made after the save began: held, kept, saved by the next save.
    EXPECT_EQ(config.GetValue("Resolution"), "300");
    wxString mailbox, password;
    EXPECT_TRUE(config.GetMailBoxAutoLogin("127.0.0.9", mailbox, password));
    // So far the file has the server from the save that waited; the resolution and the moved login
    // follow with the Flush.
    EXPECT_EQ(Document()["currentServer"]["ip"].asString(), "127.0.0.5");
    ASSERT_TRUE(config.Flush());
    KVNConfig reread(m_name);
    EXPECT_EQ(reread.GetValue("Resolution"), "300");
    EXPECT_TRUE(reread.GetMailBoxAutoLogin("127.0.0.9", mailbox, password));
    EXPECT_FALSE(reread.GetMailBoxAutoLogin("printer.local", mailbox, password));
}

// With an observer the caller never waits: the save runs on the store's
// worker, tells whom it waits for, and then holds what the file holds (also
// what another program saved before) and what changed meanwhile.
TEST_F(KVNConfigTest, AnObservedSaveRunsOnTheStoresWorkerAndTellsItsWait)
{
    KVNConfig config(m_name);
    {
        // Saves after config has read the file, so config learns of this server only when its own
        // save takes in the file's contents.
        KVNConfig other(m_name);
        other.AddToRecentServer(Entry("127.0.0.7", "Other"));
    }
    const auto saves = std::make_shared<RecordedSaves>();
    config.SetSaveObserver(saves);
    kvntest::LockHolderProcess holder(m_path.utf8_string());
    ASSERT_TRUE(holder.Holding());
    const std::string before = kvntest::ReadFile(m_path.utf8_string());

    // True cannot mean saved here, as another process holds the file; how the save went comes
    // later through SaveEnded. The new value can be read from the store at once.
    EXPECT_TRUE(config.SetCurrentServer(Entry("127.0.0.5", "Chosen")));
    EXPECT_EQ(config.GetCurrentServer().ip, "127.0.0.5");
    // The reported wait shows that the save has begun. Without it Resolution below might still
    // become part of this save.
    ASSERT_TRUE(kvntest::PollUntil([&] { return !saves->Holders().empty(); }, 20000));
    EXPECT_EQ(saves->Holders().front(), holder.Pid());
    config.SetValue("Resolution", "300", false);
    EXPECT_EQ(kvntest::ReadFile(m_path.utf8_string()), before);

    holder.Release();
    KVNConfig::SaveOutcome outcome;
    ASSERT_TRUE(saves->WaitForEnd(1, outcome));
    EXPECT_TRUE(outcome.saved);
    EXPECT_FALSE(outcome.cancelled);
    EXPECT_EQ(Document()["currentServer"]["ip"].asString(), "127.0.0.5");
    EXPECT_EQ(Document()["recentServers"][0]["ip"].asString(), "127.0.0.7");
    EXPECT_FALSE(Document()["attributes"].isArray()) << "a change made after the save began was written";
    // The one entry is Other, taken over from the file. Setting the current server did not add
    // Chosen to the recent ones.
    ASSERT_EQ(config.GetRecentServers().size(), 1u);
    EXPECT_EQ(config.GetValue("Resolution"), "300");

    // With the observer set, the end of this save is known from its second outcome, so the file is
    // read only after that.
    EXPECT_TRUE(config.Flush());
    ASSERT_TRUE(saves->WaitForEnd(2, outcome));
    EXPECT_TRUE(outcome.saved);
    EXPECT_EQ(Document()["attributes"][0]["value"].asString(), "300");
}

// Stop waiting ends the wait with nothing written; the changes stay, and
// are saved by the next save or when the store goes.
TEST_F(KVNConfigTest, AStoppedWaitWritesNothingAndKeepsTheChanges)
{
    struct Case
    {
        const char* then;
        // Gets the pointer by reference so that a case can destroy the store itself; for this the
        // store is made on the heap below.
        std::function<void(std::unique_ptr<KVNConfig>&)> finish;
    };
    const Case cases[] = {
        {"the next change",
         [](std::unique_ptr<KVNConfig>& config) { config->SetValue("Resolution", "300", true); }},
        {"the store going", [](std::unique_ptr<KVNConfig>& config) { config.reset(); }},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.then);
        DeleteConfigFile();
        auto config = std::make_unique<KVNConfig>(m_name);
        const auto saves = std::make_shared<RecordedSaves>();
        config->SetSaveObserver(saves);
        // Held by a pointer so that the lock can be given up partway through the case.
        auto holder = std::make_unique<kvntest::LockHolderProcess>(m_path.utf8_string());
        ASSERT_TRUE(holder->Holding());

        config->SaveMailBoxAutoLogin("127.0.0.5", "Box", "pw");
        // The wait must have been reported before it is stopped, or there might be no wait yet for
        // StopWaiting to end.
        ASSERT_TRUE(kvntest::PollUntil([&] { return !saves->Holders().empty(); }, 20000));
        config->StopWaiting();
        KVNConfig::SaveOutcome outcome;
        ASSERT_TRUE(saves->WaitForEnd(1, outcome));
        EXPECT_FALSE(outcome.saved);
        EXPECT_TRUE(outcome.cancelled);
        // A cancelled save carries an error text too, so saved and cancelled have to be read to
        // tell it from a failure.
        EXPECT_FALSE(outcome.error.empty());
        EXPECT_FALSE(FileExists()) << "a stopped wait wrote the file";
        // The lock must be free before the finishing step, whose save would otherwise wait again.
        holder.reset();

        c.finish(config);
        // Only the store that still exists reports a second outcome to wait for. When the store
        // goes, its save has to be finished by the time reset returns, as the file is read right
        // after.
        if (config)
        {
            ASSERT_TRUE(saves->WaitForEnd(2, outcome));
        }
        wxString mailbox, password;
        // Read by a new store, so the login comes from the file and not from the memory of the
        // store that was stopped.
        EXPECT_TRUE(KVNConfig(m_name).GetMailBoxAutoLogin("127.0.0.5", mailbox, password));
        EXPECT_EQ(mailbox, "Box");
    }
}

} // namespace
