// Folder icons through Desktop.ini, what the shell is told, and the
// registered install path.

#include "dirlink/commonsources/kvnhelper.h"
#include "kvnservices/kvnservicesutil.h"
#include "platform/desktopini.h"
#include "platform/fileattributes.h"
#include "platform/registry.h"
#include "platform/shellfolder.h"
#include "platform/shellnotify.h"
#include "tests/support/testenv.h"

#include <gtest/gtest.h>
#include <wx/filefn.h>

#include <cstdio>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// The records of the suite's logs that hold text.
size_t CountInLogs(const std::string& text)
{
    // LogLines hands back the lines the predicate accepts, so this counts matching lines; a line
    // that holds the text twice counts once.
    return kvntest::LogLines(std::string(KVNServicesUtil::GetConfigDirectory().fn_str()),
                             [&](const std::string& line) { return line.find(text) != std::string::npos; })
        .size();
}

// Gives each test a fresh folder, the path its Desktop.ini would have, and a list that the
// observer fills with the shell notifications sent meanwhile. Desktop.ini is not made here, so
// each test picks its own starting state.
class FolderIcon : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_folder = wxString::FromUTF8(kvntest::MakeTempDir("mapped"));
        m_ini = m_folder + wxS("/Desktop.ini");
        kvnplatform::SetShellNotifyObserver([this](const kvnplatform::ShellNotification& n)
                                            { m_sent.push_back(n); });
    }
    // The observer keeps a pointer to this fixture, so it has to go before the fixture does; a
    // later notification would otherwise append to a destroyed vector.
    void TearDown() override { kvnplatform::SetShellNotifyObserver(nullptr); }

    wxString Value(const char* key) const
    {
        return kvnplatform::GetProfileString(wxS(".ShellClassInfo"), key, wxS("<none>"), m_ini);
    }
    bool ReadOnly() const
    {
        const uint32_t a = kvnplatform::GetFileAttributes(m_ini);
        // The error value is ruled out before the bit is tested, so a missing file counts as not
        // read-only.
        return a != kvnplatform::InvalidFileAttributes && (a & kvnplatform::FileAttributeReadOnly);
    }

    wxString m_folder;
    wxString m_ini;
    std::vector<kvnplatform::ShellNotification> m_sent;
};

TEST_F(FolderIcon, OversizedDesktopIniIsNeitherReadNorRewritten)
{
    const std::string path(m_ini.utf8_str());
    // The value alone is as long as the size limit, so the section header and the key name push
    // the file over it.
    const std::string huge = "[.ShellClassInfo]\nIconFile=" +
                             std::string(static_cast<size_t>(kvnplatform::kMaxProfileFileSize), 'x') + "\n";
    kvntest::WriteFile(path, huge);
    EXPECT_EQ(KVNHelper::SetFolderIconIni(m_folder, wxS("/opt/k/Resources/Images/kvn_ok.ico"), false), 0);
    EXPECT_EQ(Value("IconFile"), wxS("<none>"));
    // A direct write must refuse too: treating the unread file as empty and writing it back would
    // wipe its content.
    EXPECT_FALSE(kvnplatform::WriteProfileString(wxS(".ShellClassInfo"), wxS("IconIndex"), wxS("00"), m_ini));
    EXPECT_EQ(kvntest::ReadFile(path), huge);
}

TEST_F(FolderIcon, SetCreatesDesktopIniAndLeavesItReadOnly)
{
    // SetFolderIconIni returns 0 for failure and another value for success.
    EXPECT_NE(KVNHelper::SetFolderIconIni(m_folder, wxS("/opt/k/Resources/Images/kvn_ok.ico"), false), 0);
    EXPECT_EQ(Value("IconFile"), wxS("/opt/k/Resources/Images/kvn_ok.ico"));
    EXPECT_EQ(Value("IconIndex"), wxS("0"));
    EXPECT_TRUE(ReadOnly());
    // The mapped folder itself must stay writable: jobs are saved into it.
    EXPECT_FALSE(kvnplatform::GetFileAttributes(m_folder) & kvnplatform::FileAttributeReadOnly);

    // The second call meets a read-only file that already holds the same values. It must still
    // succeed and leave the same bytes, with no key or section written twice.
    const std::string once = kvntest::ReadFile(std::string(m_ini.utf8_str()));
    EXPECT_NE(KVNHelper::SetFolderIconIni(m_folder, wxS("/opt/k/Resources/Images/kvn_ok.ico"), false), 0);
    EXPECT_EQ(kvntest::ReadFile(std::string(m_ini.utf8_str())), once);
    EXPECT_TRUE(ReadOnly());
}

TEST_F(FolderIcon, ResetKeepsDesktopIniAndPointsAtTheStandardIcon)
{
    // Starts with a section that has nothing to do with the icon, which must survive both the set
    // and the reset.
    kvntest::WriteFile(std::string(m_ini.utf8_str()), "[ViewState]\nMode=4\n");
    ASSERT_NE(KVNHelper::SetFolderIconIni(m_folder, wxS("warn.ico"), false), 0);
    EXPECT_NE(KVNHelper::SetFolderIconIni(m_folder, wxString(), true), 0);

    // A reset does not remove the icon keys; it overwrites them with shell32.dll and index 3,
    // where a set writes index 0.
    EXPECT_EQ(Value("IconFile"), kvnplatform::GetSystemDirectory() + wxS("/shell32.dll"));
    EXPECT_EQ(Value("IconIndex"), wxS("3"));
    EXPECT_EQ(kvnplatform::GetProfileString(wxS("ViewState"), wxS("Mode"), wxS(""), m_ini), wxS("4"));
    EXPECT_TRUE(ReadOnly());
}

TEST_F(FolderIcon, TellsTheShellWhatChanged)
{
    struct Case
    {
        bool reset;
        // The third notification is the only one whose event differs between a set and a reset.
        long folderEvent;
    } cases[] = {{false, kvnplatform::ShellEventMkDir}, {true, kvnplatform::ShellEventUpdateDir}};
    for (const Case& c : cases)
    {
        // Drops the records of the previous case, so that the indexes below count from this call.
        m_sent.clear();
        KVNHelper::SetFolderIconIni(m_folder, wxS("ok.ico"), c.reset);
        // Asserted rather than expected, because the lines below index four records and would read
        // past the end of a shorter list.
        ASSERT_EQ(m_sent.size(), 4u);
        EXPECT_EQ(m_sent[0].eventId, kvnplatform::ShellEventAttributes);
        EXPECT_EQ(m_sent[0].flags, 0x1005u);
        EXPECT_EQ(m_sent[0].path, m_ini);
        EXPECT_EQ(m_sent[1].eventId, kvnplatform::ShellEventUpdateImage);
        EXPECT_EQ(m_sent[1].flags, 0x1003u);
        EXPECT_EQ(m_sent[2].eventId, c.folderEvent);
        EXPECT_EQ(m_sent[2].flags, 0x1005u);
        // The folder event carries the path of Desktop.ini, not that of the folder.
        EXPECT_EQ(m_sent[2].path, m_ini);
        EXPECT_EQ(m_sent[3].eventId, kvnplatform::ShellEventAssocChanged);
        EXPECT_EQ(m_sent[3].flags, 0x1000u);
    }
}

TEST_F(FolderIcon, MissingFolderGetsNothingAndFails)
{
    const wxString missing = m_folder + wxS("/gone");
    EXPECT_EQ(KVNHelper::SetFolderIconIni(missing, wxS("ok.ico"), false), 0);
    EXPECT_EQ(KVNHelper::SetFolderIconIni(missing, wxString(), true), 0);
    // Neither call may make the missing folder on its way to writing the file.
    EXPECT_FALSE(wxDirExists(missing));
}

// The marker goes into the folder itself, never where a link points: a
// folder that is now a link gets nothing and fails, and a link in place of
// Desktop.ini is replaced by the file, what it pointed to left as it was.
TEST_F(FolderIcon, ALinkNeverTakesTheMarkerElsewhere)
{
    const std::string elsewhere = kvntest::MakeTempDir("elsewhere");
    const wxString linkedFolder = m_folder + wxS("/now a link");
    ASSERT_EQ(symlink(elsewhere.c_str(), linkedFolder.fn_str()), 0);
    for (bool reset : {false, true})
    {
        SCOPED_TRACE(reset ? "reset" : "set");
        // The link is the last part of the path, so opening the folder without care would follow
        // it and put Desktop.ini into the other directory.
        EXPECT_EQ(KVNHelper::SetFolderIconIni(linkedFolder, wxS("ok.ico"), reset), 0);
        EXPECT_FALSE(kvntest::FileExists(elsewhere + "/Desktop.ini"));
    }

    const std::string usersFile = elsewhere + "/notes.ini";
    kvntest::WriteFile(usersFile, "[Mine]\nKey=value\n");
    // With no write bit set, an attribute change that followed the link and left the file writable
    // shows in the mode check below.
    ASSERT_EQ(chmod(usersFile.c_str(), 0444), 0);
    ASSERT_EQ(symlink(usersFile.c_str(), m_ini.fn_str()), 0);
    EXPECT_NE(KVNHelper::SetFolderIconIni(m_folder, wxS("ok.ico"), false), 0);
    EXPECT_EQ(kvntest::ReadFile(usersFile), "[Mine]\nKey=value\n");
    struct stat st;
    ASSERT_EQ(stat(usersFile.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0444u) << "the file the link pointed to keeps its mode";
    // lstat looks at the name itself. With stat, a link still in place would pass as the regular
    // file behind it.
    ASSERT_EQ(lstat(m_ini.fn_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(Value("IconFile"), wxS("ok.ico"));
}

// A Desktop.ini in UTF-16 is marked and stays UTF-16; one in an encoding
// that cannot be told from its bytes is left as it was, with an Error record
// that names it and says why.
TEST_F(FolderIcon, DesktopIniInUtf16IsMarkedAndOtherEncodingsAreRecorded)
{
    const std::string ini(m_ini.utf8_str());
    const char utf16[] = "\xFF\xFE[\0.\0S\0h\0e\0l\0l\0C\0l\0a\0s\0s\0I\0n\0f\0o\0]\0\r\0\n\0";
    // The text is full of zero bytes, so its length comes from the array; the one byte taken off
    // is the terminator that the literal adds.
    kvntest::WriteFile(ini, std::string(utf16, sizeof utf16 - 1));
    EXPECT_NE(KVNHelper::SetFolderIconIni(m_folder, wxS("ok.ico"), false), 0);
    EXPECT_EQ(Value("IconFile"), wxS("ok.ico"));
    EXPECT_EQ(kvntest::ReadFile(ini).compare(0, 2, "\xFF\xFE"), 0) << "no longer UTF-16";

    ::chmod(ini.c_str(), 0644);
    // The byte E9 opens a three-byte UTF-8 sequence, but a carriage return follows, so this is not
    // UTF-8, and no byte order mark points to UTF-16. The mode was changed first because the icon
    // call had left the file read-only.
    const std::string latin1 = "[.ShellClassInfo]\r\nInfoTip=caf\xE9\r\n";
    kvntest::WriteFile(ini, latin1);
    EXPECT_EQ(KVNHelper::SetFolderIconIni(m_folder, wxS("ok.ico"), false), 0);
    EXPECT_EQ(kvntest::ReadFile(ini), latin1);
    // The full path is part of the text searched for, so records about the folders of other tests
    // do not count.
    EXPECT_EQ(CountInLogs(ini + " is left as it is: it is neither UTF-8 nor UTF-16"), 1u);
}

TEST_F(FolderIcon, ReadOnlyDesktopIniWrittenEarlierIsUpdated)
{
    ASSERT_NE(KVNHelper::SetFolderIconIni(m_folder, wxS("ok.ico"), false), 0);
    ASSERT_TRUE(ReadOnly());
    // The first call left the file read-only, so this one has to get past that to change the icon.
    ASSERT_NE(KVNHelper::SetFolderIconIni(m_folder, wxS("warning.ico"), false), 0);
    EXPECT_EQ(Value("IconFile"), wxS("warning.ico"));
}

// Another writer of Desktop.ini adds its own keys, under the folder's lock,
// while the icon is set again and again: no key of either is lost.
TEST_F(FolderIcon, KeysAddedWhileTheIconIsSetAreKept)
{
    // The observer would append to m_sent from the icon thread, with no lock around the vector,
    // and this test does not look at the notifications.
    kvnplatform::SetShellNotifyObserver(nullptr);
    constexpr int kRounds = 60;
    std::thread icons(
        [&]
        {
            // Even rounds set the icon and odd ones reset it. The last round is 59, an odd one, so
            // IconIndex must end as 3.
            for (int i = 0; i < kRounds; ++i)
                KVNHelper::SetFolderIconIni(m_folder, wxS("/opt/k/Resources/Images/kvn_ok.ico"), i % 2 != 0);
        });
    std::vector<bool> written(kRounds, false);
    for (int i = 0; i < kRounds; ++i)
    {
        const int folder = ::open(m_folder.utf8_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(folder, 0);
        {
            // The inner scope ends the lock before the folder is closed, so the descriptor it was
            // given is still open when it lets go.
            const kvnplatform::FolderIniLock lock(folder);
            EXPECT_TRUE(lock.Held());
            // The icon thread leaves the file read-only. Clearing that under the lock keeps the
            // icon thread from setting it again between this line and the write.
            kvnplatform::SetFileAttributes(m_ini, kvnplatform::FileAttributeNormal);
            written[i] =
                kvnplatform::WriteProfileString(wxS("Notes"), wxString::Format("Key%d", i), wxS("1"), m_ini);
        }
        ::close(folder);
    }
    icons.join();

    // Checked only after the join, when nothing writes any more. A key whose write succeeded but
    // which now reads "lost" was overwritten by the icon thread from an older copy of the file.
    for (int i = 0; i < kRounds; ++i)
    {
        SCOPED_TRACE(i);
        EXPECT_TRUE(written[i]);
        EXPECT_EQ(
            kvnplatform::GetProfileString(wxS("Notes"), wxString::Format("Key%d", i), wxS("lost"), m_ini),
            wxS("1"));
    }
    EXPECT_EQ(Value("IconIndex"), wxS("3")) << "the last round resets the icon";
}

TEST(InstallPath, ReadFromTheMachineRegistry)
{
    struct Case
    {
        const char* recorded; // nullptr: no value
        // A slash is added to a non-empty path without a look at its end, so "/opt/kavenna/" gets
        // a second one. A missing or empty value stays empty and does not become "/".
        const char* expected;
    } cases[] = {
        {nullptr, ""},
        {"", ""},
        {"/opt/kavenna", "/opt/kavenna/"},
        {"/opt/kavenna/", "/opt/kavenna//"},
    };
    for (const Case& c : cases)
    {
        // Each case starts without the registry file, so the nullptr case finds no value and no
        // case sees the path of the one before.
        std::remove(kvnplatform::MachineRegistryFile().utf8_str());
        if (c.recorded)
        {
            ASSERT_TRUE(kvnplatform::WriteMachineRegistryString(wxS("SOFTWARE\\Zellcor\\Kavenna"),
                                                                wxS("InstallPath"), c.recorded));
        }
        EXPECT_EQ(KVNHelper::GetInstallPath(), wxString::FromUTF8(c.expected))
            << (c.recorded ? c.recorded : "(none)");
    }
}

} // namespace
