// The mapping file: the exact bytes the other processes read, the reader's
// tolerance, password files named from it, and the cross-process lock.

#include "dirlink/common/xmlreadwrite.h"
#include "dirlink/commonsources/kvnhelper.h"
#include "platform/namedmutex.h"
#include "tests/platform/mutexholder.h"
#include "tests/support/testenv.h"

#include <gtest/gtest.h>
#include <wx/filefn.h>
#include <wx/filename.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

using namespace std::chrono_literals;

// Converts to UTF-8 whatever the locale, for the file helpers and comparisons that work on
// std::string. The buffer from utf8_str() is a temporary, so its bytes are copied into the
// returned string before it goes.
std::string U8(const wxString& s)
{
    return std::string(s.utf8_str());
}

// Builds one mapping from UTF-8 text, in the order mailbox name, password, folder, status. The
// mailbox's identifier is not part of it: that is the key under which a test stores the result.
// The password file's name is left unset too, so the writer has to choose one, which tests then
// compare with Pwd(). wxString::FromUTF8 gives an empty string for malformed UTF-8, so non-ASCII
// literals passed here must be whole sequences.
MappedFolderSettings Mapping(const char* name, const char* password, const char* folder, int32_t status)
{
    MappedFolderSettings m;
    m.m_strMailboxName = wxString::FromUTF8(name);
    // Goes through SetPassword rather than assigning m_strPassword.
    // UnreadablePasswordIsNotOverwrittenWithAnEmptyOne relies on the same call to have a new
    // password stored over a file that could not be read.
    m.SetPassword(wxString::FromUTF8(password));
    m.m_strFolder = wxString::FromUTF8(folder);
    m.m_nStatus = status;
    return m;
}

// Gives each test the one XMLReadWrite instance, the folder of the mapping file and that file's
// path. There is no TearDown: a test can find files left by another, so tests that depend on the
// starting state write it first or record it, and many end by writing an empty list, which drops
// their mappings and the password files belonging to them.
class MappingFile : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_xml = &XMLReadWrite::GetInstance();
        // Fills m_dirlink with the folder, without a trailing slash: tests append "/name" to it.
        // It must run before any test builds a path from m_dirlink.
        KVNHelper::GetPasswordDirectory(m_dirlink, true);
        m_path = U8(m_xml->GetXMLFilePath());
    }
    // Works out the password file path for a server and mailbox without creating the file. A test
    // can therefore ask for a path before the mapping exists, as the one that puts a folder there
    // does.
    std::string Pwd(const char* nameIP, const char* mailbox) const
    {
        return U8(XMLReadWrite::GetPasswordFilePath(wxString::FromUTF8(nameIP), wxString::FromUTF8(mailbox)));
    }
    // Reads the mapping file into a fresh list, which matters because a read adds to the list it
    // is given. The check is an EXPECT since an ASSERT may not be used in a function that returns
    // a value; after a failed read the test goes on with whatever was read, so callers check the
    // size before indexing.
    ServerSettingsList ReadBack()
    {
        ServerSettingsList servers;
        EXPECT_EQ(m_xml->ReadServerSettingsFromXML(servers), 0);
        return servers;
    }

    XMLReadWrite* m_xml = nullptr;
    wxString m_dirlink;
    std::string m_path;
};

// Pins the file's name and place, which other processes must agree on, and that the folder is
// there before this test has written anything.
TEST_F(MappingFile, LivesInTheDirlinkFolder)
{
    EXPECT_EQ(m_xml->GetXMLFilePath(), m_dirlink + wxS("/KVN_Dirlink.xml"));
    EXPECT_TRUE(wxDirExists(m_dirlink));
}

// Compares the whole file byte for byte, so a change in indentation, attribute order, escaping or
// line ends fails here even if the reader would still accept the result.
TEST_F(MappingFile, ExactBytes)
{
    ServerSettingsList servers(3);
    servers[0].m_strNameIP = wxS("127.0.0.5");
    // Covers the characters an attribute in double quotes has to escape: &, <, > and \" come out
    // as entities, while the apostrophe stays as it is.
    servers[0].m_strDisplayName = wxS("Front & <Back> \"desk\" 'A'");
    servers[0].m_nStatus = 1;
    // Added out of order: written by code unit, upper case first.
    servers[0].m_mapMappedFolders[wxS("b")] = Mapping("Bee", "pb", "/srv/b", 1);
    // With keys b, a and B the file must hold B, a, b: the code units are 0x42, 0x61 and 0x62. An
    // order by locale or without case would put B next to b and change the bytes.
    servers[0].m_mapMappedFolders[wxS("a")] = Mapping("Ay", "pa", "/srv/a", 2);
    servers[0].m_mapMappedFolders[wxS("B")] = Mapping("Big Bee", "pB", "/srv/B", 0);
    servers[1].m_strNameIP = wxS("no-mappings");
    servers[2].m_strNameIP = wxS("scanner.local");
    servers[2].m_strDisplayName = wxString::FromUTF8("K\xc3\xb6ln");
    servers[2].m_nStatus = 3;
    servers[2].m_mapMappedFolders[wxS("CORP\\jane")] = Mapping("Jane", "pj", "/home/jane/Scans", 1);

    ASSERT_TRUE(m_xml->WriteServerSettingsToXML(servers));
    // The password file paths depend on the folder of the test run, so they are put in through
    // Pwd() while the rest is fixed text. The backslash of CORP\\jane stays plain in the Mailbox
    // attribute and is encoded only in the file name.
    const std::string expected =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<Dirlink>\n"
        "  <Torvo NameIP=\"127.0.0.5\" DisplayName=\"Front &amp; &lt;Back&gt; &quot;desk&quot; 'A'\" "
        "Status=\"1\">\n"
        "    <MappedFolder Mailbox=\"B\" MailboxName=\"Big Bee\" PwdFileName=\"" +
        Pwd("127.0.0.5", "B") +
        "\" Folder=\"/srv/B\" Status=\"0\"/>\n"
        "    <MappedFolder Mailbox=\"a\" MailboxName=\"Ay\" PwdFileName=\"" +
        Pwd("127.0.0.5", "a") +
        "\" Folder=\"/srv/a\" Status=\"2\"/>\n"
        "    <MappedFolder Mailbox=\"b\" MailboxName=\"Bee\" PwdFileName=\"" +
        Pwd("127.0.0.5", "b") +
        "\" Folder=\"/srv/b\" Status=\"1\"/>\n"
        "  </Torvo>\n"
        "  <Torvo NameIP=\"scanner.local\" DisplayName=\"K\xc3\xb6ln\" Status=\"3\">\n"
        "    <MappedFolder Mailbox=\"CORP\\jane\" MailboxName=\"Jane\" PwdFileName=\"" +
        Pwd("scanner.local", "CORP\\jane") +
        "\" Folder=\"/home/jane/Scans\" Status=\"1\"/>\n"
        "  </Torvo>\n"
        "</Dirlink>\n";
    EXPECT_EQ(kvntest::ReadFile(m_path), expected);
    // Checks one name in full, since the text above takes its names from the same function that
    // the writer may use and could not notice a wrong one. The backslash becomes %5C, its code in
    // hexadecimal.
    EXPECT_EQ(Pwd("scanner.local", "CORP\\jane"), U8(m_dirlink) + "/KVN_scanner.local_CORP%5Cjane.viz");
    for (const char* mailbox : {"a", "b", "B"})
        EXPECT_TRUE(kvntest::FileExists(Pwd("127.0.0.5", mailbox))) << mailbox;
}

// A list whose one server has no mappings gives the same kind of file as no servers at all: a root
// element closed in itself. The server's record does not survive the round trip, so reading
// returns an empty list with result 0, not a damaged file.
TEST_F(MappingFile, NoMappingsLeavesTheRootAlone)
{
    ServerSettingsList servers(1);
    servers[0].m_strNameIP = wxS("127.0.0.9");
    ASSERT_TRUE(m_xml->WriteServerSettingsToXML(servers));
    EXPECT_EQ(kvntest::ReadFile(m_path), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Dirlink/>\n");
    EXPECT_TRUE(ReadBack().empty());
}

// Writes two servers and compares each field after reading, passwords included, although the
// mapping file itself holds just the names of their files. The values chosen are those easily lost
// on the way: text outside ASCII, an empty password, an unset display name, and white space other
// than blanks.
TEST_F(MappingFile, RoundTripKeepsEverythingIncludingPasswords)
{
    ServerSettingsList servers(2);
    servers[0].m_strNameIP = wxS("127.0.0.5");
    servers[0].m_strDisplayName = wxS("Front");
    servers[0].m_nStatus = 1;
    servers[0].m_mapMappedFolders[wxS("m1")] = Mapping("One", "p\xc3\xa4ss", "/srv/\xe6\x97\xa5", 1);
    servers[0].m_mapMappedFolders[wxS("m2")] = Mapping("Two", "", "/srv/two", 2);
    servers[1].m_strNameIP = wxS("127.0.0.6");
    servers[1].m_nStatus = 3;
    // An XML parser turns a literal tab or line break in an attribute into a space. The name comes
    // back unchanged only if the writer stores these characters as character references. The tab
    // in the password takes another path, through the password file.
    servers[1].m_mapMappedFolders[wxS("x")] = Mapping("Ex\ttab\nline\r", "tab\there", "/srv/x", 0);
    ASSERT_TRUE(m_xml->WriteServerSettingsToXML(servers));

    const ServerSettingsList back = ReadBack();
    // An ASSERT, because the loop below indexes servers with positions of back; a different count
    // would make the comparison meaningless or run past the end.
    ASSERT_EQ(back.size(), 2u);
    for (size_t i = 0; i < back.size(); ++i)
    {
        EXPECT_EQ(back[i].m_strNameIP, servers[i].m_strNameIP);
        EXPECT_EQ(back[i].m_strDisplayName, servers[i].m_strDisplayName);
        EXPECT_EQ(back[i].m_nStatus, servers[i].m_nStatus);
        ASSERT_EQ(back[i].m_mapMappedFolders.size(), servers[i].m_mapMappedFolders.size());
        for (const auto& entry : servers[i].m_mapMappedFolders)
        {
            // at() throws when the mailbox is missing, which fails the test, where a lookup with
            // [] is not possible on a const map.
            const MappedFolderSettings& got = back[i].m_mapMappedFolders.at(entry.first);
            EXPECT_EQ(got.m_strMailboxName, entry.second.m_strMailboxName);
            EXPECT_EQ(got.m_strPassword, entry.second.m_strPassword);
            EXPECT_EQ(got.m_strFolder, entry.second.m_strFolder);
            EXPECT_EQ(got.m_nStatus, entry.second.m_nStatus);
            EXPECT_FALSE(got.m_bPasswordUnreadable);
        }
    }
    // An empty password still has its file: one enciphered zero byte.
    EXPECT_EQ(kvntest::ReadFile(Pwd("127.0.0.5", "m2")).size(), 1u);
}

// Feeds the reader a file no writer here would produce and pins what it makes of each oddity:
// comments, unknown elements and unknown attributes are passed over, missing attributes take
// defaults, and numbers are read as far as they go.
TEST_F(MappingFile, ReaderTolerance)
{
    const std::string pwd = U8(m_dirlink) + "/given.viz";
    // The password file has a name of the test's own, so the password can be found only by
    // following PwdFileName, not by deriving a name from server and mailbox.
    ASSERT_TRUE(KVNHelper::SavePassword(wxS("s3cret"), wxString::FromUTF8(pwd)));
    kvntest::WriteFile(
        m_path, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                "<Dirlink>\n"
                "  <!-- a comment -->\n"
                "  <Unknown NameIP=\"skip\"/>\n"
                "  <Torvo NameIP=\"a\" Status=\"12abc\" Extra=\"x\">\n"
                "    <MappedFolder Mailbox=\"m\" PwdFileName=\"" +
                    pwd +
                    "\" Folder=\"/f1\" Status=\"1\"/>\n"
                    "    <MappedFolder Mailbox=\"m\" MailboxName=\"dup\" Folder=\"/f2\" Status=\"2\"/>\n"
                    "    <Other/>\n"
                    "    <MappedFolder Mailbox=\"n\" Status=\"\"/>\n"
                    "    <MappedFolder MailboxName=\"no id\" Status=\" 7\"/>\n"
                    "  </Torvo>\n"
                    "  <Torvo NameIP=\"a\" DisplayName=\"second\" Status=\"-3\"/>\n"
                    "  <Torvo/>\n"
                    "</Dirlink>\n");
    const ServerSettingsList servers = ReadBack();
    // The three Torvo elements each give a record, also the two without mappings. The reader keeps
    // such servers although the writer leaves them out. Unknown is not counted.
    ASSERT_EQ(servers.size(), 3u);

    const ServerSettings& first = servers[0];
    EXPECT_EQ(first.m_strNameIP, wxS("a"));
    EXPECT_EQ(first.m_strDisplayName, wxS(""));
    // A status is read from its leading digits: \"12abc\" gives 12, \" 7\" skips the blank and
    // gives 7, \"-3\" keeps its sign, and text with no digits gives 0. None of them makes the read
    // fail.
    EXPECT_EQ(first.m_nStatus, 12);
    // Four MappedFolder elements give three entries: m, n and the one without a Mailbox attribute.
    // The second m is dropped rather than merged, so neither its folder /f2 nor its name replaces
    // anything.
    ASSERT_EQ(first.m_mapMappedFolders.size(), 3u);
    const MappedFolderSettings& m = first.m_mapMappedFolders.at(wxS("m"));
    EXPECT_EQ(m.m_strFolder, wxS("/f1")) << "the first mapping of a mailbox stays";
    EXPECT_EQ(m.m_strPassword, wxS("s3cret"));
    EXPECT_EQ(first.m_mapMappedFolders.at(wxS("n")).m_nStatus, 0);
    EXPECT_EQ(first.m_mapMappedFolders.at(wxS("n")).m_strPassword, wxS(""));
    EXPECT_EQ(first.m_mapMappedFolders.at(wxS("")).m_nStatus, 7);

    // Same NameIP twice: two records.
    EXPECT_EQ(servers[1].m_strNameIP, wxS("a"));
    EXPECT_EQ(servers[1].m_nStatus, -3);
    EXPECT_TRUE(servers[1].m_mapMappedFolders.empty());
    EXPECT_EQ(servers[2].m_strNameIP, wxS(""));
}

// A missing file holds no mappings; one cut short or damaged is said to be
// so (its mappings are not known), never taken for an empty one.
TEST_F(MappingFile, UnusableFilesReadAsNothingAndADamagedOneIsSaid)
{
    // A null content stands for no file at all and is the one case with result 0. A file that
    // exists but has no usable root is damaged, even when it is well-formed XML: the root must be
    // exactly Dirlink, so <dirlink> is refused with the mapping inside it.
    const struct
    {
        const char* content;
        int result;
    } cases[] = {
        {nullptr, 0}, // missing
        {"", XMLReadWrite::kMappingFileDamaged},
        {"<Dirlink><Torvo NameIP=\"a\">", XMLReadWrite::kMappingFileDamaged}, // cut short
        {"<Mappings><Torvo NameIP=\"a\"/></Mappings>", XMLReadWrite::kMappingFileDamaged},
        {"<dirlink><Torvo NameIP=\"a\"><MappedFolder Mailbox=\"m\"/></Torvo></dirlink>",
         XMLReadWrite::kMappingFileDamaged}, // root name with case
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.content ? c.content : "(missing)");
        // Removes the file of the case before, so that the missing case does not depend on its
        // place in the table or on other tests.
        std::remove(m_path.c_str());
        if (c.content)
            kvntest::WriteFile(m_path, c.content);
        ServerSettingsList servers;
        EXPECT_EQ(XMLReadWrite::ReadServerSettingsFromXML(wxString::FromUTF8(m_path), servers), c.result);
        EXPECT_TRUE(servers.empty());
        // The message and the code must agree: ReadFailure gives text for a failure and an empty
        // string for 0.
        EXPECT_EQ(XMLReadWrite::ReadFailure(c.result).empty(), c.result == 0);
    }
    std::remove(m_path.c_str());
}

// Lists the names in a folder, without their paths, in whatever order the system gives them.
// Callers search the result instead of relying on positions, and collecting the names first lets
// them delete files without changing a folder that is still being walked.
std::vector<std::string> Names(const std::string& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    return names;
}

// What the readers cannot use as a mapping file may still hold mappings that
// can be recovered by hand: the next write keeps it under another name.
TEST_F(MappingFile, AFileThatIsNotAMappingFileIsKeptAsideNotWrittenOver)
{
    ServerSettingsList servers(1);
    servers[0].m_strNameIP = wxS("127.0.0.5");
    servers[0].m_mapMappedFolders[wxS("m")] = Mapping("M", "p", "/srv/m", 1);
    const std::string dir = U8(m_dirlink);
    const std::string contents[] = {
        "<Dirlink><Torvo NameIP=\"a\">",              // cut short
        "<Mappings><Torvo NameIP=\"a\"/></Mappings>", // another root
        "",
    };
    for (const std::string& content : contents)
    {
        SCOPED_TRACE(content);
        // Clears the copies kept by the round before. Otherwise the second round would find two of
        // them and the count of one below would say nothing about this write.
        for (const std::string& name : Names(dir))
            if (name.find(".unreadable-") != std::string::npos)
                std::remove((dir + "/" + name).c_str());
        kvntest::WriteFile(m_path, content);
        ASSERT_TRUE(m_xml->WriteServerSettingsToXML(servers));
        // The write must also have done its own work: the new mapping is in place and readable,
        // not just the old file moved away.
        EXPECT_EQ(ReadBack().size(), 1u);
        std::vector<std::string> kept;
        for (const std::string& name : Names(dir))
            if (name.rfind("KVN_Dirlink.xml.unreadable-", 0) == 0)
                kept.push_back(dir + "/" + name);
        // The count is asserted before kept[0] is used, as there is no such element when nothing
        // was kept.
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_EQ(kvntest::ReadFile(kept[0]), content);
    }
}

// Checks the size limit alone: the file is a mapping that would otherwise be read. The result is
// kMappingFileRefused and not kMappingFileDamaged, so a caller can tell a file that was too large
// from one that is broken.
TEST_F(MappingFile, OversizedFileIsRefusedUnread)
{
    ServerSettingsList servers(1);
    servers[0].m_strNameIP = wxS("s");
    servers[0].m_mapMappedFolders[wxS("m")] = Mapping("M", "p", "/f", 1);
    ASSERT_TRUE(m_xml->WriteServerSettingsToXML(servers));
    std::string content = kvntest::ReadFile(m_path);
    // Padding inside the root keeps it a valid mapping, only too large.
    const size_t padding = static_cast<size_t>(XMLReadWrite::kMaxMappingFileSize);
    content.insert(content.rfind("</Dirlink>"), std::string(padding, ' '));
    kvntest::WriteFile(m_path, content);
    ServerSettingsList read;
    EXPECT_EQ(m_xml->ReadServerSettingsFromXML(read), XMLReadWrite::kMappingFileRefused);
    EXPECT_TRUE(read.empty());
}

// Pins that a read adds to the list it is given: one server read twice into the same list makes
// two records. Callers that want just the file's content must pass an empty list.
TEST_F(MappingFile, ReadingAppends)
{
    ServerSettingsList servers(1);
    servers[0].m_strNameIP = wxS("s");
    servers[0].m_mapMappedFolders[wxS("m")] = Mapping("M", "p", "/f", 1);
    ASSERT_TRUE(m_xml->WriteServerSettingsToXML(servers));
    ServerSettingsList twice;
    m_xml->ReadServerSettingsFromXML(twice);
    m_xml->ReadServerSettingsFromXML(twice);
    EXPECT_EQ(twice.size(), 2u);
}

TEST_F(MappingFile, FailedWriteKeepsThePreviousFile)
{
    ServerSettingsList servers(1);
    servers[0].m_strNameIP = wxS("s");
    servers[0].m_mapMappedFolders[wxS("m")] = Mapping("M", "p", "/f", 1);
    ASSERT_TRUE(m_xml->WriteServerSettingsToXML(servers));
    const std::string before = kvntest::ReadFile(m_path);

    // The new file is written beside the old one first: a write that fails
    // there leaves the file as it was.
    servers[0].m_mapMappedFolders.clear();
    {
        // The limit lasts for this block, so it is gone again before the file is read and
        // compared.
        kvntest::FileSizeLimit full(1);
        EXPECT_FALSE(m_xml->WriteServerSettingsToXML(servers));
    }
    EXPECT_EQ(kvntest::ReadFile(m_path), before);
}

// Tries each text in two places, the name of a new mapping and the folder of an existing one,
// since a check on one attribute would not cover the other. The write as a whole has to fail:
// leaving out the one bad mapping would lose it silently.
TEST_F(MappingFile, TextXmlCannotHoldIsRefusedAndThePreviousFileKept)
{
    ServerSettingsList servers(1);
    servers[0].m_strNameIP = wxS("s");
    servers[0].m_mapMappedFolders[wxS("m")] = Mapping("M", "p", "/f", 1);
    ASSERT_TRUE(m_xml->WriteServerSettingsToXML(servers));
    const std::string before = kvntest::ReadFile(m_path);

    // XML 1.0 has no way to hold these control characters, not even as character references.
    // Writing them would give a file that a conforming parser rejects, and so lose the other
    // mappings with it.
    const char* bad[] = {"bell\x07", "nul-free \x1b escape"};
    for (const char* text : bad)
    {
        // Starts from a copy of the good list for each attempt, so that a refusal is due to the
        // one text just put in and not to one left from before.
        ServerSettingsList changed = servers;
        changed[0].m_mapMappedFolders[wxS("n")] = Mapping(text, "p", "/g", 1);
        EXPECT_FALSE(m_xml->WriteServerSettingsToXML(changed)) << text;
        changed = servers;
        changed[0].m_mapMappedFolders[wxS("m")].m_strFolder = wxString::FromUTF8(text);
        EXPECT_FALSE(m_xml->WriteServerSettingsToXML(changed)) << text;
    }
    EXPECT_EQ(kvntest::ReadFile(m_path), before);
    EXPECT_EQ(ReadBack().size(), 1u);
}

// Follows a damaged password file through a read and a write. The read still succeeds and marks
// the one mapping with m_bPasswordUnreadable; the write sees the mark and leaves the file's bytes
// alone instead of storing the empty password it has in memory.
TEST_F(MappingFile, UnreadablePasswordIsNotOverwrittenWithAnEmptyOne)
{
    ServerSettingsList servers(1);
    servers[0].m_strNameIP = wxS("s");
    servers[0].m_mapMappedFolders[wxS("m")] = Mapping("M", "p", "/f", 1);
    ASSERT_TRUE(m_xml->WriteServerSettingsToXML(servers));

    // The file becomes unreadable (here: far too large), then the mappings
    // are read and written again by someone who never knew the password.
    const std::string pwd = Pwd("s", "m");
    // Twice the limit, so the file is refused for its size whatever its content would decipher to.
    const std::string damaged(KVNHelper::kMaxPasswordFileSize * 2, 'z');
    kvntest::WriteFile(pwd, damaged);
    ServerSettingsList read = ReadBack();
    ASSERT_EQ(read.size(), 1u);
    EXPECT_TRUE(read[0].m_mapMappedFolders.at(wxS("m")).m_bPasswordUnreadable);
    ASSERT_TRUE(m_xml->WriteServerSettingsToXML(read));
    EXPECT_EQ(kvntest::ReadFile(pwd), damaged);
    EXPECT_NE(kvntest::ReadFile(m_path).find(pwd), std::string::npos) << "still named by its mapping";

    // A new password replaces it.
    read[0].m_mapMappedFolders.at(wxS("m")).SetPassword(wxS("fresh"));
    ASSERT_TRUE(m_xml->WriteServerSettingsToXML(read));
    EXPECT_EQ(ReadBack()[0].m_mapMappedFolders.at(wxS("m")).m_strPassword, wxS("fresh"));
}

// Pins the naming scheme KVN_<NameIP>_<Mailbox>.viz. Separators, control characters and the
// percent sign become % and two hexadecimal digits, for example / to %2F and a line feed to %0A,
// so the result is one name within the folder and \"../../etc\" does not lead out of it.
TEST_F(MappingFile, PasswordFileNamesArePlainNames)
{
    struct Case
    {
        const char* nameIP;
        const char* mailbox;
        const char* fileName;
    } cases[] = {
        {"127.0.0.9", "user", "KVN_127.0.0.9_user.viz"},
        {"127.0.0.9", "DOMAIN\\user", "KVN_127.0.0.9_DOMAIN%5Cuser.viz"},
        {"127.0.0.9", "a/b", "KVN_127.0.0.9_a%2Fb.viz"},
        {"a_b", "c", "KVN_a%5Fb_c.viz"},
        {"a", "b_c", "KVN_a_b_c.viz"},
        {"../../etc", "m", "KVN_..%2F..%2Fetc_m.viz"},
        {"host\\..\\x", "m", "KVN_host%5C..%5Cx_m.viz"},
        {"h", "line\nbreak\x01", "KVN_h_line%0Abreak%01.viz"},
        {"100%", "m", "KVN_100%25_m.viz"},
        {"h", "..", "KVN_h_...viz"},
    };
    for (const Case& c : cases)
    {
        const wxString path =
            XMLReadWrite::GetPasswordFilePath(wxString::FromUTF8(c.nameIP), wxString::FromUTF8(c.mailbox));
        EXPECT_EQ(path, m_dirlink + wxS("/") + wxString::FromUTF8(c.fileName))
            << c.nameIP << " " << c.mailbox;
    }
}

// Mailboxes whose names differ only in what a plain name would drop (a
// domain, a folder) keep passwords of their own, also when one is removed.
TEST_F(MappingFile, PasswordsOfMailboxesWithTheSameLastNameStayApart)
{
    ServerSettingsList servers(1);
    servers[0].m_strNameIP = wxS("127.0.0.2");
    servers[0].m_mapMappedFolders[wxS("Sales")] = Mapping("Sales", "sales-secret", "/a", 1);
    servers[0].m_mapMappedFolders[wxS("evil/Sales")] = Mapping("Sales", "evil-secret", "/b", 1);
    servers[0].m_mapMappedFolders[wxS("DOMAIN\\Sales")] = Mapping("Sales", "domain-secret", "/c", 1);
    ASSERT_TRUE(m_xml->WriteServerSettingsToXML(servers));
    ServerSettingsList read = ReadBack();
    ASSERT_EQ(read.size(), 1u);
    // Looking up with [] would add an empty mapping if the mailbox were missing, and the password
    // comparison would then fail.
    EXPECT_EQ(read[0].m_mapMappedFolders[wxS("Sales")].m_strPassword, wxS("sales-secret"));
    EXPECT_EQ(read[0].m_mapMappedFolders[wxS("evil/Sales")].m_strPassword, wxS("evil-secret"));
    EXPECT_EQ(read[0].m_mapMappedFolders[wxS("DOMAIN\\Sales")].m_strPassword, wxS("domain-secret"));

    servers[0].m_mapMappedFolders.erase(wxS("evil/Sales"));
    ASSERT_TRUE(m_xml->WriteServerSettingsToXML(servers));
    read = ReadBack();
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read[0].m_mapMappedFolders[wxS("Sales")].m_strPassword, wxS("sales-secret"));
    // Uses count() because [] would create the very entry whose absence is being checked.
    EXPECT_EQ(read[0].m_mapMappedFolders.count(wxS("evil/Sales")), 0u);
    ASSERT_TRUE(m_xml->WriteServerSettingsToXML(ServerSettingsList()));
}

// However long the mailbox's name, its password file fits a folder with the
// temporaries written beside it, and different long names stay apart.
TEST_F(MappingFile, LongMailboxNamesGetPasswordFilesThatFit)
{
    const std::string common(240, 'm');
    ServerSettingsList servers(1);
    servers[0].m_strNameIP = wxS("127.0.0.2");
    servers[0].m_mapMappedFolders[wxString::FromUTF8(common + "1")] = Mapping("M", "first", "/a", 1);
    servers[0].m_mapMappedFolders[wxString::FromUTF8(common + "2")] = Mapping("M", "second", "/b", 1);
    std::string accented;
    // 120 characters of two bytes each make 240 bytes, so a limit counted in characters would
    // misjudge this name.
    for (int i = 0; i < 120; ++i)
        accented += "\xc3\xa9"; // é: a name is never cut within a character
    servers[0].m_mapMappedFolders[wxString::FromUTF8(accented)] = Mapping("M", "third", "/c", 1);
    ASSERT_TRUE(m_xml->WriteServerSettingsToXML(servers));
    ServerSettingsList read = ReadBack();
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read[0].m_mapMappedFolders[wxString::FromUTF8(common + "1")].m_strPassword, wxS("first"));
    EXPECT_EQ(read[0].m_mapMappedFolders[wxString::FromUTF8(common + "2")].m_strPassword, wxS("second"));
    EXPECT_EQ(read[0].m_mapMappedFolders[wxString::FromUTF8(accented)].m_strPassword, wxS("third"));
    for (const auto& entry : read[0].m_mapMappedFolders)
    {
        const std::string file = U8(wxFileName(entry.second.m_strPwdFileName).GetFullName());
        // Leaves 40 bytes for the suffix of a temporary file, so the name itself may have 215 at
        // most. A suffix such as \".4242.0.0123abcd.tmp\" takes 20, and process numbers and
        // counters can be longer.
        EXPECT_LE(file.size() + 40, 255u) << file;
        EXPECT_TRUE(kvntest::FileExists(U8(entry.second.m_strPwdFileName))) << file;
    }
    ASSERT_TRUE(m_xml->WriteServerSettingsToXML(ServerSettingsList()));
}

// A mapping stored under an earlier version names its password file in the
// mapping file: the password is read from there, and kept when the mapping
// is written again.
TEST_F(MappingFile, PasswordFilesOfEarlierNamesAreRead)
{
    const std::string old = U8(m_dirlink) + "/KVN_127.0.0.2_user.viz";
    ASSERT_TRUE(KVNHelper::SavePassword(wxS("stored-secret"), wxString::FromUTF8(old)));
    kvntest::WriteFile(m_path,
                       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Dirlink>\n"
                       "  <Torvo NameIP=\"127.0.0.2\" DisplayName=\"s\" Status=\"1\">\n"
                       "    <MappedFolder Mailbox=\"DOMAIN\\user\" MailboxName=\"user\" PwdFileName=\"" +
                           old + "\" Folder=\"/a\" Status=\"1\"/>\n  </Torvo>\n</Dirlink>\n");
    ServerSettingsList read = ReadBack();
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read[0].m_mapMappedFolders[wxS("DOMAIN\\user")].m_strPassword, wxS("stored-secret"));
    // A second mapping makes the following write a real change of the list, with one password file
    // to create and one password to carry over.
    read[0].m_mapMappedFolders[wxS("Other")] = Mapping("Other", "other", "/b", 1);
    ASSERT_TRUE(m_xml->WriteServerSettingsToXML(read));
    read = ReadBack();
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read[0].m_mapMappedFolders[wxS("DOMAIN\\user")].m_strPassword, wxS("stored-secret"));
    ASSERT_TRUE(m_xml->WriteServerSettingsToXML(ServerSettingsList()));
}

// A password file that cannot be written fails the write before the mapping
// file is replaced: no mapping is stored without its password, and the
// cause is told.
TEST_F(MappingFile, APasswordFileThatCannotBeWrittenKeepsTheMappingAsItWas)
{
    ServerSettingsList servers(1);
    servers[0].m_strNameIP = wxS("127.0.0.2");
    servers[0].m_mapMappedFolders[wxS("Sales")] = Mapping("Sales", "p", "/a", 1);
    ASSERT_TRUE(m_xml->WriteServerSettingsToXML(servers));
    const std::string before = kvntest::ReadFile(m_path);
    // A folder where the new mapping's password file would go.
    const std::string blocked = Pwd("127.0.0.2", "Legal");
    // A file cannot be opened for writing at, or renamed onto, the path of a folder, so this fails
    // the write without depending on permissions, which would not stop a test run as root.
    ASSERT_EQ(::mkdir(blocked.c_str(), 0700), 0);
    servers[0].m_mapMappedFolders[wxS("Legal")] = Mapping("Legal", "q", "/b", 1);
    std::string cause;
    EXPECT_FALSE(m_xml->WriteServerSettingsToXML(servers, &cause));
    // The cause must name the path in the way, since the user can otherwise not tell which mapping
    // stopped the write.
    EXPECT_NE(cause.find(blocked), std::string::npos) << cause;
    EXPECT_EQ(kvntest::ReadFile(m_path), before);
    ::rmdir(blocked.c_str());
    ASSERT_TRUE(m_xml->WriteServerSettingsToXML(ServerSettingsList()));
}

// A mapping file that is full tells the cause of the failed write.
TEST_F(MappingFile, AFailedWriteSaysWhy)
{
    ServerSettingsList servers(1);
    servers[0].m_strNameIP = wxS("s");
    servers[0].m_mapMappedFolders[wxS("m")] = Mapping("M", "p", "/f", 1);
    // Stays in force to the end of the test, past the write under test.
    kvntest::FileSizeLimit full(1);
    std::string cause;
    EXPECT_FALSE(m_xml->WriteServerSettingsToXML(servers, &cause));
    // EFBIG is the error for a file growing past the process's size limit. Its system text must
    // reach the caller, so a failure message has to be made before another call changes errno.
    EXPECT_NE(cause.find(std::strerror(EFBIG)), std::string::npos) << cause;
}

// A write with no mappings sweeps the folder for files ending in .viz that no mapping names. The
// ending is compared with case, so keep.VIZ stays, and names that begin with a dot are swept too.
TEST_F(MappingFile, StrayPasswordFilesOfTheVizFolderAreRemoved)
{
    wxString viz;
    ASSERT_TRUE(KVNHelper::GetPasswordDirectory(viz, false));
    const std::string dir = U8(viz);
    kvntest::WriteFile(dir + "/old.viz", "x");
    kvntest::WriteFile(dir + "/.hidden.viz", "x");
    kvntest::WriteFile(dir + "/keep.VIZ", "x");
    kvntest::WriteFile(dir + "/keep.txt", "x");
    ASSERT_TRUE(m_xml->WriteServerSettingsToXML(ServerSettingsList()));
    EXPECT_FALSE(kvntest::FileExists(dir + "/old.viz"));
    EXPECT_FALSE(kvntest::FileExists(dir + "/.hidden.viz"));
    EXPECT_TRUE(kvntest::FileExists(dir + "/keep.VIZ"));
    EXPECT_TRUE(kvntest::FileExists(dir + "/keep.txt"));
}

// A mapping that is removed takes its password file with it; a file that a
// remaining mapping still names, or that lies outside the password folder,
// stays.
TEST_F(MappingFile, RemovedMappingsTakeTheirPasswordFilesOnly)
{
    // "CORP\\jane" and "jane" of one server share a password file name.
    ServerSettingsList servers(2);
    servers[0].m_strNameIP = wxS("127.0.0.5");
    servers[0].m_mapMappedFolders[wxS("a")] = Mapping("A", "pa", "/srv/a", 1);
    servers[0].m_mapMappedFolders[wxS("CORP\\jane")] = Mapping("Jane", "pj", "/srv/j", 1);
    servers[0].m_mapMappedFolders[wxS("jane")] = Mapping("Jane", "pj", "/srv/j2", 1);
    servers[1].m_strNameIP = wxS("127.0.0.6");
    servers[1].m_mapMappedFolders[wxS("a")] = Mapping("A", "pa6", "/srv/a6", 1);
    ASSERT_TRUE(m_xml->WriteServerSettingsToXML(servers));
    const std::string a5 = Pwd("127.0.0.5", "a"), jane = Pwd("127.0.0.5", "jane"), a6 = Pwd("127.0.0.6", "a");
    for (const std::string& file : {a5, jane, a6})
        ASSERT_TRUE(kvntest::FileExists(file)) << file;

    struct Step
    {
        const char* what;
        std::function<void(ServerSettingsList&)> change;
        std::vector<std::string> gone, kept;
    } steps[] = {
        {"one mailbox of a server",
         [](ServerSettingsList& s) { s[0].m_mapMappedFolders.erase(wxS("a")); },
         {a5},
         {jane, a6}},
        {"a mailbox whose file another still names",
         [](ServerSettingsList& s) { s[0].m_mapMappedFolders.erase(wxS("CORP\\jane")); },
         {},
         {jane, a6}},
        {"the last mailbox of a server", [](ServerSettingsList& s) { s.erase(s.begin()); }, {jane}, {a6}},
        {"everything", [](ServerSettingsList& s) { s.clear(); }, {a6}, {}},
    };
    for (Step& step : steps)
    {
        SCOPED_TRACE(step.what);
        step.change(servers);
        ASSERT_TRUE(m_xml->WriteServerSettingsToXML(servers));
        for (const std::string& file : step.gone)
            EXPECT_FALSE(kvntest::FileExists(file)) << file;
        for (const std::string& file : step.kept)
            EXPECT_TRUE(kvntest::FileExists(file)) << file;
    }

    // A mapping file naming password files elsewhere (written by hand): the
    // writer deletes none of them when their mappings go.
    const std::string outside = U8(m_dirlink) + "/../outside.viz";
    const std::string nested = U8(m_dirlink) + "/sub/nested.viz";
    const std::string notViz = U8(m_dirlink) + "/KVN_notes.txt";
    ASSERT_EQ(::mkdir((U8(m_dirlink) + "/sub").c_str(), 0700), 0);
    // Real password files, so the mappings are read with their passwords and the later deletion is
    // judged by place and name, not prevented by an unreadable file.
    for (const std::string& file : {outside, nested, notViz})
        ASSERT_TRUE(KVNHelper::SavePassword(wxS("kept"), wxString::FromUTF8(file))) << file;
    std::string mappings = "<Dirlink><Torvo NameIP=\"s\">";
    // The file's path doubles as the mailbox because the reader keeps just the first mapping of a
    // mailbox: with one name for all three, two of the files would never be considered.
    for (const std::string& file : {outside, nested, notViz})
        mappings += "<MappedFolder Mailbox=\"" + file + "\" PwdFileName=\"" + file + "\" Folder=\"/f\"/>";
    kvntest::WriteFile(m_path, mappings + "</Torvo></Dirlink>");
    // Makes sure the hand-written text was accepted. A damaged file would be set aside by the next
    // write, and the files would survive without the rule being tried.
    ASSERT_EQ(ReadBack().size(), 1u);
    ASSERT_TRUE(m_xml->WriteServerSettingsToXML(ServerSettingsList()));
    for (const std::string& file : {outside, nested, notViz})
        EXPECT_TRUE(kvntest::FileExists(file)) << file;
    std::remove(outside.c_str());
    std::remove(nested.c_str());
    std::remove(notViz.c_str());
    ::rmdir((U8(m_dirlink) + "/sub").c_str());
}

// A writer killed before its rename leaves its temporary file beside the
// mapping file or a password file: an enciphered copy of a password, also of
// a mapping removed since. The next write of the mapping clears them all,
// and nothing else.
TEST_F(MappingFile, WhatKilledWritersLeftGoesWithTheNextWrite)
{
    ServerSettingsList servers(1);
    servers[0].m_strNameIP = wxS("127.0.0.5");
    servers[0].m_mapMappedFolders[wxS("sales")] = Mapping("Sales", "ps", "/srv/s", 1);
    servers[0].m_mapMappedFolders[wxS("gone")] = Mapping("Gone", "pg", "/srv/g", 1);
    ASSERT_TRUE(m_xml->WriteServerSettingsToXML(servers));
    const std::string sales = Pwd("127.0.0.5", "sales"), gone = Pwd("127.0.0.5", "gone");
    const std::string dir = U8(m_dirlink);
    // The names have the form target, number, number, eight hexadecimal digits, .tmp. The third
    // belongs to a server that is in neither the old list nor the new one, so it can be found just
    // by looking through the folder, not by going through the mappings.
    const std::vector<std::string> left = {
        sales + ".4242.0.0123abcd.tmp",                     // of a mapping that stays
        gone + ".4243.7.ffffffff.tmp",                      // of the mapping removed below
        Pwd("127.0.0.9", "earlier") + ".17.3.89abcdef.tmp", // of one removed long ago
        m_path + ".4244.1.00000000.tmp",                    // of the mapping file
    };
    // Each misses the form somewhere: no numbers, a character after .tmp, a letter where the first
    // number belongs, a target that is neither a password file nor the mapping file, and no suffix
    // at all.
    const std::vector<std::string> others = {
        sales + ".tmp",
        sales + ".4242.0.0123abcd.tmp~",
        sales + ".x.0.0123abcd.tmp",
        dir + "/KVN_notes.txt.12.0.0123abcd.tmp",
        dir + "/notes.txt",
    };
    for (const std::string& file : left)
        kvntest::WriteFile(file, "enciphered copy");
    for (const std::string& file : others)
        kvntest::WriteFile(file, "not ours");

    servers[0].m_mapMappedFolders.erase(wxS("gone"));
    ASSERT_TRUE(m_xml->WriteServerSettingsToXML(servers));
    for (const std::string& file : left)
        EXPECT_FALSE(kvntest::FileExists(file)) << file;
    for (const std::string& file : others)
    {
        EXPECT_TRUE(kvntest::FileExists(file)) << file;
        std::remove(file.c_str());
    }
    EXPECT_TRUE(kvntest::FileExists(sales));
    EXPECT_FALSE(kvntest::FileExists(gone));
    ASSERT_TRUE(m_xml->WriteServerSettingsToXML(ServerSettingsList()));
}

// Updates of the mapping from several processes at once: each is made on
// what the file holds when its turn comes, so none is lost, and every
// mapping keeps its own password file.
TEST_F(MappingFile, UpdatesFromProcessesAtOnceLoseNothing)
{
    ASSERT_TRUE(m_xml->WriteServerSettingsToXML(ServerSettingsList()));
    constexpr int kProcesses = 6;
    // Each process adds a mapping of its own to what the file holds.
    const auto addOwn = [](int i)
    {
        const wxString mailbox = wxString::Format("box%d", i);
        // Captures the mailbox by value, as the returned function is called after addOwn has ended
        // and its local variable is gone.
        return [mailbox](ServerSettingsList& current, std::string&)
        {
            // The first process to get its turn finds no servers and creates the record; the
            // others find it and add to it, so that one server results and not six.
            if (current.empty())
                current.emplace_back();
            current[0].m_strNameIP = wxS("127.0.0.7");
            current[0].m_mapMappedFolders[mailbox] =
                Mapping(mailbox.utf8_str(), mailbox.utf8_str(), "/srv/x", 1);
            return true;
        };
    };
    const std::vector<int> results =
        kvntest::RunInChildren(kProcesses,
                               [&](int i, const std::function<void()>& together)
                               {
                                   together();
                                   // The outcome travels back as the child's result, since a
                                   // failed gtest check inside a child process would not be
                                   // counted in the parent.
                                   return m_xml->UpdateMapping(addOwn(i)) ? 0 : 1;
                               });
    EXPECT_EQ(results, std::vector<int>(kProcesses, 0));
    const ServerSettingsList read = ReadBack();
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read[0].m_mapMappedFolders.size(), static_cast<size_t>(kProcesses));
    for (const auto& mapping : read[0].m_mapMappedFolders)
        EXPECT_EQ(mapping.second.m_strPassword, mapping.first) << mapping.first;
    ASSERT_TRUE(m_xml->WriteServerSettingsToXML(ServerSettingsList()));
}

// An update that finds another process holding the mapping: a cancelled
// wait names the holder and changes nothing; once it is free, the update
// keeps what another writer stored meanwhile, and a removed mapping's
// password file goes. A file that is not a mapping file is left as it is.
TEST_F(MappingFile, AnUpdateWaitsAsToldAndWorksOnTheFileAsItIsNow)
{
    ServerSettingsList servers(1);
    servers[0].m_strNameIP = wxS("127.0.0.8");
    servers[0].m_mapMappedFolders[wxS("gone")] = Mapping("Gone", "pg", "/srv/g", 1);
    // Another writer's mapping, stored after this process last read the file.
    servers[0].m_mapMappedFolders[wxS("other")] = Mapping("Other", "po", "/srv/o", 1);
    ASSERT_TRUE(m_xml->WriteServerSettingsToXML(servers));
    const std::string gonePassword = Pwd("127.0.0.8", "gone");
    ASSERT_TRUE(kvntest::FileExists(gonePassword));
    // Returning false refuses the update and gives the reason in the second argument. The text
    // \"no server\" also serves to tell this refusal apart from a failed read in the last part of
    // the test.
    const auto removeGoneAddKept = [](ServerSettingsList& current, std::string& refused)
    {
        if (current.empty())
        {
            refused = "no server";
            return false;
        }
        current[0].m_mapMappedFolders.erase(wxS("gone"));
        current[0].m_mapMappedFolders[wxS("kept")] = Mapping("Kept", "pk", "/srv/k", 1);
        return true;
    };
    {
        kvntest::MutexHolderProcess holder(wxS("KVN_XML_MUTEX"));
        ASSERT_TRUE(holder.Holding());
        const std::string meanwhile = kvntest::ReadFile(m_path);

        std::atomic<bool> told{false};
        kvnplatform::LockWait wait;
        wait.tellAfter = 0ms;
        wait.waiting = [&](const std::string&, pid_t) { told = true; };
        // Cancels only once the holder has been reported. Cancelling from the start could end the
        // wait before the holder is known, and the cause could not name it. With tellAfter at 0
        // the report does not wait out a delay.
        wait.cancelled = [&] { return told.load(); };
        std::string cause;
        EXPECT_FALSE(m_xml->UpdateMapping(removeGoneAddKept, &cause, wait));
        EXPECT_NE(cause.find("held by process " + std::to_string(holder.Pid())), std::string::npos) << cause;
        EXPECT_EQ(kvntest::ReadFile(m_path), meanwhile);
        EXPECT_TRUE(kvntest::FileExists(gonePassword));
        // The holder has to let go before the next update, which is given no way to cancel and
        // would wait for it.
        EXPECT_EQ(holder.Release(), 0);
    }
    std::string cause;
    ASSERT_TRUE(m_xml->UpdateMapping(removeGoneAddKept, &cause)) << cause;
    const ServerSettingsList read = ReadBack();
    ASSERT_EQ(read.size(), 1u);
    std::vector<wxString> mailboxes;
    for (const auto& mapping : read[0].m_mapMappedFolders)
        mailboxes.push_back(mapping.first);
    // The list is in the map's key order, so kept comes before other. It shows in one comparison
    // that gone was removed, kept added and other retained.
    EXPECT_EQ(mailboxes, (std::vector<wxString>{wxS("kept"), wxS("other")}));
    EXPECT_FALSE(kvntest::FileExists(gonePassword));
    EXPECT_TRUE(kvntest::FileExists(Pwd("127.0.0.8", "other")));

    kvntest::WriteFile(m_path, "<Dirlink><Torvo NameIP=\"cut");
    cause.clear();
    EXPECT_FALSE(m_xml->UpdateMapping(removeGoneAddKept, &cause));
    // The cause speaks of the damaged file and not of \"no server\", so the change was not tried
    // on an empty list. Unlike WriteServerSettingsToXML, which moves such a file aside and writes
    // a new one, an update leaves it where it is, since it cannot know what it would be changing.
    EXPECT_NE(cause.find("cut short"), std::string::npos) << cause;
    EXPECT_EQ(kvntest::ReadFile(m_path), "<Dirlink><Torvo NameIP=\"cut");
    ::unlink(m_path.c_str());
}

// Whatever earlier tests left in the mapping file, a writer that finds the
// lock held says so, naming the holder, and writes nothing until it is free.
TEST_F(MappingFile, WritingWaitsForAnotherProcessHoldingTheLock)
{
    const bool wasThere = kvntest::FileExists(m_path);
    const std::string before = wasThere ? kvntest::ReadFile(m_path) : std::string();
    kvntest::MutexHolderProcess holder(wxS("KVN_XML_MUTEX"));
    ASSERT_TRUE(holder.Holding());

    ServerSettingsList servers(1);
    servers[0].m_strNameIP = wxS("s");
    servers[0].m_mapMappedFolders[wxS("m")] = Mapping("M", "p", "/f", 1);
    // -1 means not told yet. It is atomic, like written, because the writer thread sets it while
    // this thread polls.
    std::atomic<pid_t> toldHolder{-1};
    kvnplatform::LockWait wait;
    wait.tellAfter = 0ms;
    wait.waiting = [&](const std::string&, pid_t pid) { toldHolder = pid; };
    std::atomic<bool> written{false};
    std::thread writer([&] { written = m_xml->WriteServerSettingsToXML(servers, nullptr, wait); });
    const bool told = kvntest::PollUntil([&] { return toldHolder != -1; }, 20000);
    // From the start of the thread to its join the checks are EXPECTs. An ASSERT would return from
    // the test with the thread still running, and destroying a joinable std::thread ends the
    // program.
    EXPECT_TRUE(told);
    EXPECT_EQ(toldHolder, holder.Pid());
    EXPECT_FALSE(written);
    EXPECT_EQ(kvntest::FileExists(m_path), wasThere);
    if (wasThere)
    {
        EXPECT_EQ(kvntest::ReadFile(m_path), before);
    }

    // Must come before the join: the writer has no way to cancel, so joining first would wait for
    // a lock that this test itself keeps held.
    EXPECT_EQ(holder.Release(), 0);
    writer.join();
    EXPECT_TRUE(written);
    const ServerSettingsList read = ReadBack();
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read[0].m_strNameIP, wxS("s"));
}

// A read that does not wait for the lock, racing with a writer that maps
// and unmaps mailboxes again and again (each time with a new password file,
// removed with its mapping): every read is one version of the mapping, each
// mapping with its own password, never one whose password file went while
// it was read. A holder of the lock does not hold it up.
TEST_F(MappingFile, AReadThatDoesNotWaitNeverSeesAMappingWithoutItsPassword)
{
    ASSERT_TRUE(m_xml->WriteServerSettingsToXML(ServerSettingsList()));
    constexpr int kMailboxes = 8;
    const auto setAll = [](bool mapped)
    {
        return [mapped](ServerSettingsList& current, std::string&)
        {
            // Replaces the whole list by one fresh server, so with mapped false the boxes
            // disappear and \"steady\" alone remains. The passwords are \"pw-\" and the mailbox,
            // which lets the reader check any mapping without knowing which version it got.
            current.assign(1, ServerSettings());
            current[0].m_strNameIP = wxS("127.0.0.9");
            current[0].m_mapMappedFolders[wxS("steady")] = Mapping("Steady", "pw-steady", "/srv/s", 1);
            for (int i = 0; mapped && i < kMailboxes; ++i)
            {
                const wxString mailbox = wxString::Format("box%d", i);
                current[0].m_mapMappedFolders[mailbox] =
                    Mapping(mailbox.utf8_str(), ("pw-" + mailbox).utf8_str(), "/srv/x", 1);
            }
            return true;
        };
    };
    ASSERT_TRUE(m_xml->UpdateMapping(setAll(true)));

    std::atomic<bool> stop{false};
    std::atomic<int> writes{0};
    std::thread writer(
        [&]
        {
            // Begins with false because the file already holds the mapped version, so the first
            // round is a real change. Only updates that succeed are counted, so the total tells
            // how often the file was really replaced.
            for (bool mapped = false; !stop; mapped = !mapped)
                if (m_xml->UpdateMapping(setAll(mapped)))
                    ++writes;
        });
    int reads = 0;
    std::vector<std::string> faults;
    // Enough writes that reads find the file replaced under them many times;
    // the deadline only stops a writer that hangs.
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    // Goes on until both sides have done 60 rounds, as either count alone could be reached without
    // much overlap. A fault ends the loop at once; it is collected instead of asserted so that the
    // writer can be stopped and joined first.
    while ((writes < 60 || reads < 60) && std::chrono::steady_clock::now() < deadline && faults.empty())
    {
        ServerSettingsList read;
        std::string cause;
        const int result = m_xml->ReadLatestServerSettings(read, &cause);
        ++reads;
        if (result != 0)
            faults.push_back("read failed: " + cause);
        for (const ServerSettings& server : read)
            for (const auto& mapping : server.m_mapMappedFolders)
                if (mapping.second.m_strPassword != wxS("pw-") + mapping.first)
                    faults.push_back(U8(mapping.first) + " read with password \"" +
                                     U8(mapping.second.m_strPassword) + "\"");
    }
    stop = true;
    writer.join();
    // The message is evaluated only when the check fails, so front() is not called on an empty
    // list.
    EXPECT_TRUE(faults.empty()) << faults.front() << " (read " << reads << " times, " << writes << " writes)";
    EXPECT_GE(writes.load(), 60) << "the writer hangs";

    kvntest::MutexHolderProcess holder(wxS("KVN_XML_MUTEX"));
    ASSERT_TRUE(holder.Holding());
    // With the lock held by another process the read must still return, and with result 0. The
    // writer may have stopped on either version, so the test looks at \"steady\", which both
    // contain.
    ServerSettingsList read;
    EXPECT_EQ(m_xml->ReadLatestServerSettings(read), 0);
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read[0].m_mapMappedFolders.at(wxS("steady")).m_strPassword, wxS("pw-steady"));
    // Released before the final write, which does take the lock and would otherwise wait for it.
    EXPECT_EQ(holder.Release(), 0);
    ASSERT_TRUE(m_xml->WriteServerSettingsToXML(ServerSettingsList()));
}

} // namespace
