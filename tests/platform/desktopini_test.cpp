// The INI editor behind Desktop.ini, and the file attributes it honours.

#include "platform/desktopini.h"
#include "platform/fileattributes.h"
#include "tests/platform/lockholder.h"
#include "tests/support/testenv.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

// Gives a test its own folder and the name of a Desktop.ini that does not exist yet, so a test
// that needs a file writes it first. Path() is the name as the code under test takes it; m_path
// serves direct access to the bytes, past that code.
class DesktopIni : public ::testing::Test
{
protected:
    void SetUp() override { m_path = kvntest::MakeTempDir("ini") + "/Desktop.ini"; }
    wxString Path() const { return wxString::FromUTF8(m_path); }
    std::string m_path;
};

TEST_F(DesktopIni, CreatesTheFileWithSectionAndKey)
{
    ASSERT_TRUE(kvnplatform::WriteProfileString(".ShellClassInfo", "IconFile", "/opt/k/ok.ico", Path()));
    // The second write must find the section made by the first and add to it. The value is text,
    // so "00" is not shortened to "0".
    ASSERT_TRUE(kvnplatform::WriteProfileString(".ShellClassInfo", "IconIndex", "00", Path()));
    EXPECT_EQ(kvntest::ReadFile(m_path), "[.ShellClassInfo]\nIconFile=/opt/k/ok.ico\nIconIndex=00\n");
}

TEST_F(DesktopIni, MatchesIgnoringCaseAndKeepsEverythingElse)
{
    // The file has CRLF line ends, a section and a key in another case, spaces around the key, and
    // a second section with a key of the same name.
    kvntest::WriteFile(m_path, "; written by hand\r\n"
                               "[ViewState]\r\n"
                               "Mode=\r\n"
                               "\r\n"
                               "[.SHELLCLASSINFO]\r\n"
                               "ConfirmFileOp=0\r\n"
                               "  iconfile = old.ico\r\n"
                               "\r\n"
                               "[Other]\r\n"
                               "IconFile=untouched\r\n");
    ASSERT_TRUE(kvnplatform::WriteProfileString(".ShellClassInfo", "IconFile", "new.ico", Path()));
    ASSERT_TRUE(kvnplatform::WriteProfileString(".ShellClassInfo", "IconIndex", "0", Path()));
    // The section line keeps its own spelling, while the replaced line takes the caller's and
    // loses its spaces. The new key follows the section's last entry, ahead of the blank line, so
    // the gap before [Other] stays. New lines end in CRLF like the rest.
    EXPECT_EQ(kvntest::ReadFile(m_path), "; written by hand\r\n"
                                         "[ViewState]\r\n"
                                         "Mode=\r\n"
                                         "\r\n"
                                         "[.SHELLCLASSINFO]\r\n"
                                         "ConfirmFileOp=0\r\n"
                                         "IconFile=new.ico\r\n"
                                         "IconIndex=0\r\n"
                                         "\r\n"
                                         "[Other]\r\n"
                                         "IconFile=untouched\r\n");
    EXPECT_EQ(kvnplatform::GetProfileString(".shellclassinfo", "ICONFILE", "none", Path()), "new.ico");
    EXPECT_EQ(kvnplatform::GetProfileString("Other", "IconFile", "none", Path()), "untouched");
}

TEST_F(DesktopIni, ReadingFallsBackToTheDefault)
{
    // The default is returned for a missing file, section or key, and neither a commented-out K
    // nor the longer name K2 counts as K. Quotes around a value are taken off, and only the first
    // equals sign splits the line, so "K=a=b" reads "a=b".
    struct Case
    {
        const char* content; // nullptr: no file
        const char* section;
        const char* key;
        const char* expected;
    } cases[] = {
        {nullptr, "S", "K", "dflt"},
        {"[S]\nK=v\n", "T", "K", "dflt"},
        {"[S]\nK=v\n", "S", "L", "dflt"},
        {"[S]\n; K=v\nK2=w\n", "S", "K", "dflt"},
        {"[S]\nK=\"quoted value\"\n", "S", "K", "quoted value"},
        {"[S]\nK=a=b\n", "S", "K", "a=b"},
    };
    for (const auto& c : cases)
    {
        // Removes what the previous case left, so that the case without content really runs
        // without a file.
        std::remove(m_path.c_str());
        if (c.content)
            kvntest::WriteFile(m_path, c.content);
        EXPECT_EQ(kvnplatform::GetProfileString(c.section, c.key, "dflt", Path()), c.expected)
            << (c.content ? c.content : "(no file)") << " " << c.section << "/" << c.key;
    }
}

TEST_F(DesktopIni, LongValuesAreCutToTheBuffer)
{
    kvntest::WriteFile(m_path, "[S]\nK=" + std::string(500, 'x') + "\n");
    // The size counts a terminator, as the Windows call does: 400 places give 399 of the 500
    // characters.
    EXPECT_EQ(kvnplatform::GetProfileString("S", "K", "", Path(), 400).length(), 399u);
}

TEST_F(DesktopIni, RefusesLineBreaksThatWouldAddEntries)
{
    // Each of the three parts could break the format: a line break in the value adds an entry, "]"
    // and a line break in the section start another one, and "=" in the key moves the split. The
    // refusal comes before the file is created.
    EXPECT_FALSE(kvnplatform::WriteProfileString("S", "K", "a\nIconFile=evil", Path()));
    EXPECT_FALSE(kvnplatform::WriteProfileString("S]\n[T", "K", "v", Path()));
    EXPECT_FALSE(kvnplatform::WriteProfileString("S", "K=x", "v", Path()));
    EXPECT_FALSE(kvntest::FileExists(m_path));
}

TEST_F(DesktopIni, ReadOnlyFileIsNotWritten)
{
    kvntest::WriteFile(m_path, "[S]\nK=old\n");
    // Read-only is set together with a second attribute, so the write must test for that one flag
    // and not compare the whole value.
    ASSERT_TRUE(kvnplatform::SetFileAttributes(Path(), kvnplatform::FileAttributeReadOnly |
                                                           kvnplatform::FileAttributeSystem));
    EXPECT_TRUE(kvnplatform::GetFileAttributes(Path()) & kvnplatform::FileAttributeReadOnly);
    EXPECT_FALSE(kvnplatform::WriteProfileString("S", "K", "new", Path()));
    EXPECT_EQ(kvntest::ReadFile(m_path), "[S]\nK=old\n");

    // Setting Normal takes both earlier attributes away. It is then reported as a value of its
    // own, and the same write that was refused goes through.
    ASSERT_TRUE(kvnplatform::SetFileAttributes(Path(), kvnplatform::FileAttributeNormal));
    EXPECT_EQ(kvnplatform::GetFileAttributes(Path()), uint32_t(kvnplatform::FileAttributeNormal));
    EXPECT_TRUE(kvnplatform::WriteProfileString("S", "K", "new", Path()));
}

// What stands at the name but cannot be read whole is never written over.
TEST_F(DesktopIni, WhatCannotBeReadWholeIsNotWrittenOver)
{
    enum Kind
    {
        Folder,
        Fifo,
        Unreadable
    };
    // Each round starts by clearing the name: unlink removes a file or FIFO, rmdir a folder, and
    // the call that does not fit fails without effect.
    for (const Kind kind : {Folder, Fifo, Unreadable})
    {
        SCOPED_TRACE(kind);
        ::unlink(m_path.c_str());
        ::rmdir(m_path.c_str());
        struct stat before;
        switch (kind)
        {
        case Folder:
            ASSERT_EQ(::mkdir(m_path.c_str(), 0755), 0);
            break;
        case Fifo:
            // Opening a FIFO to read normally blocks until a writer comes, so the refusal must
            // also come without waiting for one.
            ASSERT_EQ(::mkfifo(m_path.c_str(), 0644), 0);
            break;
        case Unreadable:
            kvntest::WriteFile(m_path, "[S]\nK=old\n");
            // Mode 0200 allows writing but not reading. Code that took an unreadable file for an
            // empty one could still write it and lose the old entries.
            ASSERT_EQ(::chmod(m_path.c_str(), 0200), 0);
            if (::access(m_path.c_str(), R_OK) == 0)
                continue; // root reads it all the same
            break;
        }
        ASSERT_EQ(::lstat(m_path.c_str(), &before), 0);
        EXPECT_FALSE(kvnplatform::WriteProfileString("S", "K", "new", Path()));
        struct stat after;
        ASSERT_EQ(::lstat(m_path.c_str(), &after), 0);
        // An unchanged inode rules out a new file renamed over the name. The mode compared next
        // holds the file type as well as the permissions.
        EXPECT_EQ(after.st_ino, before.st_ino) << "replaced";
        EXPECT_EQ(after.st_mode, before.st_mode);
    }
}

// The bytes of text in UTF-16 of either byte order, with its byte-order mark.
std::string Utf16(const std::u16string& text, bool bigEndian)
{
    std::string bytes = bigEndian ? "\xFE\xFF" : "\xFF\xFE";
    for (const char16_t unit : text)
    {
        // For U+00FC the halves are 00 and FC: big-endian writes 00 FC, little-endian FC 00. The
        // two-character strings are built from lists, so a zero byte is kept.
        const char high = static_cast<char>(unit >> 8);
        const char low = static_cast<char>(unit & 0xFF);
        bytes += bigEndian ? std::string{high, low} : std::string{low, high};
    }
    return bytes;
}

// Some systems write Desktop.ini in UTF-16, or in UTF-8 with a byte-order
// mark: it is read and changed, and keeps its encoding.
TEST_F(DesktopIni, FileWithAByteOrderMarkKeepsItsEncoding)
{
    // The other section holds a character outside ASCII and one beyond U+FFFF, which takes two
    // units in UTF-16 (D83D DCC4) and four bytes in UTF-8. Both must survive an edit made
    // elsewhere in the file.
    const std::u16string before =
        u"[.ShellClassInfo]\r\nIconFile=old.ico\r\n[Other]\r\nKey=B\u00FCro \U0001F4C4\r\n";
    const std::u16string after =
        u"[.ShellClassInfo]\r\nIconFile=new.ico\r\nIconIndex=0\r\n[Other]\r\nKey=B\u00FCro \U0001F4C4\r\n";
    const std::string utf8Before =
        "[.ShellClassInfo]\r\nIconFile=old.ico\r\n[Other]\r\nKey=B\xC3\xBCro \xF0\x9F\x93\x84\r\n";
    const std::string utf8After = "[.ShellClassInfo]\r\nIconFile=new.ico\r\nIconIndex=0\r\n[Other]\r\nKey="
                                  "B\xC3\xBCro \xF0\x9F\x93\x84\r\n";
    struct Case
    {
        const char* what;
        std::string before;
        std::string after;
    } cases[] = {
        {"UTF-16, little-endian", Utf16(before, false), Utf16(after, false)},
        {"UTF-16, big-endian", Utf16(before, true), Utf16(after, true)},
        {"UTF-8 with a byte-order mark", "\xEF\xBB\xBF" + utf8Before, "\xEF\xBB\xBF" + utf8After},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        kvntest::WriteFile(m_path, c.before);
        EXPECT_EQ(kvnplatform::GetProfileString(".ShellClassInfo", "IconFile", "none", Path()), "old.ico");
        EXPECT_TRUE(kvnplatform::WriteProfileString(".ShellClassInfo", "IconFile", "new.ico", Path()));
        EXPECT_TRUE(kvnplatform::WriteProfileString(".ShellClassInfo", "IconIndex", "0", Path()));
        // The whole file is compared, so the mark, the byte order and the CRLF ends are checked
        // along with the entries.
        EXPECT_EQ(kvntest::ReadFile(m_path), c.after);
        EXPECT_EQ(kvnplatform::GetProfileString("Other", "Key", "none", Path()),
                  wxString::FromUTF8("B\xC3\xBCro \xF0\x9F\x93\x84"));
        // An empty text means there is no reason against editing the file.
        EXPECT_EQ(kvnplatform::ProfileFileRefusal(Path()), "");
    }
}

// Text in no encoding that can be told from its bytes is never rewritten,
// and the reason is given.
TEST_F(DesktopIni, FileInAnotherEncodingIsLeftAloneAndSaysWhy)
{
    // The byte E9 before a full stop is not valid UTF-8, and no mark says otherwise. Nine bytes
    // cannot be a mark and whole 16-bit units. The last case ends in D800, the first half of a
    // pair whose second half never comes.
    struct Case
    {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"Latin-1", "[.ShellClassInfo]\r\nIconFile=caf\xE9.ico\r\n"},
        {"UTF-16 of an odd number of bytes", std::string("\xFF\xFE[\0S\0]\0\n", 9)},
        {"UTF-16 with a lone surrogate", Utf16(u"[S]\r\nK=", false) + std::string("\x00\xD8", 2)},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        kvntest::WriteFile(m_path, c.bytes);
        EXPECT_FALSE(kvnplatform::WriteProfileString(".ShellClassInfo", "IconFile", "v", Path()));
        EXPECT_EQ(kvntest::ReadFile(m_path), c.bytes);
        // Reading gives the default as well, even for the first case, where the key can be seen
        // among the bytes: the file is taken whole or not at all.
        EXPECT_EQ(kvnplatform::GetProfileString(".ShellClassInfo", "IconFile", "dflt", Path()), "dflt");
        EXPECT_NE(kvnplatform::ProfileFileRefusal(Path()).Find("UTF"), wxNOT_FOUND)
            << kvnplatform::ProfileFileRefusal(Path());
    }
}

// Arbitrary text from a seeded generator: setting one key must find it again
// and keep every other line.
TEST_F(DesktopIni, ArbitraryContentSurvivesAnEdit)
{
    // The pieces are the format's own signs, line ends of both kinds and near matches of the
    // section and key. The only bytes outside ASCII come as a complete pair, so the text stays
    // valid UTF-8 and the write has no reason to refuse it.
    const char* pieces[] = {"[", "]", "=", ";", "#",        "\n", "\r\n", " ",  "\t",     "a",
                            "K", "k", "S", "s", "\xc3\xa9", "\"", "[S]",  "K=", "\n[S]\n"};
    // A fixed seed gives the same 300 texts on each run, so a failure can be repeated.
    unsigned seed = 12345;
    for (int round = 0; round < 300; ++round)
    {
        std::string text;
        // The generator's low bits repeat after few steps, so the upper 16 are used. The remainder
        // gives 0 to 39 pieces, and 0 covers the empty file.
        const int count = static_cast<int>((seed = seed * 1103515245u + 12345u) >> 16) % 40;
        for (int i = 0; i < count; ++i)
            text += pieces[((seed = seed * 1103515245u + 12345u) >> 16) % (sizeof pieces / sizeof *pieces)];
        kvntest::WriteFile(m_path, text);

        ASSERT_TRUE(kvnplatform::WriteProfileString("S", "K", "value", Path())) << text;
        EXPECT_EQ(kvnplatform::GetProfileString("S", "K", "dflt", Path()), "value") << text;

        // Every line of the old text that is not a K line is still there.
        const std::string after = kvntest::ReadFile(m_path);
        size_t start = 0;
        while (start < text.size())
        {
            size_t end = text.find('\n', start);
            if (end == std::string::npos)
                end = text.size();
            std::string line = text.substr(start, end - start);
            // The carriage return is dropped from the line looked for, so a changed line end does
            // not count as a lost line.
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            start = end + 1;
            if (line.find('=') != std::string::npos)
                continue; // may be the edited key
            // This looks for the text anywhere in the new file; it proves that the line is
            // present, not its place or how often it occurs.
            EXPECT_NE(after.find(line), std::string::npos) << "lost: " << line << " in " << text;
        }
    }
}

// A child process that holds a folder's lock until the test lets it go.
kvntest::LockHolderProcess HolderOf(const std::string& folder)
{
    return kvntest::LockHolderProcess(
        [folder]
        {
            // The descriptor is left open after success: a flock lock lasts as long as its open
            // file does, here until the child closes it or ends.
            const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            return fd >= 0 && ::flock(fd, LOCK_EX) == 0;
        });
}

// Anyone who may read a folder may lock it: a wait for the folder's lock is
// told, naming the holder, and ends at its deadline or a cancel.
TEST(FolderIniLock, AWaitIsToldWithItsHolderAndEndsAtTheDeadlineOrACancel)
{
    const std::string folder = kvntest::MakeTempDir("ini-held");
    auto holder = HolderOf(folder);
    ASSERT_TRUE(holder.Holding());
    // A flock lock belongs to one opening of the folder, so this separate open competes with the
    // child's and has to wait.
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    for (const bool cancel : {false, true})
    {
        SCOPED_TRACE(cancel ? "cancel" : "deadline");
        std::vector<std::pair<std::string, pid_t>> told;
        kvnplatform::LockWait wait;
        wait.tellAfter = std::chrono::milliseconds(20);
        // In the cancel round the deadline is five minutes away, so only the cancel can end the
        // wait soon; in the other round 200 ms end it.
        wait.giveUpAfter =
            cancel ? std::chrono::milliseconds(std::chrono::minutes(5)) : std::chrono::milliseconds(200);
        wait.waiting = [&](const std::string& what, pid_t pid) { told.emplace_back(what, pid); };
        // The cancel waits for the first message, so that round too has one entry to check.
        wait.cancelled = [&] { return cancel && !told.empty(); };
        const kvnplatform::FolderIniLock lock(fd, wait);
        EXPECT_FALSE(lock.Held());
        EXPECT_EQ(lock.Holder(), holder.Pid());
        // The wait goes on well past the 20 ms after which it is told, yet it is told once and not
        // repeatedly.
        ASSERT_EQ(told.size(), 1u);
        EXPECT_EQ(told[0].first, folder);
        EXPECT_EQ(told[0].second, holder.Pid());
    }
    // Once the child has let go, the same descriptor gets the lock: the two failed attempts left
    // nothing behind that blocks it.
    holder.Release();
    const kvnplatform::FolderIniLock lock(fd);
    EXPECT_TRUE(lock.Held());
    ::close(fd);
}

// The plain lock says on standard error that it waits, and whom for.
TEST(FolderIniLock, APlainWaitIsToldOnStandardError)
{
    const std::string folder = kvntest::MakeTempDir("ini-told");
    auto holder = HolderOf(folder);
    ASSERT_TRUE(holder.Holding());
    kvntest::StandardErrorChild waiter(
        [&folder]
        {
            const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            // Held() is read while the temporary lock still exists; the result becomes the child's
            // exit code, 0 for a lock obtained.
            return kvnplatform::FolderIniLock(fd).Held() ? 0 : 1;
        });
    EXPECT_TRUE(waiter.Says(
        "waiting for the lock " + folder + ": it is held by process " + std::to_string(holder.Pid()), 20000))
        << waiter.Said();
    // The holder lets go only after the message was seen; earlier, the waiter could get the lock
    // at once and have nothing to tell. The exit code then shows that the wait ended with the
    // lock.
    holder.Release();
    EXPECT_EQ(waiter.ExitCode(), 0);
}

TEST(FileAttributes, MissingPathsAndFolders)
{
    const std::string dir = kvntest::MakeTempDir("attr");
    // A missing path has a value of its own for reading, distinct from "no attributes", and
    // setting attributes on it fails.
    EXPECT_EQ(kvnplatform::GetFileAttributes(wxString::FromUTF8(dir + "/missing")),
              uint32_t(kvnplatform::InvalidFileAttributes));
    EXPECT_FALSE(kvnplatform::SetFileAttributes(wxString::FromUTF8(dir + "/missing"),
                                                kvnplatform::FileAttributeReadOnly));
    // The folder flag is tested by itself, since other attributes may be reported with it.
    EXPECT_TRUE(kvnplatform::GetFileAttributes(wxString::FromUTF8(dir)) &
                kvnplatform::FileAttributeDirectory);
}

} // namespace
