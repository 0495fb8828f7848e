// The mapping manager: queries and changes of the mappings, and what each
// change leaves in the mapping file.

#include "dirlink/ui/dirlinkmanager.h"
#include "tests/platform/mutexholder.h"
#include "tests/support/testenv.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// Parameters run in the order the tests vary them, not in the member order of MailboxIdentity: the
// aggregate takes ip, server name, mailbox, mailbox name, password. Swapping two arguments still
// compiles, because they are all strings. The lookup tests rely on ip and mailbox alone picking
// the mapping; the names and the password have defaults, so a call spells them out only where they
// matter.
MailboxIdentity Identity(const char* ip, const char* mailbox, const char* password = "pw",
                         const char* serverName = "Server", const char* mailboxName = "Box")
{
    return MailboxIdentity{ip, serverName, mailbox, mailboxName, password};
}

// Builds the request to add or replace a mapping: mapped is 1, and the two statuses are stored
// with the folder and the server. Map(2, 1) therefore asks for a folder record with status 2 on a
// server with status 1.
MappingState Map(int32_t folderStatus = 1, int32_t serverStatus = 1)
{
    MappingState s;
    s.mapped = 1;
    s.folderStatus = folderStatus;
    s.serverStatus = serverStatus;
    return s;
}

// Builds the request to remove a mapping. Only mapped is set, since a removal is identified by the
// ip and mailbox passed beside it; callers pass an empty folder for the same reason.
MappingState Unmap()
{
    MappingState s;
    s.mapped = 0;
    return s;
}

// Each test gets a new fixture object and so starts with an empty m_servers, the in-memory list
// that DoDirlink changes. File(), FileIdentity() and ReadFile() look at the other side, the file
// on disk, as raw text, as inode number and as parsed records. Checking both sides tells a change
// that stayed in memory from one that was stored.
class DirlinkManagerTest : public ::testing::Test
{
protected:
    std::string FilePath() const
    {
        return std::string(XMLReadWrite::GetInstance().GetXMLFilePath().utf8_str());
    }
    std::string File() const { return kvntest::ReadFile(FilePath()); }
    // Every write replaces the file with a new one.
    ino_t FileIdentity() const
    {
        struct stat st
        {
        };
        // The inode number tells a rewrite with identical bytes from no write at all, which
        // comparing the text cannot. A file that cannot be examined counts as 0.
        return ::stat(FilePath().c_str(), &st) == 0 ? st.st_ino : 0;
    }
    // Parses into a new list, so nothing held in m_servers can hide a value that never reached the
    // disk.
    ServerSettingsList ReadFile() const
    {
        ServerSettingsList servers;
        XMLReadWrite::GetInstance().ReadServerSettingsFromXML(servers);
        return servers;
    }
    ServerSettingsList m_servers;
};

TEST_F(DirlinkManagerTest, QueryReportsMappingAndPasswordState)
{
    ASSERT_EQ(DirlinkManager::DoDirlink(m_servers, Identity("10.0.0.1", "m", "right"), "/f1", Map(2, 1)), 0);
    ASSERT_EQ(DirlinkManager::DoDirlink(m_servers, Identity("10.0.0.3", "m", "right"), "/f3", Map(1, 3)), 0);

    struct Case
    {
        const char* ip;
        const char* mailbox;
        const char* password;
        int32_t mapped;
        const char* folder;
        int32_t folderStatus;
        int32_t serverStatus;
    } cases[] = {
        // Not mapped: only "mapped" changes; the rest keeps the caller's values.
        {"127.0.0.9", "m", "right", 0, "caller", -7, -8},
        {"10.0.0.1", "other", "right", 0, "caller", -7, -8},
        {"10.0.0.1", "M", "right", 0, "caller", -7, -8},
        // Logged-in server: the passwords are compared.
        {"10.0.0.1", "m", "right", 1, "/f1", 2, 1},
        {"10.0.0.1", "m", "Right", 1, "/f1", 2, 4},
        {"10.0.0.1", "m", "", 1, "/f1", 2, 4},
        // Unreachable server: no comparison.
        {"10.0.0.3", "m", "wrong", 1, "/f3", 1, 3},
    };
    for (const Case& c : cases)
    {
        wxString folder = wxS("caller");
        MappingState state;
        state.mapped = 99;
        state.folderStatus = -7;
        state.serverStatus = -8;
        DirlinkManager::GetDirlinkInfo(m_servers, Identity(c.ip, c.mailbox, c.password), folder, state);
        SCOPED_TRACE(std::string(c.ip) + " " + c.mailbox + " " + c.password);
        EXPECT_EQ(state.mapped, c.mapped);
        EXPECT_EQ(folder, wxString::FromUTF8(c.folder));
        EXPECT_EQ(state.folderStatus, c.folderStatus);
        EXPECT_EQ(state.serverStatus, c.serverStatus);
    }
    // A mismatch changes nothing stored.
    EXPECT_EQ(m_servers[0].m_mapMappedFolders.at(wxS("m")).m_strPassword, wxS("right"));
}

TEST_F(DirlinkManagerTest, AddingAppendsNewServersAndKeepsKnownOnes)
{
    DirlinkManager::DoDirlink(m_servers, Identity("10.0.0.2", "b", "pb", "Second"), "/b", Map(1, 1));
    DirlinkManager::DoDirlink(m_servers, Identity("10.0.0.1", "a", "pa", "First"), "/a", Map(1, 3));
    // Known server, another name and status in the request: the record keeps its own.
    DirlinkManager::DoDirlink(m_servers, Identity("10.0.0.2", "c", "pc", "Renamed"), "/c", Map(2, 3));

    const ServerSettingsList file = ReadFile();
    ASSERT_EQ(file.size(), 2u);
    EXPECT_EQ(file[0].m_strNameIP, wxS("10.0.0.2"));
    EXPECT_EQ(file[0].m_strDisplayName, wxS("Second"));
    EXPECT_EQ(file[0].m_nStatus, 1);
    EXPECT_EQ(file[0].m_mapMappedFolders.size(), 2u);
    // The folder status belongs to the mapping, so the new mailbox gets the requested 2 even
    // though the server record ignores the requested 3 and stays at 1.
    EXPECT_EQ(file[0].m_mapMappedFolders.at(wxS("c")).m_nStatus, 2);
    EXPECT_EQ(file[1].m_strNameIP, wxS("10.0.0.1"));
    EXPECT_EQ(file[1].m_strDisplayName, wxS("First"));
    EXPECT_EQ(file[1].m_nStatus, 3);
    EXPECT_EQ(file[1].m_mapMappedFolders.at(wxS("a")).m_strPassword, wxS("pa"));
}

// Mailboxes are keyed by their id within a server, so a second request for "m" must overwrite
// name, password, folder and status together and leave one entry, not two.
TEST_F(DirlinkManagerTest, AddingAnExistingMappingReplacesIt)
{
    DirlinkManager::DoDirlink(m_servers, Identity("s", "m", "old", "S", "Old name"), "/old", Map(1));
    DirlinkManager::DoDirlink(m_servers, Identity("s", "m", "new", "S", "New name"), "/new", Map(2));
    const ServerSettingsList file = ReadFile();
    ASSERT_EQ(file.size(), 1u);
    ASSERT_EQ(file[0].m_mapMappedFolders.size(), 1u);
    const MappedFolderSettings& m = file[0].m_mapMappedFolders.at(wxS("m"));
    EXPECT_EQ(m.m_strMailboxName, wxS("New name"));
    EXPECT_EQ(m.m_strPassword, wxS("new"));
    EXPECT_EQ(m.m_strFolder, wxS("/new"));
    EXPECT_EQ(m.m_nStatus, 2);
}

// The middle one of three servers is removed, which checks that its neighbours keep their order:
// s1, s2, s3 becomes s1, s3. A server without mappings has no record, in memory or in the file.
TEST_F(DirlinkManagerTest, RemovingTheLastMappingRemovesTheServer)
{
    DirlinkManager::DoDirlink(m_servers, Identity("s1", "a"), "/a", Map());
    DirlinkManager::DoDirlink(m_servers, Identity("s2", "b"), "/b", Map());
    DirlinkManager::DoDirlink(m_servers, Identity("s3", "c"), "/c", Map());
    DirlinkManager::DoDirlink(m_servers, Identity("s2", "b"), wxString(), Unmap());

    ASSERT_EQ(m_servers.size(), 2u);
    EXPECT_EQ(m_servers[0].m_strNameIP, wxS("s1"));
    EXPECT_EQ(m_servers[1].m_strNameIP, wxS("s3"));
    const ServerSettingsList file = ReadFile();
    ASSERT_EQ(file.size(), 2u);
    EXPECT_EQ(file[1].m_strNameIP, wxS("s3"));
}

TEST_F(DirlinkManagerTest, RemovingWhatIsNotMappedRewritesTheFileUnchanged)
{
    DirlinkManager::DoDirlink(m_servers, Identity("s1", "a"), "/a", Map());
    const std::string before = File();

    // The two ways to miss: a known server without that mailbox, and an unknown server with a
    // mailbox id that exists elsewhere. Neither may leave behind an empty server record or an
    // empty mapping, which the comparison with the earlier text would reveal.
    for (const MailboxIdentity& id : {Identity("s1", "zz"), Identity("nowhere", "a")})
    {
        const ino_t written = FileIdentity();
        EXPECT_EQ(DirlinkManager::DoDirlink(m_servers, id, wxString(), Unmap()), 0);
        EXPECT_EQ(File(), before) << id.serverIP << "/" << id.mailbox;
        EXPECT_NE(FileIdentity(), written) << "rewritten";
    }
    EXPECT_EQ(m_servers.size(), 1u);
}

TEST_F(DirlinkManagerTest, DuplicateServersResolveToTheFirst)
{
    // The duplicates are built by hand because DoDirlink reuses the record of a known address and
    // would not create a second one. Only the second record holds the mapping, so a search that
    // went on past the first would find it.
    m_servers.resize(2);
    m_servers[0].m_strNameIP = m_servers[1].m_strNameIP = wxS("dup");
    m_servers[0].m_nStatus = m_servers[1].m_nStatus = 1;
    m_servers[1].m_mapMappedFolders[wxS("m")].m_strFolder = wxS("/second");

    wxString folder;
    MappingState state;
    DirlinkManager::GetDirlinkInfo(m_servers, Identity("dup", "m"), folder, state);
    EXPECT_EQ(state.mapped, 0) << "only the first record is looked at";

    // The change follows the same rule as the query: "m" goes into the first record, and the entry
    // in the second keeps "/second".
    DirlinkManager::DoDirlink(m_servers, Identity("dup", "m"), "/first", Map());
    EXPECT_EQ(m_servers[0].m_mapMappedFolders.at(wxS("m")).m_strFolder, wxS("/first"));
    EXPECT_EQ(m_servers[1].m_mapMappedFolders.at(wxS("m")).m_strFolder, wxS("/second"));
}

TEST_F(DirlinkManagerTest, FailedWriteIsReported)
{
    kvntest::FileSizeLimit full(1); // the mapping file cannot be written
    // DoDirlink returns 0 when the change is stored and 1 when it is not. The list is changed even
    // on failure, so a caller that gets 1 holds a mapping that the file lacks.
    EXPECT_EQ(DirlinkManager::DoDirlink(m_servers, Identity("s", "m"), "/f", Map()), 1);
    EXPECT_EQ(m_servers.size(), 1u) << "the change stays in memory";
}

// Folders are compared as plain strings, without folding case or normalising the path: a trailing
// slash is enough to make another folder. Both servers are asked for, so the search has to go
// beyond the first record, and an empty list yields false.
TEST_F(DirlinkManagerTest, MappedFolderComparisonIsExact)
{
    DirlinkManager::DoDirlink(m_servers, Identity("s1", "a"), "/data/Scans", Map());
    DirlinkManager::DoDirlink(m_servers, Identity("s2", "b"), "/data/other", Map());
    EXPECT_TRUE(DirlinkManager::IsMappedFolder(m_servers, "/data/Scans"));
    EXPECT_TRUE(DirlinkManager::IsMappedFolder(m_servers, "/data/other"));
    EXPECT_FALSE(DirlinkManager::IsMappedFolder(m_servers, "/data/scans"));
    EXPECT_FALSE(DirlinkManager::IsMappedFolder(m_servers, "/data/Scans/"));
    EXPECT_FALSE(DirlinkManager::IsMappedFolder(ServerSettingsList(), "/data/Scans"));
}

// The list a window works on was read when it opened; a change made through
// it keeps what other programs stored in the file since.
TEST_F(DirlinkManagerTest, AChangeKeepsWhatOtherProgramsStoredMeanwhile)
{
    // One way the file can change behind an open window. otherChange edits the parsed file as the
    // other program would, and check looks at the result after the window has added its own
    // mapping for s3.
    struct Case
    {
        const char* what;
        std::function<void(ServerSettingsList&)> otherChange;
        std::function<void(const ServerSettingsList&)> check;
    };
    const Case cases[] = {
        {"a mapping added",
         [](ServerSettingsList& file)
         {
             file.emplace_back();
             file.back().m_strNameIP = wxS("s2");
             file.back().m_mapMappedFolders[wxS("b")].m_strFolder = wxS("/b");
         },
         [](const ServerSettingsList& file)
         {
             ASSERT_EQ(file.size(), 3u);
             EXPECT_EQ(file[1].m_mapMappedFolders.at(wxS("b")).m_strFolder, wxS("/b"));
         }},
        {"a mapping removed", [](ServerSettingsList& file) { file.erase(file.begin()); },
         [](const ServerSettingsList& file)
         {
             ASSERT_EQ(file.size(), 1u);
             EXPECT_EQ(file[0].m_strNameIP, wxS("s3"));
         }},
        {"a password changed",
         [](ServerSettingsList& file) { file[0].m_mapMappedFolders.at(wxS("a")).SetPassword(wxS("new")); },
         [](const ServerSettingsList& file)
         { EXPECT_EQ(file.at(0).m_mapMappedFolders.at(wxS("a")).m_strPassword, wxS("new")); }},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        // Each case has to begin without a mapping file, or the servers left by the case before
        // would upset the expected counts and positions.
        std::remove(FilePath().c_str());
        ServerSettingsList window;
        ASSERT_EQ(DirlinkManager::DoDirlink(window, Identity("s1", "a", "old"), "/a", Map()), 0);
        // Another program's read, change and write.
        ServerSettingsList file = ReadFile();
        c.otherChange(file);
        ASSERT_TRUE(XMLReadWrite::GetInstance().WriteServerSettingsToXML(file));

        ASSERT_EQ(DirlinkManager::DoDirlink(window, Identity("s3", "c"), "/c", Map()), 0);
        const ServerSettingsList after = ReadFile();
        c.check(after);
        // An ASSERT inside the check lambda only leaves the lambda, so the test runs on after it
        // fails. This one keeps back() from being called on an empty list.
        ASSERT_FALSE(after.empty());
        EXPECT_EQ(after.back().m_mapMappedFolders.at(wxS("c")).m_strFolder, wxS("/c"));
        // The list ends up with s1 and s3 in all three cases: the merge takes place on the way to
        // the file, and the other program's change is not brought into the window's list.
        EXPECT_EQ(window.size(), 2u) << "the window's list has its own change";
    }

    // A file that cannot be read is not replaced by one without its mappings.
    const std::string tooLarge =
        "<Dirlink>" + std::string(XMLReadWrite::kMaxMappingFileSize, ' ') + "</Dirlink>";
    // The text is well-formed XML and exceeds the limit only by the length of its two tags, so its
    // size is the one reason for the read to fail.
    kvntest::WriteFile(FilePath(), tooLarge);
    ServerSettingsList window;
    EXPECT_EQ(DirlinkManager::DoDirlink(window, Identity("s4", "d"), "/d", Map()), 1);
    // Compared inside EXPECT_TRUE so that a failure does not print the whole oversized text.
    EXPECT_TRUE(File() == tooLarge);
}

// GetServers() hands out one list shared by the whole process and filled at its first call. The
// mapping must therefore be in the file before that call, and the expected size of 1 holds only if
// nothing in the process has asked for the list earlier.
TEST(DirlinkManagerList, ReadOnceThenReloadedOnRequest)
{
    ServerSettingsList mine;
    DirlinkManager::DoDirlink(mine, Identity("s1", "a", "secret"), "/a", Map());

    ServerSettingsList& servers = DirlinkManager::GetServers();
    ASSERT_EQ(servers.size(), 1u);
    EXPECT_EQ(servers[0].m_mapMappedFolders.at(wxS("a")).m_strPassword, wxS("secret"));

    // Another writer changes the file: the list stays as first read...
    DirlinkManager::DoDirlink(mine, Identity("s2", "b"), "/b", Map());
    EXPECT_EQ(&DirlinkManager::GetServers(), &servers);
    EXPECT_EQ(DirlinkManager::GetServers().size(), 1u);
    // ...until it is reloaded.
    EXPECT_EQ(DirlinkManager::ReloadServers().size(), 2u);
    // A reload refills the same object, so references taken before it remain usable and see the
    // new contents. References to single records inside the list have no such guarantee.
    EXPECT_EQ(&DirlinkManager::GetServers(), &servers);
}

// The window's first read and a reload while another process holds the
// mapping's lock: the file as its last writer left it, passwords included,
// without waiting for the holder.
TEST(DirlinkManagerList, ReadWhileAnotherProcessHoldsTheLock)
{
    ServerSettingsList mine;
    ASSERT_EQ(DirlinkManager::DoDirlink(mine, Identity("s1", "a", "secret"), "/a", Map()), 0);
    ASSERT_EQ(DirlinkManager::DoDirlink(mine, Identity("s2", "b", "other"), "/b", Map()), 0);
    // The holder starts after both changes are stored, so the reload has a complete file to find.
    // A separate process is used so that the lock really belongs to somebody else.
    kvntest::MutexHolderProcess holder(wxS("KVN_XML_MUTEX"));
    ASSERT_TRUE(holder.Holding());

    // Reloads instead of calling GetServers(), which would return the list as an earlier test in
    // the same process had read it.
    const ServerSettingsList& servers = DirlinkManager::ReloadServers();
    ASSERT_EQ(servers.size(), 2u);
    EXPECT_EQ(servers[0].m_mapMappedFolders.at(wxS("a")).m_strPassword, wxS("secret"));
    EXPECT_EQ(servers[1].m_mapMappedFolders.at(wxS("b")).m_strFolder, wxS("/b"));
    // Released only after the checks, so the lock is held during the whole read.
    EXPECT_EQ(holder.Release(), 0);
}

} // namespace
