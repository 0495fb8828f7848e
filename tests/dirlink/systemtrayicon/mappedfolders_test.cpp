// The tray menu's folders: read from the mapping file under its mutex, listed
// once each, bounded, labelled by their last component.

#include "dirlink/systemtrayicon/mappedfolders.h"
#include "dirlink/systemtrayicon/trayicon.h"
#include "platform/namedmutex.h"
#include "platform/textconv.h"
#include "tests/platform/mutexholder.h"
#include "tests/support/guitest.h"
#include "tests/support/testenv.h"

#include <gtest/gtest.h>
#include <wx/accel.h>
#include <wx/menu.h>

#ifdef __WXGTK__
#include <gtk/gtk.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <sys/file.h>
#include <sys/syscall.h>
#include <thread>
#include <fcntl.h>
#include <unistd.h>

namespace
{

// Follows the mappings from XML text to the tray menu: parsing gives a list of entries,
// ReadMappedFolders does the same for a file under the named mutex, and TrayIcon::BuildMenu turns
// the list into items with consecutive ids. The early tests work on text in memory, the later ones
// on files, where they also check how much is read and that the mutex is free afterwards. Parse
// drops the parser's verdict, so tests that care about success or refusal call ParseMappingText or
// ParseMappingFile themselves.
MappedFolderList Parse(const std::string& xml)
{
    MappedFolderList entries;
    ParseMappingText(xml, entries);
    return entries;
}

// Reduces the entries to their paths, in list order, so that one comparison covers count, order
// and spelling.
std::vector<wxString> Folders(const MappedFolderList& entries)
{
    std::vector<wxString> folders;
    for (const MappedFolderEntry& entry : entries)
        folders.push_back(entry.folder);
    return folders;
}

// True when nobody holds the mapping mutex: its lock file can be locked at once.
bool MappingMutexIsFree()
{
    const std::string path = kvnplatform::ToUtf8(named_mutex::LockDirectory()) + "KVN_XML_MUTEX.lock";
    // Creates the lock file if need be, so a mutex that was never taken counts as free. A file
    // that cannot be opened counts as held, which makes the calling test fail.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0)
        return false;
    // A flock belongs to the open file, not to the process, so this fresh descriptor also notices
    // a lock that this very process still holds through another one. Closing the descriptor gives
    // the lock up again.
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return free;
}

// Holds six Folder attributes of which three are to be listed. /data/scans comes twice, under two
// servers; /data/Scans differs from it by case alone and stays a folder of its own;
// /data/not-a-mapping sits in another element and /data/ignored under another parent, so both are
// passed over.
const char kTwoServers[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<Dirlink>
  <Torvo NameIP="10.0.0.5" DisplayName="Front office" Status="1">
    <MappedFolder Mailbox="7" MailboxName="Scans" PwdFileName="/nonexistent/KVN_a.viz" Folder="/data/scans" Status="1"/>
    <Other Folder="/data/not-a-mapping"/>
    <MappedFolder Mailbox="9" MailboxName="Fax" PwdFileName="" Folder="/data/fax.in" Status="2"/>
  </Torvo>
  <Unrelated><MappedFolder Folder="/data/ignored"/></Unrelated>
  <Torvo NameIP="printer.local" DisplayName="Back office" Status="3">
    <MappedFolder Mailbox="1" MailboxName="Shared" Folder="/data/scans" Status="1"/>
    <MappedFolder Mailbox="2" MailboxName="Case" Folder="/data/Scans" Status="x"/>
  </Torvo>
</Dirlink>)";

TEST(MappedFolders, ParseListsEachFolderOnceInFileOrder)
{
    const MappedFolderList entries = Parse(kTwoServers);
    EXPECT_EQ(Folders(entries),
              (std::vector<wxString>{wxS("/data/scans"), wxS("/data/fax.in"), wxS("/data/Scans")}));
    ASSERT_EQ(entries.size(), 3u);
    // The first mapping of a folder wins.
    EXPECT_EQ(entries[0].displayName, wxS("Front office"));
    EXPECT_EQ(entries[0].mailboxName, wxS("Scans"));
    EXPECT_EQ(entries[0].serverStatus, 1);
    EXPECT_EQ(entries[1].folderStatus, 2);
    EXPECT_EQ(entries[2].displayName, wxS("Back office"));
    EXPECT_EQ(entries[2].serverStatus, 3);
    EXPECT_EQ(entries[2].folderStatus, 0) << "a status that is not a number reads as 0";
}

TEST(MappedFolders, ParseRefusesAnotherRoot)
{
    MappedFolderList entries;
    // The inner elements are well formed and correctly nested, so the root's name is the sole
    // ground for refusing.
    EXPECT_FALSE(ParseMappingText("<Other><Torvo><MappedFolder Folder=\"/x\"/></Torvo></Other>", entries));
    EXPECT_TRUE(entries.empty());
}

TEST(MappedFolders, AtMostAThousandFoldersSoNoneTakesACommandsId)
{
    std::string xml = "<Dirlink><Torvo DisplayName=\"s\" Status=\"1\">";
    // Five more than the list takes: f0 to f999 stay, f1000 to f1004 are dropped.
    for (int i = 0; i < 1005; ++i)
        xml += "<MappedFolder Folder=\"/data/f" + std::to_string(i) + "\" Status=\"1\"/>";
    xml += "</Torvo></Dirlink>";
    const MappedFolderList entries = Parse(xml);
    ASSERT_EQ(entries.size(), kMaxListedFolders);
    EXPECT_EQ(entries.back().folder, wxS("/data/f999"));

    std::unique_ptr<wxMenu> menu(TrayIcon::BuildMenu(entries, true));
    // Folder ids count up from kFirstFolderCommand, so the thousandth folder has that id plus 999.
    // The id after kLastFolderCommand must stay without an item, since a further folder would run
    // into ids that are not meant for folders.
    EXPECT_EQ(menu->FindItem(kFirstFolderCommand + 999)->GetItemLabelText(), wxS("f999"));
    EXPECT_EQ(menu->FindItem(kLastFolderCommand + 1), nullptr);
    // The commands keep their own items.
    EXPECT_EQ(menu->FindItem(ID_TRAY_OPEN_MAINAPP)->GetItemLabelText(), wxS("Open Kavenna"));
    EXPECT_EQ(menu->FindItem(ID_TRAY_EXIT)->GetItemLabelText(), wxS("Exit"));
}

TEST(MappedFolders, MenuLabelIsTheLastComponentWithoutItsExtension)
{
    // Only the last dot starts an extension, so archive.2024.q1 keeps its .2024. A path that ends
    // in a slash has no last component and is shown whole. An ampersand is doubled because a
    // single one in a menu label marks the next letter as the access key and would not be shown.
    const struct
    {
        const char* folder;
        const char* label;
    } cases[] = {
        {"/data/scans", "scans"},
        {"/data/fax.in", "fax"},
        {"/data/archive.2024.q1", "archive.2024"},
        {"/data/scans/", "/data/scans/"},
        {"/", "/"},
        {"relative", "relative"},
        {"/data/R&D", "R&&D"},
        {"/data/Ünïcode Ördner", "Ünïcode Ördner"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FolderMenuLabel(wxString::FromUTF8(c.folder)), wxString::FromUTF8(c.label)) << c.folder;
}

TEST(MappedFolders, MenuOrderLabelsAndIds)
{
    const MappedFolderList entries = Parse(kTwoServers);
    for (bool startAtLogin : {true, false})
    {
        std::unique_ptr<wxMenu> menu(TrayIcon::BuildMenu(entries, startAtLogin));
        std::vector<std::pair<int, wxString>> items;
        // Separators are noted as -1 with no text, whatever id the toolkit gives them, so that the
        // expected list can show where they stand.
        for (const wxMenuItem* item : menu->GetMenuItems())
            items.emplace_back(item->IsSeparator() ? -1 : item->GetId(),
                               item->IsSeparator() ? wxString() : item->GetItemLabelText());
        // The ids 4000 to 4002 follow the order of the entries, not of the names. The handler can
        // therefore tell a folder's place in the list from the id alone.
        const std::vector<std::pair<int, wxString>> expected = {
            {4000, wxS("scans")},
            {4001, wxS("fax")},
            {4002, wxS("Scans")},
            {-1, wxString()},
            {ID_TRAY_OPEN_MAINAPP, wxS("Open Kavenna")},
            {ID_TRAY_START_AT_LOGIN, wxS("Start at login")},
            {-1, wxString()},
            {ID_TRAY_EXIT, wxS("Exit")}};
        EXPECT_EQ(items, expected);
        const wxMenuItem* check = menu->FindItem(ID_TRAY_START_AT_LOGIN);
        EXPECT_TRUE(check->IsCheckable());
        // The check mark comes from the argument of BuildMenu, hence the loop over both values.
        EXPECT_EQ(check->IsChecked(), startAtLogin);
    }
    // Without folders there is no separator before the commands.
    std::unique_ptr<wxMenu> empty(TrayIcon::BuildMenu({}, true));
    // The four items are the two commands, the separator and Exit.
    ASSERT_EQ(empty->GetMenuItemCount(), 4u);
    EXPECT_EQ(empty->FindItemByPosition(0)->GetId(), ID_TRAY_OPEN_MAINAPP);
}

// Bytes this thread has read from files so far.
unsigned long long BytesReadByThisThread()
{
    // The counters in this file belong to the calling thread, so reads by other threads of the
    // test program do not disturb the measurement.
    std::ifstream io("/proc/thread-self/io");
    std::string key;
    unsigned long long value = 0;
    while (io >> key >> value)
    {
        // rchar counts the bytes that read calls return, also those served from the page cache. A
        // file written a moment ago therefore counts in full although the disk is not touched.
        if (key == "rchar:")
            return value;
    }
    return 0;
}

// With a hundred thousand mappings, a right-click reads (with the mapping
// mutex held) only as far as the thousand folders the menu lists.
TEST(MappedFolders, AHugeMappingIsReadOnlyAsFarAsTheMenuLists)
{
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Dirlink>\n";
    for (int server = 0; server < 100; ++server)
    {
        xml += "<Torvo NameIP=\"10.0.1." + std::to_string(server) + "\" DisplayName=\"S\" Status=\"1\">\n";
        // The first server alone fills the list with its thousand mailboxes, m0 to m999, so the
        // other 99 servers need not be read.
        for (int mailbox = 0; mailbox < 1000; ++mailbox)
            xml += "<MappedFolder Mailbox=\"" + std::to_string(mailbox) +
                   "\" MailboxName=\"Box\" PwdFileName=\"\" Folder=\"/srv/scans/s" + std::to_string(server) +
                   "/m" + std::to_string(mailbox) + "\" Status=\"1\"/>\n";
        xml += "</Torvo>\n";
    }
    xml += "</Dirlink>\n";
    const std::string path = kvntest::MakeTempDir("huge") + "/KVN_Dirlink.xml";
    kvntest::WriteFile(path, xml);

    named_mutex mutex(kMappingMutexName);
    const unsigned long long before = BytesReadByThisThread();
    const MappedFolderList entries = ReadMappedFolders(wxString::FromUTF8(path.c_str()), mutex);
    // Taken before the assertions, so that nothing but the reading and a small look at the
    // counters lies between the two values.
    const unsigned long long read = BytesReadByThisThread() - before;
    ASSERT_EQ(entries.size(), kMaxListedFolders);
    EXPECT_EQ(entries.front().folder, wxS("/srv/scans/s0/m0"));
    EXPECT_EQ(entries.back().folder, wxS("/srv/scans/s0/m999"));
    // The listed folders make up about a hundredth of the file. A twentieth leaves room for
    // reading in blocks, yet is far below a full read.
    EXPECT_LT(read, xml.size() / 20) << "of " << xml.size() << " bytes";
    EXPECT_TRUE(MappingMutexIsFree());
}

// Text that is no XML after the listed folders is not read; before them it
// gives no folders.
TEST(MappedFolders, ReadingStopsOnceTheListIsComplete)
{
    std::string folders;
    // Runs up to and including the limit, which gives one folder more than the list takes: the
    // parser may need to see that one to know that the list is full.
    for (int i = 0; i <= static_cast<int>(kMaxListedFolders); ++i)
        folders += "<MappedFolder Folder=\"/data/f" + std::to_string(i) + "\"/>";
    size_t handedOut = 0;
    // A megabyte of opening brackets is no XML. A parser that went on into it would fail and lose
    // the folders, so the result below shows that it stopped in time.
    const std::string text = "<Dirlink><Torvo>" + folders + std::string(1 << 20, '<');
    MappedFolderList entries;
    EXPECT_TRUE(ParseMappingFile(
        [&](char* buffer, size_t size)
        {
            // Gives at most what the parser asks for, and 0 once the text is used up, as a read at
            // the end of a file does.
            const size_t count = std::min(size, text.size() - handedOut);
            std::memcpy(buffer, text.data() + handedOut, count);
            handedOut += count;
            return static_cast<long>(count);
        },
        entries));
    EXPECT_EQ(entries.size(), kMaxListedFolders);
    // Some of the text was never asked for: the parser stopped by itself and did not merely ignore
    // the rest.
    EXPECT_LT(handedOut, text.size());

    // Here the error comes while the list still has room. The folder /a, already seen, is dropped,
    // and so are the thousand entries the list held from the call before.
    EXPECT_FALSE(ParseMappingText("<Dirlink><Torvo><MappedFolder Folder=\"/a\"/><<", entries));
    EXPECT_TRUE(entries.empty());
}

// A tray menu is opened by the mouse and has no shortcuts: no item shows
// one, neither its own nor one the toolkit gives a stock command.
TEST(MappedFolders, NoMenuItemShowsAShortcut)
{
    std::unique_ptr<wxMenu> menu(TrayIcon::BuildMenu(Parse(kTwoServers), true));
    for (const wxMenuItem* item : menu->GetMenuItems())
    {
        if (item->IsSeparator())
            continue;
        SCOPED_TRACE(item->GetItemLabelText());
        // GetAccel hands over a new object that the caller has to delete.
        std::unique_ptr<wxAcceleratorEntry> accelerator(item->GetAccel());
        EXPECT_EQ(accelerator, nullptr);
#ifdef __WXGTK__
        // Asks GTK about the widget itself, because a shortcut that the toolkit adds to a stock
        // item need not appear in the item's label. The list is freed here, the closures in it
        // belong to GTK.
        GList* shortcuts = gtk_widget_list_accel_closures(item->GetMenuItem());
        EXPECT_EQ(g_list_length(shortcuts), 0u);
        g_list_free(shortcuts);
#endif
    }
}

TEST(MappedFolders, AMissingOrMalformedFileGivesNoFoldersAndFreesTheMutex)
{
    named_mutex mutex(kMappingMutexName);
    const std::string folder = kvntest::MakeTempDir("mapping");
    // From no file at all through broken text to sound XML with a foreign root. All the rounds
    // share one mutex object, so a lock left behind by one of them shows in that round's check.
    const struct
    {
        const char* name;
        const char* content; // nullptr: no file
    } cases[] = {
        {"missing", nullptr},
        {"malformed", "<Dirlink><Torvo><MappedFolder Folder=\"/x\""},
        {"not xml", "\x01\x02 binary"},
        {"other root", "<Mapping><Torvo><MappedFolder Folder=\"/x\"/></Torvo></Mapping>"},
    };
    for (const auto& c : cases)
    {
        const std::string path = folder + "/" + c.name + ".xml";
        if (c.content)
            kvntest::WriteFile(path, c.content);
        EXPECT_TRUE(ReadMappedFolders(wxString::FromUTF8(path.c_str()), mutex).empty()) << c.name;
        EXPECT_TRUE(MappingMutexIsFree()) << c.name;
    }
}

TEST(MappedFolders, ReadingWaitsForAnotherProcessHoldingTheMutex)
{
    named_mutex mutex(kMappingMutexName);
    const wxString path = MappingFilePath();
    // Another process holds the mutex while the file is half written.
    kvntest::MutexHolderProcess holder(kMappingMutexName);
    ASSERT_TRUE(holder.Holding());
    // The text breaks off inside an element name. A reader that did not wait would find malformed
    // XML and return no folders, which the last comparison would reveal.
    kvntest::WriteFile(kvnplatform::ToUtf8(path), "<Dirlink><Torvo DisplayName=\"a\"><MappedFolder Fol");

    // Written by the reader and polled by this thread, hence atomic. The list beside it needs no
    // such care, as it is looked at only after the join.
    std::atomic<pid_t> readerThread{0};
    MappedFolderList read;
    // The reader gets its own copy of the path: converting a string caches
    // the result inside it, so one string is not converted on two threads.
    std::thread reader(
        [&, path]
        {
            readerThread = static_cast<pid_t>(::syscall(SYS_gettid));
            read = ReadMappedFolders(path, mutex);
        });
    // Wait until the reader sleeps (in the mutex's wait).
    auto sleeping = [&] { return kvntest::ThreadIsBlocked(readerThread.load()); };
    // The file is completed only after this wait, so the reader has had its chance to read the
    // half-written text. A failure is noted without leaving the test, because destroying a thread
    // that was not joined ends the whole program.
    EXPECT_TRUE(kvntest::WaitFor(sleeping));

    kvntest::WriteFile(
        kvnplatform::ToUtf8(path),
        "<Dirlink><Torvo DisplayName=\"a\"><MappedFolder Folder=\"/data/complete\"/></Torvo></Dirlink>");
    // Has to come before the join: the reader cannot finish while the other process holds the
    // mutex.
    EXPECT_EQ(holder.Release(), 0);
    reader.join();
    EXPECT_EQ(Folders(read), std::vector<wxString>{wxS("/data/complete")});
    EXPECT_TRUE(MappingMutexIsFree());
}

} // namespace
