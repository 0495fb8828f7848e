// The hand-back of a job to the driver: the six values written in one call,
// the file made under a free name in the application's folder, the dialog
// data filled, and what happens when any of it goes wrong.

#include "fakeitem.h"

#include "platform/com/taskmemory.h"
#include "platform/leftovers.h"
#include "tests/support/testenv.h"
#include "wiauiextension/cwiauiextension2.h"
#include "wiauiextension/transfertarget.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <csignal>

#include <list>

#include <cwchar>

namespace
{

using wiauitest::FakeItem;

// Returns the names sorted, because readdir promises no order and the tests compare whole lists.
// Names with a leading dot are kept, so part files show up too. A folder that cannot be opened
// gives the same empty list as an empty one.
std::vector<std::string> FilesIn(const std::string& folder)
{
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(folder.c_str()))
    {
        while (dirent* entry = ::readdir(dir))
        {
            // Copied at once, since the next readdir may overwrite the entry.
            const std::string name = entry->d_name;
            if (name != "." && name != "..")
                names.push_back(name);
        }
        ::closedir(dir);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The first test looks for these values again in the written properties. The job id is text here
// and leaves as a number.
JobSettings Mailbox42()
{
    JobSettings settings;
    settings["ip"] = "127.0.0.2";
    settings["mailboxname"] = "Sales";
    settings["password"] = "1234";
    settings["jobid"] = "42";
    settings["source"] = "";
    return settings;
}

// Holds everything one hand-back touches: a folder of its own, the dialog data and the items.
// TearDown runs before the members are destroyed, so the dialog data gives up its item reference
// while the items still exist.
class HandBack : public testing::Test
{
protected:
    void SetUp() override
    {
        m_folder = kvntest::MakeTempDir("handback");
        m_data.cbSize = sizeof(m_data);
        SetNames(m_folder, "img");
    }
    void TearDown() override { FreeDeviceDialogResults(m_data); }

    void SetNames(const std::string& folder, const std::string& file)
    {
        m_folderName.Receive();
        m_fileName.Receive();
        *m_folderName.Receive() = SysAllocStringUtf8(folder);
        *m_fileName.Receive() = SysAllocStringUtf8(file);
        // The dialog data takes plain pointers out of the holders, so they have to be fetched
        // again whenever the holders get new strings.
        m_data.bstrFolderName = m_folderName.Get();
        m_data.bstrFilename = m_fileName.Get();
    }

    // The result comes back directly; the rest is read from m_data, the item and the folder.
    HRESULT Transfer(FakeItem& item, const JobSettings& settings = Mailbox42())
    {
        return CWiaUIExtension2::TransferItemToFolder(settings, &m_data, &item);
    }

    // Items outlive the dialog data that may still hold one (TearDown).
    FakeItem& NewItem()
    {
        m_items.emplace_back();
        return m_items.back();
    }

    // A list, because its elements stay where they are when more are added: a test holds
    // references to two items at once, and the dialog data holds a pointer to one.
    std::list<FakeItem> m_items;
    std::string m_folder;
    BstrHolder m_folderName;
    BstrHolder m_fileName;
    DEVICEDIALOGDATA2 m_data{};
};

TEST_F(HandBack, WritesTheJobInOneCallAndReportsTheOneFile)
{
    FakeItem& item = NewItem();
    ASSERT_EQ(S_OK, Transfer(item));

    // The fake adds one entry per WriteMultiple call, so one entry means one call. The entry is a
    // map by property id, so six elements mean six different ids.
    ASSERT_EQ(1u, item.writes.size());
    const auto& written = item.writes[0];
    ASSERT_EQ(6u, written.size());
    EXPECT_EQ(VT_CLSID, written.at(WIA_IPA_FORMAT).vt);
    EXPECT_EQ(WiaImgFmt_TIFF, written.at(WIA_IPA_FORMAT).guid);
    EXPECT_EQ("127.0.0.2", written.at(38915).text);
    EXPECT_EQ("Sales", written.at(38916).text);
    EXPECT_EQ("1234", written.at(38917).text);
    // The text "42" from the settings has to arrive as a VT_I4 number, not as a string.
    EXPECT_EQ(VT_I4, written.at(38918).vt);
    EXPECT_EQ(42, written.at(38918).number);
    EXPECT_EQ(1, written.at(38914).number);

    const std::string expected = m_folder + "/img.TIFF";
    ASSERT_EQ(1, m_data.lNumFiles);
    ASSERT_NE(nullptr, m_data.pbstrFilePaths);
    EXPECT_EQ(expected, BstrToUtf8(m_data.pbstrFilePaths[0]));
    // The fake delivers the payload in two writes, so equal contents show that both halves arrived
    // in order.
    EXPECT_EQ(item.payload, kvntest::ReadFile(expected));
    // The cast picks the IWiaItem2 base of the item, which has several interface bases and hence
    // several addresses.
    EXPECT_EQ(static_cast<IWiaItem2*>(&item), m_data.pWiaItem);
    EXPECT_EQ(2u, item.References()); // the test's and the dialog data's
}

// Leading blanks are skipped, a sign is taken, and reading stops at the first character that is no
// digit: "  -7x" gives -7 and "abc" gives 0. A number beyond 32 bits ends at the largest LONG,
// 2147483647.
TEST_F(HandBack, JobIdTextsAsWritten)
{
    const struct
    {
        const char* text;
        LONG expected;
    } cases[] = {{"12", 12}, {"", 0}, {"  -7x", -7}, {"+5", 5}, {"abc", 0}, {"99999999999", 2147483647}};
    for (const auto& each : cases)
    {
        // A new item for each text, so that writes.at(0) belongs to this pass. The files of
        // earlier passes stay in the folder and the later ones get numbered names.
        FakeItem& item = NewItem();
        JobSettings settings = Mailbox42();
        settings["jobid"] = each.text;
        ASSERT_EQ(S_OK, Transfer(item, settings)) << each.text;
        EXPECT_EQ(each.expected, item.writes.at(0).at(38918).number) << each.text;
    }
}

// Numbering starts at 2 and climbs until a name is free: with img.TIFF and img (2).TIFF taken, the
// job becomes img (3).TIFF.
TEST_F(HandBack, AnExistingFileIsNeverOverwritten)
{
    kvntest::WriteFile(m_folder + "/img.TIFF", "mine");
    kvntest::WriteFile(m_folder + "/img (2).TIFF", "mine too");
    FakeItem& item = NewItem();
    ASSERT_EQ(S_OK, Transfer(item));
    EXPECT_EQ(m_folder + "/img (3).TIFF", BstrToUtf8(m_data.pbstrFilePaths[0]));
    EXPECT_EQ("mine", kvntest::ReadFile(m_folder + "/img.TIFF"));
    EXPECT_EQ("mine too", kvntest::ReadFile(m_folder + "/img (2).TIFF"));
}

// The separator is not doubled when the folder already ends in one.
TEST_F(HandBack, AFolderWithItsClosingSeparatorGivesTheSameFile)
{
    SetNames(m_folder + "/", "img");
    FakeItem& item = NewItem();
    ASSERT_EQ(S_OK, Transfer(item));
    EXPECT_EQ(m_folder + "/img.TIFF", BstrToUtf8(m_data.pbstrFilePaths[0]));
}

// The dialog data holds one item reference and one path at a time. The first file remains on disk,
// which is why the second is named img (2).TIFF.
TEST_F(HandBack, ASecondHandBackReplacesWhatTheFirstReported)
{
    FakeItem& first = NewItem();
    FakeItem& second = NewItem();
    ASSERT_EQ(S_OK, Transfer(first));
    ASSERT_EQ(S_OK, Transfer(second));
    EXPECT_EQ(1u, first.References()); // the dialog data let go of it
    EXPECT_EQ(2u, second.References());
    ASSERT_EQ(1, m_data.lNumFiles);
    EXPECT_EQ(m_folder + "/img (2).TIFF", BstrToUtf8(m_data.pbstrFilePaths[0]));
    EXPECT_EQ(static_cast<IWiaItem2*>(&second), m_data.pWiaItem);
}

// S_FALSE is among the cases because SUCCEEDED accepts it: a cancelled download must still count
// as one without a file. The result is handed through unchanged.
TEST_F(HandBack, AFailedDownloadLeavesNoFileAndReportsNothing)
{
    const struct
    {
        const char* what;
        HRESULT result;
    } cases[] = {{"device error", WIA_ERROR_OFFLINE}, {"general failure", E_FAIL}, {"cancelled", S_FALSE}};
    for (const auto& each : cases)
    {
        FakeItem& item = NewItem();
        item.downloadResult = each.result;
        EXPECT_EQ(each.result, Transfer(item)) << each.what;
        // One download per transfer: a failure is not tried again.
        EXPECT_EQ(1, item.downloads) << each.what;
        EXPECT_TRUE(FilesIn(m_folder).empty()) << each.what;
        EXPECT_EQ(0, m_data.lNumFiles) << each.what;
        EXPECT_EQ(nullptr, m_data.pbstrFilePaths) << each.what;
        EXPECT_EQ(nullptr, m_data.pWiaItem) << each.what;
        // Only the test's own reference is left, so what the transfer took was given back.
        EXPECT_EQ(1u, item.References()) << each.what;
    }
}

// The job's file holds the whole job or is not there: a download killed half
// way, or one whose writes did not all reach the disk, leaves nothing under
// the job's name, and a file already there keeps what it had. The part file
// the killed one left goes with the next transfer into the folder; one of a
// process that runs stays.
TEST_F(HandBack, AJobCutShortNeverTakesItsName)
{
    kvntest::WriteFile(m_folder + "/img.TIFF", "mine");
    // 64 KiB, so the fake's two writes carry 32768 bytes each.
    const std::string job(64 * 1024, 'j');

    FakeItem& killed = NewItem();
    killed.payload = job;
    // Runs between the two writes. SIGKILL cannot be caught, so no clean-up code of the process
    // gets a chance.
    killed.midway = [] { ::raise(SIGKILL); };
    // The death test runs the transfer in a child process: what it did to the folder stays, what
    // it did to m_data and the item is lost with it.
    EXPECT_EXIT(Transfer(killed), testing::KilledBySignal(SIGKILL), "");
    std::vector<std::string> left;
    for (const std::string& name : FilesIn(m_folder))
    {
        // rfind with position 0 finds the text only at the start, so this is a prefix test.
        EXPECT_TRUE(name == "img.TIFF" || name.rfind(".img.TIFF.part-", 0) == 0) << name;
        if (name != "img.TIFF")
            left.push_back(name);
    }
    EXPECT_EQ(1u, left.size()) << "the killed transfer's part file";
    EXPECT_EQ("mine", kvntest::ReadFile(m_folder + "/img.TIFF"));

    FakeItem& full = NewItem();
    full.payload = job;
    {
        // The limit is 32868 bytes: the first half fits and the second breaks off after 100. The
        // fake ignores what its writes return, so the transfer has to notice the loss itself. The
        // block ends the limit before the test writes again.
        const kvntest::FileSizeLimit diskFull(job.size() / 2 + 100);
        EXPECT_TRUE(FAILED(Transfer(full)));
    }
    EXPECT_EQ(0, m_data.lNumFiles);
    EXPECT_EQ(nullptr, m_data.pWiaItem);
    for (const std::string& name : FilesIn(m_folder))
        EXPECT_TRUE(name == "img.TIFF" || name.rfind(".img.TIFF.part-", 0) == 0) << name;

    // This part file name is made in the running test process, so the next transfer has to leave
    // the file alone, unlike the one of the killed process.
    const std::string running = kvnplatform::PartFileNameFor("other.TIFF", 0);
    kvntest::WriteFile(m_folder + "/" + running, "being written");
    FakeItem& whole = NewItem();
    whole.payload = job;
    ASSERT_EQ(S_OK, Transfer(whole));
    // The number is 2, so neither of the two failed transfers used up a name.
    EXPECT_EQ(m_folder + "/img (2).TIFF", BstrToUtf8(m_data.pbstrFilePaths[0]));
    EXPECT_TRUE(kvntest::ReadFile(m_folder + "/img (2).TIFF") == job); // not printed: 64 KiB
    EXPECT_EQ("mine", kvntest::ReadFile(m_folder + "/img.TIFF"));
    std::vector<std::string> now = FilesIn(m_folder);
    std::sort(now.begin(), now.end());
    std::vector<std::string> expected{running, "img (2).TIFF", "img.TIFF"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(expected, now);
}

TEST_F(HandBack, FailuresBeforeTheDownload)
{
    {
        // When the properties are not accepted, the download must not start, as the driver would
        // not know which job is meant.
        FakeItem& item = NewItem();
        item.writeResult = E_INVALIDARG;
        EXPECT_EQ(E_INVALIDARG, Transfer(item));
        EXPECT_EQ(0, item.downloads);
    }
    {
        // Only the transfer interface is refused; the fake still answers for its property storage.
        FakeItem& item = NewItem();
        item.offerTransfer = false;
        EXPECT_EQ(E_NOINTERFACE, Transfer(item));
    }
    {
        // Folder, name and extension longer than a path may be.
        SetNames(m_folder + "/" + std::string(250, 'd'), "img");
        // 250 letters, two separators and "img.TIFF" already make 260 characters, the whole of
        // MAX_PATH, before m_folder is counted.
        FakeItem& item = NewItem();
        EXPECT_EQ(STRSAFE_E_INSUFFICIENT_BUFFER, Transfer(item));
        EXPECT_EQ(0, item.downloads);
    }
    {
        // A missing dialog data and a missing item are both answered with an error before either
        // is used.
        FakeItem& item = NewItem();
        EXPECT_EQ(E_INVALIDARG, CWiaUIExtension2::TransferItemToFolder(Mailbox42(), nullptr, &item));
        EXPECT_EQ(E_INVALIDARG, CWiaUIExtension2::TransferItemToFolder(Mailbox42(), &m_data, nullptr));
    }
    // Holds for all the blocks above together, as they share one folder and one dialog data.
    EXPECT_TRUE(FilesIn(m_folder).empty());
    EXPECT_EQ(0, m_data.lNumFiles);
}

TEST_F(HandBack, HostileFolderOrFileNamesAreRefusedBeforeAnythingIsWritten)
{
    // A real folder beside the job's own, so that a name that climbed out of m_folder would leave
    // a file to be found.
    const std::string outside = kvntest::MakeTempDir("outside");
    const struct
    {
        std::string folder;
        std::string file;
    } cases[] = {
        {"", "img"},
        {m_folder, ""},
        {m_folder, "../img"},
        {m_folder, ".."},
        {m_folder, "a..b"},
        {m_folder, "sub/img"},
        {m_folder, "sub\\img"},
        {m_folder, "../../" + outside.substr(1) + "/img"},
        {m_folder, std::string("img\nname")},
        {m_folder, std::string("img\x7f")},
        {m_folder, std::string("img\x01")},
    };
    // Two dots in a row are refused even inside a name such as "a..b", as are both kinds of slash
    // and control characters including 0x7f. Single dots pass, as the last case shows.
    for (const auto& each : cases)
    {
        SetNames(each.folder, each.file);
        FakeItem& item = NewItem();
        EXPECT_EQ(E_INVALIDARG, Transfer(item)) << each.folder << " | " << each.file;
        // The names are checked first: the driver has not even been sent the job's properties.
        EXPECT_TRUE(item.writes.empty()) << each.file;
        EXPECT_EQ(0, item.downloads) << each.file;
    }
    EXPECT_TRUE(FilesIn(m_folder).empty());
    EXPECT_TRUE(FilesIn(outside).empty());
    // A name with dots of its own is fine.
    SetNames(m_folder, "scan.2026.v1");
    FakeItem& item = NewItem();
    EXPECT_EQ(S_OK, Transfer(item));
    // The extension is added behind the last dot part and does not replace it.
    EXPECT_EQ(m_folder + "/scan.2026.v1.TIFF", BstrToUtf8(m_data.pbstrFilePaths[0]));
}

// Both streams stay open until the two names are compared, so the second call meets a file that is
// still in use.
TEST(TransferTarget, FreeNamesAreTakenExclusively)
{
    const std::string folder = kvntest::MakeTempDir("unique");
    const std::wstring path = Utf8ToWide(folder + "/img.TIFF");
    wchar_t unique[MAX_PATH];
    IStream* first = nullptr;
    IStream* second = nullptr;
    ASSERT_EQ(S_OK, transfertarget::CreateUniqueFile(path.c_str(), unique, &first));
    EXPECT_EQ(folder + "/img.TIFF", WideToUtf8(unique));
    ASSERT_EQ(S_OK, transfertarget::CreateUniqueFile(path.c_str(), unique, &second));
    EXPECT_EQ(folder + "/img (2).TIFF", WideToUtf8(unique));
    first->Release();
    second->Release();
    // An exclusive create of a name that exists fails and leaves the file.
    kvntest::WriteFile(folder + "/taken", "x");
    IStream* stream = nullptr;
    // STGM_READWRITE without STGM_CREATE means "fail if it is there", so with the create argument
    // TRUE an existing file is an error and is not emptied.
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_FILE_EXISTS),
              SHCreateStreamOnFileEx(Utf8ToWide(folder + "/taken").c_str(), STGM_READWRITE,
                                     FILE_ATTRIBUTE_NORMAL, TRUE, nullptr, &stream));
    EXPECT_EQ(nullptr, stream);
    EXPECT_EQ("x", kvntest::ReadFile(folder + "/taken"));
    // A folder that does not exist gives no name.
    const std::wstring missing = Utf8ToWide(folder + "/missing/img.TIFF");
    // Counting on helps only against a taken name; another failure has to end the search.
    EXPECT_TRUE(FAILED(transfertarget::CreateUniqueFile(missing.c_str(), unique, &stream)));
}

} // namespace
