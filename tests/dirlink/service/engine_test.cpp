// The engine against an in-memory server: downloads into mapped folders,
// deletions both ways, reloads of the mapping and synchronisation passes.

#include "dirlink/service/dirlinkimpl.h"
#include "dirlink/service/enginefilehelpers.h"
#include "dirlink/service/jobnames.h"
#include "dirlink/service/logthrottle.h"
#include "dirlink/service/scaneventrouter.h"
#include "dirlink/service/serverconnectionthread.h"
#include "kvnservices/kvnservicesutil.h"
#include "tests/dirlink/service/fakewrapper.h"
#include "platform/leftovers.h"
#include "tests/support/testenv.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace
{

const wxString kServer = "127.0.0.9";

wxString W(const std::string& s)
{
    return wxString::FromUTF8(s.c_str());
}

std::string Bytes(size_t n, char seed)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>(seed + i * 31 % 251);
    return s;
}

// The staging folder, and whether a staging file of this process is there:
// a download that ended, either way, leaves none.
std::string StagingFolderPath()
{
    return std::string(GetDownloadTempFolder().fn_str()) + "Downloadfiles";
}

bool HasOwnStagingFile()
{
    const std::string own = ".job.part-" + kvnplatform::OwnProcessMark() + "-";
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(StagingFolderPath(), ignored))
        if (entry.path().filename().string().rfind(own, 0) == 0)
            return true;
    return false;
}

bool WaitFor(const std::function<bool()>& condition, int ms = 10000)
{
    return kvntest::PollUntil(condition, ms);
}

class EngineTest : public testing::Test
{
protected:
    void SetUp() override
    {
        // A fresh engine: nothing queued, listed or fetched by another test.
        owned = std::make_unique<DirlinkImpl>();
        engine = owned.get();
        folder = kvntest::MakeTempDir("mapped");
        fake = std::make_shared<FakeWrapper>();
        {
            ServerEntry server;
            server.nameIP = kServer;
            server.state = kServerConnected;
            MailboxEntry mailbox;
            mailbox.folder = W(folder);
            mailbox.password = "secret";
            mailbox.state = kMailboxToSync;
            server.mailboxes["Box"] = mailbox;
            engine->State().SetServers({server});
        }
        engine->Wrappers().Put(kServer, fake);
        engine->SetWrapperFactory([this] { return fake; });
    }

    void TearDown() override
    {
        owned.reset();
        ServerConnectionThread::SetMappingReader(nullptr);
        SetFolderProbe(nullptr);
        SetFileTagsOff(false);
    }

    KnownJob Job(const char* name, const char* format, int pages)
    {
        KnownJob job;
        job.fileName = W(name);
        job.fileFormat = format;
        job.pageCount = pages;
        return job;
    }

    std::unique_ptr<DirlinkImpl> owned;
    DirlinkImpl* engine = nullptr;
    std::string folder;
    std::shared_ptr<FakeWrapper> fake;
};

TEST_F(EngineTest, WholeJobsArriveByteIdenticalWhateverTheirSize)
{
    for (size_t size : {size_t(10), size_t(1048576), size_t(1048576 * 2 + 12345)})
    {
        const std::string data = Bytes(size, 'a');
        fake->jobs[5] = FakeJob{"Box", "Bericht Büro", {"PDF"}, false, {data}};
        ASSERT_TRUE(
            engine->Downloader().DownloadJobToFolderOthers(5, Job("Bericht Büro", "PDF", 1), "Box", kServer))
            << size;
        EXPECT_EQ(kvntest::ReadFile(folder + "/Bericht Büro.PDF"), data) << size;
    }
}

TEST_F(EngineTest, FailedOrOversizedReadsLeaveNoFile)
{
    fake->jobs[5] = FakeJob{"Box", "Big", {"PDF"}, false, {Bytes(1048576 * 2 + 10, 'b')}};
    fake->failReadAtOffset = 1048576;
    EXPECT_FALSE(engine->Downloader().DownloadJobToFolderOthers(5, Job("Big", "PDF", 1), "Box", kServer));
    fake->failReadAtOffset = -1;
    fake->oversize = true;
    EXPECT_FALSE(engine->Downloader().DownloadJobToFolderOthers(5, Job("Big", "PDF", 1), "Box", kServer));
    EXPECT_FALSE(kvntest::FileExists(folder + "/Big.PDF"));
    EXPECT_FALSE(HasOwnStagingFile());
}

TEST_F(EngineTest, DataEndingBeforeTheListedSizeIsAFailedDownload)
{
    // The server answers 0 bytes at 2 MiB: a job that is longer than that
    // by its listing is not saved; one that is not, or whose listing gives
    // no size for the format fetched, is.
    const int kEmptyAt = 2 * 1048576;
    struct Case
    {
        const char* what;
        size_t bytes;
        std::vector<std::string> formats;
        bool jpeg;
        const char* fileSize; // FILESIZE as listed; null: none
        int32_t entrySize;    // the entry's own size field
        bool saved;
    } cases[] = {
        {"listed size", 5 * 1048576, {"PDF"}, false, "5242880", 0, false},
        {"entry's size field", 5 * 1048576, {"PDF"}, false, nullptr, 5 * 1048576, false},
        {"listed size wins over the field", 5 * 1048576, {"PDF"}, false, "5242880", 10, false},
        {"one-page JPEG job", 3 * 1048576, {"JPEG"}, true, "3145728", 0, false},
        {"a whole number of blocks", 2 * 1048576, {"PDF"}, false, "2097152", 0, true},
        {"no size listed", 5 * 1048576, {"PDF"}, false, nullptr, 0, true},
        {"unknown size", 5 * 1048576, {"PDF"}, false, "-1", 0, true},
        {"size of another format", 5 * 1048576, {"TIFF", "PDF"}, false, "5242880", 0, true},
    };
    fake->emptyReadAtOffset = kEmptyAt;
    int id = 40;
    for (const Case& c : cases)
    {
        ++id;
        const std::string name = "Cut" + std::to_string(id);
        fake->jobs[id] = FakeJob{"Box", name, c.formats, c.jpeg, {Bytes(c.bytes, 'c')}};
        if (c.fileSize)
            fake->fileSizes[id] = c.fileSize;
        fake->entrySizes[id] = c.entrySize;
        KnownJob job;
        ASSERT_TRUE(engine->Downloader().GetJobDetailsFromServer(*fake, "Box", "secret", id, job)) << c.what;
        const std::string file = name + "." + std::string(job.fileFormat.utf8_str());
        EXPECT_EQ(engine->Downloader().DownloadJobToFolder(id, job, "Box", kServer), c.saved) << c.what;
        if (c.saved)
        {
            EXPECT_EQ(kvntest::ReadFile(folder + "/" + file).size(), std::min<size_t>(c.bytes, kEmptyAt))
                << c.what;
        }
        else
        {
            EXPECT_FALSE(kvntest::FileExists(folder + "/" + file)) << c.what;
            EXPECT_FALSE(HasOwnStagingFile()) << c.what;
        }
    }
}

// The listing's size is that of the job in its first format, named under
// FILE_FORMAT and FILE_FORMAT:1: a download is held against it only in the
// format both keys name (or the one listed names). The job's bytes here are
// fewer than listed, as when the size is another format's: the download is
// refused where it is held, and kept where it is not.
TEST_F(EngineTest, ListedSizeHoldsOnlyTheFirstFormatBothKeysName)
{
    const std::string data = Bytes(1048576 + 10, 'f');
    struct Case
    {
        const char* what;
        std::vector<std::string> formats; // FILE_FORMAT:1, FILE_FORMAT:2 ...
        const char* firstFormat;          // FILE_FORMAT; null: not listed
        bool saved;
    } cases[] = {
        {"both keys name PDF", {"PDF", "TIFF"}, "PDF", false},
        {"both keys name PDF, in other letter cases", {"PDF", "TIFF"}, "pdf", false},
        {"only FILE_FORMAT:1 listed", {"PDF", "TIFF"}, nullptr, false},
        {"FILE_FORMAT:1 names PDF, FILE_FORMAT TIFF", {"PDF", "TIFF"}, "TIFF", true},
        {"FILE_FORMAT names PDF, FILE_FORMAT:1 TIFF", {"TIFF", "PDF"}, "PDF", true},
        {"both keys name TIFF, PDF fetched", {"TIFF", "PDF"}, "TIFF", true},
        {"FILE_FORMAT listed empty", {"PDF", "TIFF"}, "", true},
    };
    int id = 100;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        ++id;
        const std::string name = "First" + std::to_string(id);
        fake->jobs[id] = FakeJob{"Box", name, c.formats, false, {data}};
        fake->fileSizes[id] = std::to_string(5 * 1048576);
        if (c.firstFormat)
            fake->firstFormats[id] = c.firstFormat;
        KnownJob job;
        ASSERT_TRUE(engine->Downloader().GetJobDetailsFromServer(*fake, "Box", "secret", id, job));
        ASSERT_EQ(job.fileFormat, "PDF");
        EXPECT_EQ(engine->Downloader().DownloadJobToFolder(id, job, "Box", kServer), c.saved);
        EXPECT_EQ(kvntest::FileExists(folder + "/" + name + ".PDF"), c.saved);
    }
}

// The lines the engine's logs hold for a job's downloads.
std::vector<std::string> DownloadLogLines(int jobId)
{
    const std::regex mark("[Jj]ob " + std::to_string(jobId) + "([^0-9]|$)");
    return kvntest::LogLines(std::string(KVNServicesUtil::GetConfigDirectory().fn_str()),
                             [&](const std::string& line) { return std::regex_search(line, mark); });
}

// A failed download leaves an Error record that says what happened, in its
// own words: the library's code only when its call failed.
TEST_F(EngineTest, FailedDownloadIsRecordedWithWhatHappened)
{
    struct Case
    {
        const char* what;
        int emptyAt; // the read at this offset answers no byte (-1: none)
        int failAt;  // the read at this offset fails (-1: none)
        const char* said;
    } cases[] = {
        {"a first answer without data", 0, -1, "the server's first answer held no data"},
        {"data cut short", 2 * 1048576, -1, "ended after 2097152 of its 5242880 bytes"},
        {"a failed call", -1, 1048576,
         "SCAN_getDataInMailbox failed with Velkora error code -1 after 1048576 bytes"},
    };
    int id = 130;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        ++id;
        fake->jobs[id] =
            FakeJob{"Box", "Told" + std::to_string(id), {"PDF"}, false, {Bytes(5 * 1048576, 't')}};
        fake->fileSizes[id] = std::to_string(5 * 1048576);
        fake->emptyReadAtOffset = c.emptyAt;
        fake->failReadAtOffset = c.failAt;
        KnownJob job;
        ASSERT_TRUE(engine->Downloader().GetJobDetailsFromServer(*fake, "Box", "secret", id, job));
        // Earlier failures of the mailbox do not hold this record back.
        LogThrottle::Errors().Forget("read " + kServer + " Box");
        EXPECT_FALSE(engine->Downloader().DownloadJobToFolder(id, job, "Box", kServer));
        const std::vector<std::string> lines = DownloadLogLines(id);
        // Only a call that failed is told as the library's error code.
        if (c.failAt < 0)
        {
            for (const std::string& line : lines)
                EXPECT_EQ(line.find("error code"), std::string::npos) << line;
        }
        const auto said =
            std::find_if(lines.begin(), lines.end(),
                         [&](const std::string& line) { return line.find(c.said) != std::string::npos; });
        if (said == lines.end())
            ADD_FAILURE() << "no record says: " << c.said
                          << "; the job's records: " << testing::PrintToString(lines);
        else
            EXPECT_NE(said->find("<Error>"), std::string::npos) << *said;
    }
}

// A job of 2^31 bytes or more lies past what the 32-bit offsets of the
// server-access library reach: when the listing says so for the format
// fetched, it is refused before its first byte is asked for.
TEST_F(EngineTest, JobListedPastWhatOffsetsReachIsRefusedBeforeItsFirstByte)
{
    struct Case
    {
        const char* what;
        const char* fileSize;
        std::vector<std::string> formats;
        bool jpeg;
        bool fetched;
    } cases[] = {
        {"2^31 bytes", "2147483648", {"PDF"}, false, false},
        {"2^32 bytes", "4294967296", {"PDF"}, false, false},
        {"more than 64 bits hold", "99999999999999999999999", {"PDF"}, false, false},
        {"a one-page JPEG job", "3000000000", {"JPEG"}, true, false},
        {"INT32_MAX bytes: within reach", "2147483647", {"PDF"}, false, true},
        {"the size of another format", "3000000000", {"TIFF", "PDF"}, false, true},
    };
    int id = 120;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        ++id;
        fake->jobs[id] = FakeJob{"Box", "Vast" + std::to_string(id), c.formats, c.jpeg, {Bytes(4096, 'v')}};
        fake->fileSizes[id] = c.fileSize;
        fake->entrySizes[id] = INT32_MAX;
        KnownJob job;
        ASSERT_TRUE(engine->Downloader().GetJobDetailsFromServer(*fake, "Box", "secret", id, job));
        engine->Downloader().DownloadJobToFolder(id, job, "Box", kServer);
        std::lock_guard<std::mutex> hold(fake->lock);
        EXPECT_EQ(std::count_if(fake->reads.begin(), fake->reads.end(),
                                [id](const auto& r) { return r.first == id; }) > 0,
                  c.fetched);
    }
}

// A listed size holds a download only when it is a whole number of bytes
// from 1 to INT32_MAX, read as the data source reads it: FILESIZE when that
// reads as a 32-bit number, else the entry's own field. Any other size holds
// nothing, and the job is kept as it arrives (a FILESIZE past INT32_MAX
// refuses the job, as the test above shows). A first answer of no bytes is a
// failed download, whatever the size says.
TEST_F(EngineTest, ListedSizesHoldOnlyWholeNumbersOfBytesAndNoDataIsNoFile)
{
    const size_t kBytes = 1048576 + 4096;
    struct Case
    {
        const char* what;
        const char* fileSize; // FILESIZE as listed; null: none
        int32_t entrySize;    // the entry's own size field
        bool empty;           // the first answer has no bytes
        bool jpeg;
    } cases[] = {
        {"FILESIZE -2", "-2", 0, false, false},
        {"entry size -2", nullptr, -2, false, false},
        {"FILESIZE INT32_MIN", "-2147483648", 0, false, false},
        {"entry size INT32_MIN", nullptr, INT32_MIN, false, false},
        {"FILESIZE 0", "0", 0, false, false},
        {"FILESIZE -1", "-1", 0, false, false},
        {"listed size", "1052672", 0, false, false},
        {"empty, listed 0", "0", 0, true, false},
        {"empty, listed -1", "-1", 0, true, false},
        {"empty, listed -2", "-2", 0, true, false},
        {"empty, listed size", "1052672", 0, true, false},
        {"empty one-page JPEG job", nullptr, -1, true, true},
    };
    int id = 70;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        ++id;
        const std::string name = "Sized" + std::to_string(id);
        const std::string data = Bytes(kBytes, 's');
        fake->jobs[id] = FakeJob{"Box", name, {c.jpeg ? "JPEG" : "PDF"}, c.jpeg, {data}};
        if (c.fileSize)
            fake->fileSizes[id] = c.fileSize;
        fake->entrySizes[id] = c.entrySize;
        fake->emptyReadAtOffset = c.empty ? 0 : -1;
        KnownJob job;
        ASSERT_TRUE(engine->Downloader().GetJobDetailsFromServer(*fake, "Box", "secret", id, job));
        const std::string file = name + "." + std::string(job.fileFormat.utf8_str());
        EXPECT_EQ(engine->Downloader().DownloadJobToFolder(id, job, "Box", kServer), !c.empty);
        if (c.empty)
        {
            EXPECT_FALSE(kvntest::FileExists(folder + "/" + file));
            EXPECT_FALSE(HasOwnStagingFile());
        }
        else
        {
            EXPECT_TRUE(kvntest::ReadFile(folder + "/" + file) == data);
        }
    }
}

TEST_F(EngineTest, JobCutShortIsFetchedAgainByTheNextPass)
{
    const std::string data = Bytes(5 * 1048576, 'r');
    fake->jobs[61] = FakeJob{"Box", "Whole", {"PDF"}, false, {data}};
    fake->fileSizes[61] = std::to_string(data.size());
    fake->emptyReadAtOffset = 2 * 1048576;
    engine->StartQueue();
    ServerConnectionThread thread(engine, engine->GetConnectionControl());
    EXPECT_TRUE(thread.UpdateJobs());
    ASSERT_TRUE(WaitFor(
        [&]
        {
            std::lock_guard<std::mutex> hold(fake->lock);
            return std::count(fake->reads.begin(), fake->reads.end(), std::make_pair(61, 2 * 1048576)) > 0;
        }));
    // The staging file goes once the download has ended, either way.
    ASSERT_TRUE(WaitFor([&] { return !HasOwnStagingFile(); }));
    EXPECT_FALSE(kvntest::FileExists(folder + "/Whole.PDF"));

    {
        std::lock_guard<std::mutex> hold(fake->lock);
        fake->emptyReadAtOffset = -1;
    }
    engine->State().ChangeServers([&](std::vector<ServerEntry>& servers)
                                  { servers[0].mailboxes["Box"].state = kMailboxToSync; });
    EXPECT_TRUE(thread.UpdateJobs());
    ASSERT_TRUE(WaitFor([&] { return kvntest::FileExists(folder + "/Whole.PDF"); }));
    EXPECT_TRUE(WaitFor([&] { return kvntest::ReadFile(folder + "/Whole.PDF") == data; }));
}

// A job whose size changed after it was listed: each try holds the data
// against the size the server lists at that moment, so the job arrives once
// the server gives it whole, however many tries that takes.
TEST_F(EngineTest, RetryHoldsTheDataAgainstTheLatestListedSize)
{
    engine->SetRetryPauses(std::chrono::milliseconds(5), std::chrono::milliseconds(20));
    struct Case
    {
        const char* what;
        size_t listedFirst; // the size in the listing the job was recorded from
        size_t served;      // what the server gives from the first try on
        size_t listedLater; // what the server lists from the first try on
        int shortTries;     // tries the server serves `served`, then all of listedLater (0: no change)
    } cases[] = {
        {"shrank after its listing", 3000000, 1000000, 1000000, 0},
        {"still being written for longer than the first tries last", 3000000, 1000000, 3000000, 12},
    };
    int id = 160;
    engine->StartQueue();
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        ++id;
        const std::string name = "Resized" + std::to_string(id);
        const std::string whole = Bytes(c.listedLater, 's');
        {
            std::lock_guard<std::mutex> hold(fake->lock);
            fake->jobs[id] = FakeJob{"Box", name, {"PDF"}, false, {whole.substr(0, c.served)}};
            fake->fileSizes[id] = std::to_string(c.listedFirst);
        }
        KnownJob job;
        ASSERT_TRUE(engine->Downloader().GetJobDetailsFromServer(*fake, "Box", "secret", id, job));
        ASSERT_TRUE(engine->State().RecordJob(kServer, "Box", W(folder), id, job, [](KnownJob&) {}));
        {
            std::lock_guard<std::mutex> hold(fake->lock);
            fake->fileSizes[id] = std::to_string(c.listedLater);
        }
        engine->QueueNewJob(id, kServer, false);
        if (c.shortTries > 0)
        {
            ASSERT_TRUE(WaitFor(
                [&]
                {
                    std::lock_guard<std::mutex> hold(fake->lock);
                    return std::count(fake->reads.begin(), fake->reads.end(), std::make_pair(id, 0)) >=
                           c.shortTries;
                },
                30000))
                << "a job cut short is tried again while the server lists it";
            std::lock_guard<std::mutex> hold(fake->lock);
            fake->jobs[id].pages = {whole};
        }
        const std::string file = folder + "/" + name + ".PDF";
        EXPECT_TRUE(WaitFor([&] { return kvntest::ReadFile(file) == whole; }, 30000));
    }
}

// A job cut short and then deleted on the server is not fetched again: the
// retry finds it gone from the listing.
TEST_F(EngineTest, RetryOfAJobNoLongerListedIsDropped)
{
    // Long enough for the job to go before its retry comes due.
    engine->SetRetryPauses(std::chrono::milliseconds(2000), std::chrono::milliseconds(2000));
    const int id = 171;
    {
        std::lock_guard<std::mutex> hold(fake->lock);
        fake->jobs[id] = FakeJob{"Box", "Gone", {"PDF"}, false, {Bytes(1000, 'g')}};
        fake->fileSizes[id] = "3000";
    }
    KnownJob job;
    ASSERT_TRUE(engine->Downloader().GetJobDetailsFromServer(*fake, "Box", "secret", id, job));
    ASSERT_TRUE(engine->State().RecordJob(kServer, "Box", W(folder), id, job, [](KnownJob&) {}));
    engine->StartQueue();
    engine->QueueNewJob(id, kServer, false);
    size_t readsBefore = 0;
    ASSERT_TRUE(WaitFor(
        [&]
        {
            std::lock_guard<std::mutex> hold(fake->lock);
            if (fake->reads.empty())
                return false;
            fake->jobs.erase(id);
            readsBefore = fake->reads.size();
            return true;
        }));
    const int listingsBefore = fake->listings;
    ASSERT_TRUE(WaitFor([&] { return fake->listings > listingsBefore; }, 20000)) << "the retry lists the job";
    ASSERT_TRUE(WaitFor([&] { return engine->IsQueueEmpty() && !engine->HasRetriesPending(); }, 20000));
    std::lock_guard<std::mutex> hold(fake->lock);
    EXPECT_EQ(fake->reads.size(), readsBefore) << "a job no longer listed is read again";
}

TEST_F(EngineTest, PagedJpegJobCountsAsSavedOnlyWithAllPages)
{
    fake->jobs[7] = FakeJob{"Box", "Scan", {"JPEG"}, true, {"p1", "p2", "p3"}};
    EXPECT_TRUE(engine->Downloader().SaveJpegJob(7, Job("Scan", "JPEG", 3), "Box", kServer));
    for (int page = 1; page <= 3; ++page)
        EXPECT_EQ(kvntest::ReadFile(folder + "/Scan/Scan_" + std::to_string(page) + ".JPEG"),
                  "p" + std::to_string(page));

    fake->jobs[8] = FakeJob{"Box", "Second", {"JPEG"}, true, {"q1", "q2", "q3"}};
    fake->failPage = 2;
    EXPECT_FALSE(engine->Downloader().SaveJpegJob(8, Job("Second", "JPEG", 3), "Box", kServer));
    EXPECT_TRUE(kvntest::FileExists(folder + "/Second/Second_1.JPEG"));
    EXPECT_FALSE(kvntest::FileExists(folder + "/Second/Second_2.JPEG"));

    fake->jobs[9] = FakeJob{"Box", "Single", {"JPEG"}, true, {"only"}};
    EXPECT_TRUE(engine->Downloader().SaveJpegJob(9, Job("Single", "jpg", 1), "Box", kServer));
    EXPECT_EQ(kvntest::ReadFile(folder + "/Single.jpg"), "only");
}

TEST_F(EngineTest, HostileNamesAreNeitherWrittenNorDeleted)
{
    const std::string outside = folder + "/../escaped.PDF";
    kvntest::WriteFile(folder + "/../victim.PDF", "keep");
    for (const char* name : {"../escaped", "a/b", "..", ".", "", "ctl\x01"})
    {
        fake->jobs[3] = FakeJob{"Box", name, {"PDF"}, false, {"evil"}};
        EXPECT_FALSE(engine->Downloader().DownloadJobToFolderOthers(3, Job(name, "PDF", 1), "Box", kServer))
            << name;
        EXPECT_FALSE(engine->Downloader().SaveJpegJob(3, Job(name, "JPEG", 2), "Box", kServer)) << name;
    }
    EXPECT_FALSE(engine->Deleter().DeleteJobFromFolder(Job("../victim", "PDF", 1), "Box", kServer, 3));
    EXPECT_FALSE(kvntest::FileExists(outside));
    EXPECT_EQ(kvntest::ReadFile(folder + "/../victim.PDF"), "keep");
}

TEST_F(EngineTest, PagedJobDeletionRemovesOnlyItsOwnPages)
{
    mkdir((folder + "/Scan").c_str(), 0755);
    engine->State().Placed().Note(W(folder + "/Scan"), JobFileTag(kServer, "Box", 12));
    kvntest::WriteFile(folder + "/Scan/Scan_1.JPEG", "1");
    kvntest::WriteFile(folder + "/Scan/Scan_2.JPEG", "2");
    kvntest::WriteFile(folder + "/Scan/notes.txt", "mine");
    EXPECT_TRUE(engine->Deleter().DeleteJobFromFolder(Job("Scan", "JPEG", 2), "Box", kServer, 12));
    EXPECT_FALSE(kvntest::FileExists(folder + "/Scan/Scan_1.JPEG"));
    EXPECT_EQ(kvntest::ReadFile(folder + "/Scan/notes.txt"), "mine");

    mkdir((folder + "/Alone").c_str(), 0755);
    engine->State().Placed().Note(W(folder + "/Alone"), JobFileTag(kServer, "Box", 13));
    kvntest::WriteFile(folder + "/Alone/Alone_1.jpg", "1");
    kvntest::WriteFile(folder + "/Alone/Alone_2.jpg", "2");
    EXPECT_TRUE(engine->Deleter().DeleteJobFromFolder(Job("Alone", "jpg", 2), "Box", kServer, 13));
    EXPECT_FALSE(kvntest::FileExists(folder + "/Alone")) << "empty page folder goes";

    EXPECT_FALSE(engine->Deleter().DeleteJobFromFolder(Job("Missing", "PDF", 1), "Box", kServer, 14));
}

TEST_F(EngineTest, LocalRemovalReachesTheServerOnlyForTheJobsOwnFile)
{
    struct Case
    {
        std::string subFolder; // "" for the mapped folder itself
        const char* name;
        int deletedJob; // 0: none
    } cases[] = {
        {"", "Report.PDF", 11},
        {"", "Report.txt", 0},
        {"", "Report", 0},
        {"", "Other.PDF", 0},
        {"Scan", "Scan_2.JPEG", 12},
        {"Scan", "Scan_9.JPEG", 0},
        {"Scan", "x_2.JPEG", 0},
        {"", "Scan", 12},
        {"Elsewhere", "Report.PDF", 0},
        // Known, but its bytes never came: the file was not its.
        {"", "Pending.PDF", 0},
    };
    KnownJob report = Job("Report", "PDF", 1);
    report.inFolder = true;
    for (const Case& c : cases)
    {
        engine->State().ChangeKnownJobs(
            [&](KnownJobs& knownJobs)
            {
                knownJobs[kServer]["Box"] = {
                    {11, report}, {12, Job("Scan", "JPEG", 3)}, {13, Job("Pending", "PDF", 1)}};
            });
        fake->deleted.clear();
        const std::string where = c.subFolder.empty() ? folder : folder + "/" + c.subFolder;
        engine->Deleter().DeleteJobOnServer(W(where), W(c.name));
        if (c.deletedJob)
            EXPECT_EQ(fake->deleted, std::vector<int>{c.deletedJob}) << c.subFolder << "/" << c.name;
        else
            EXPECT_TRUE(fake->deleted.empty()) << c.subFolder << "/" << c.name;
    }
}

TEST_F(EngineTest, ReloadKeepsTheStateOfUnchangedMappings)
{
    ServerConnectionThread thread(engine, engine->GetConnectionControl());
    std::vector<ServerEntry> reread = engine->State().Servers();
    reread[0].state = 1; // as the mapping file stores it
    reread[0].mailboxes["Box"].state = 1;
    reread[0].mailboxes["Moved"].folder = W(folder);
    engine->State().ChangeServers(
        [&](std::vector<ServerEntry>& servers)
        {
            servers[0].mailboxes["Box"].state = kMailboxInStep;
            servers[0].mailboxes["Moved"].folder = "/old/place";
            servers[0].mailboxes["Moved"].state = kMailboxInStep;
        });
    ServerConnectionThread::SetMappingReader([&] { return reread; });
    EXPECT_TRUE(thread.UpdateDirlinkDB());
    std::vector<ServerEntry> servers = engine->State().Servers();
    EXPECT_EQ(servers[0].state, kServerConnected);
    EXPECT_EQ(servers[0].mailboxes["Box"].state, kMailboxInStep);
    EXPECT_EQ(servers[0].mailboxes["Moved"].state, kMailboxToSync);
}

// A mapped folder, when the engine starts with it, loses the hidden copies a
// killed engine left there; a running engine's copy stays.
TEST_F(EngineTest, StartRemovesTheCopiesAKilledEngineLeftInAMappedFolder)
{
    const pid_t child = fork();
    if (child == 0)
        _exit(0);
    ASSERT_GT(child, 0);
    ASSERT_EQ(waitpid(child, nullptr, 0), child);
    const std::string killed = folder + "/.kvnpart-" + std::to_string(child) + "-77-0";
    const std::string running = folder + "/.kvnpart-" + kvnplatform::OwnProcessMark() + "-0";
    kvntest::WriteFile(killed, std::string(4096, 'k'));
    kvntest::WriteFile(running, "copying");
    const std::vector<ServerEntry> mapped = engine->State().Servers();
    engine->State().ChangeServers([](std::vector<ServerEntry>& servers) { servers.clear(); });
    ServerConnectionThread thread(engine, engine->GetConnectionControl());
    ServerConnectionThread::SetMappingReader([&] { return mapped; });
    EXPECT_TRUE(thread.UpdateDirlinkDB());
    EXPECT_FALSE(kvntest::FileExists(killed));
    EXPECT_TRUE(kvntest::FileExists(running));
}

TEST_F(EngineTest, PassBringsTheFolderLevelWithDistinctNamesForEqualJobNames)
{
    fake->jobs[21] = FakeJob{"Box", "Scan", {"TIFF", "PDF"}, false, {"first"}};
    fake->jobs[22] = FakeJob{"Box", "Scan", {"PDF"}, false, {"second"}};
    fake->jobs[23] = FakeJob{"Box", "Pages", {"JPEG"}, true, {"a", "b"}};
    engine->StartQueue();
    ServerConnectionThread thread(engine, engine->GetConnectionControl());
    EXPECT_TRUE(thread.UpdateJobs());
    ASSERT_TRUE(WaitFor(
        [&]
        {
            return kvntest::FileExists(folder + "/Scan (22).PDF") &&
                   kvntest::FileExists(folder + "/Pages/Pages_2.JPEG");
        }));
    EXPECT_EQ(kvntest::ReadFile(folder + "/Scan.PDF"), "first");
    EXPECT_EQ(kvntest::ReadFile(folder + "/Scan (22).PDF"), "second");

    // The server loses a job while the engine is away; the next pass removes its file.
    fake->jobs.erase(21);
    fake->jobs.erase(23);
    engine->State().ChangeServers([&](std::vector<ServerEntry>& servers)
                                  { servers[0].mailboxes["Box"].state = kMailboxToSync; });
    EXPECT_TRUE(thread.UpdateJobs());
    EXPECT_FALSE(kvntest::FileExists(folder + "/Scan.PDF"));
    EXPECT_FALSE(kvntest::FileExists(folder + "/Pages"));
    EXPECT_TRUE(kvntest::FileExists(folder + "/Scan (22).PDF"));
}

TEST_F(EngineTest, FailedListingFailsThePassAndFailedDownloadIsRetried)
{
    fake->failListing = VELKORA_E_FAIL;
    ServerConnectionThread thread(engine, engine->GetConnectionControl());
    EXPECT_FALSE(thread.UpdateJobs());
    EXPECT_EQ(engine->State().Servers()[0].mailboxes.at("Box").state, kMailboxToSync);

    fake->failListing = 0;
    fake->jobs[31] = FakeJob{"Box", "Later", {"PDF"}, false, {"bytes"}};
    fake->failReadsLeft = 1;
    engine->StartQueue();
    EXPECT_TRUE(thread.UpdateJobs());
    EXPECT_TRUE(WaitFor([&] { return kvntest::FileExists(folder + "/Later.PDF"); }))
        << "the failed download comes back after a pause";
}

TEST_F(EngineTest, FolderThatBecomesWritableIsBroughtLevel)
{
    const std::string later = folder + "/not-yet";
    engine->State().ChangeServers([&](std::vector<ServerEntry>& servers)
                                  { servers[0].mailboxes["Box"].folder = W(later); });
    fake->jobs[51] = FakeJob{"Box", "Waiting", {"PDF"}, false, {"w"}};
    engine->StartQueue();
    ServerConnectionThread thread(engine, engine->GetConnectionControl());
    EXPECT_FALSE(thread.UpdateJobs()) << "a folder that cannot be written fails the pass";
    EXPECT_EQ(engine->State().Servers()[0].mailboxes.at("Box").state, kMailboxFolderNotAccessible);
    ASSERT_EQ(mkdir(later.c_str(), 0755), 0);
    EXPECT_TRUE(thread.UpdateJobs());
    EXPECT_TRUE(WaitFor([&] { return kvntest::FileExists(later + "/Waiting.PDF"); }));
}

TEST_F(EngineTest, LeftoverStagingFileDoesNotLeakIntoTheJob)
{
    const std::string staging = std::string(GetDownloadTempFolder().fn_str()) + "Downloadfiles";
    mkdir(staging.c_str(), 0755);
    kvntest::WriteFile(staging + "/Short.PDF", std::string(5000, 'x'));
    fake->jobs[81] = FakeJob{"Box", "Short", {"PDF"}, false, {"tiny"}};
    ASSERT_TRUE(engine->Downloader().DownloadJobToFolderOthers(81, Job("Short", "PDF", 1), "Box", kServer));
    EXPECT_EQ(kvntest::ReadFile(folder + "/Short.PDF"), "tiny");
}

// The staging files of an engine killed during a download go at the next
// start; a running engine's, and what no engine's mark names, stay.
TEST_F(EngineTest, StartRemovesTheStagingFilesAKilledEngineLeft)
{
    const pid_t child = fork();
    if (child == 0)
        _exit(0);
    ASSERT_GT(child, 0);
    ASSERT_EQ(waitpid(child, nullptr, 0), child);
    const std::string staging = StagingFolderPath();
    std::filesystem::create_directories(staging);
    const std::string killed = staging + "/.job.part-" + std::to_string(child) + "-77-0";
    const std::string running = staging + "/.job.part-" + kvnplatform::OwnProcessMark() + "-900";
    const std::string unmarked = staging + "/Notes.PDF";
    for (const std::string& path : {killed, running, unmarked})
        kvntest::WriteFile(path, std::string(4096, 'k'));
    fake->jobs[83] = FakeJob{"Box", "Fresh", {"PDF"}, false, {"fresh"}};
    ASSERT_TRUE(engine->Downloader().DownloadJobToFolderOthers(83, Job("Fresh", "PDF", 1), "Box", kServer));
    EXPECT_EQ(kvntest::ReadFile(folder + "/Fresh.PDF"), "fresh");
    EXPECT_FALSE(kvntest::FileExists(killed));
    EXPECT_TRUE(kvntest::FileExists(running));
    EXPECT_TRUE(kvntest::FileExists(unmarked));
    ::unlink(running.c_str());
}

TEST_F(EngineTest, JobThatCannotBeMovedInLeavesNoFileAnywhere)
{
    const std::string gone = folder + "/gone";
    engine->State().ChangeServers([&](std::vector<ServerEntry>& servers)
                                  { servers[0].mailboxes["Box"].folder = W(gone); });
    fake->jobs[82] = FakeJob{"Box", "Lost", {"PDF"}, false, {"bytes"}};
    EXPECT_FALSE(engine->Downloader().DownloadJobToFolderOthers(82, Job("Lost", "PDF", 1), "Box", kServer));
    EXPECT_FALSE(kvntest::FileExists(gone));
    EXPECT_FALSE(HasOwnStagingFile());
}

TEST_F(EngineTest, QueuedCatchUpArrivesWholeWithEveryBlockReadOnce)
{
    // Jobs queued back to back, as a catch-up leaves them: while one is
    // written the next ones are fetched, across jobs of one block and of
    // several, a paged job and a job whose reads fail.
    struct Case
    {
        int id;
        const char* name;
        const char* format;
        std::vector<std::string> pages;
    } cases[] = {
        {61, "a", "PDF", {Bytes(100, 'a')}},
        {62, "b", "PDF", {Bytes(5000, 'b')}},
        {63, "exact", "PDF", {Bytes(1048576, 'c')}},
        {64, "c", "PDF", {Bytes(300, 'd')}},
        {65, "big", "TIFF", {Bytes(1048576 * 2 + 7, 'e')}},
        {66, "d", "PDF", {Bytes(10, 'f')}},
        {67, "Pages", "JPEG", {"p1", "p2"}},
        {68, "e", "PDF", {Bytes(20, 'g')}},
        {69, "broken", "PDF", {"never"}},
        {70, "f", "PDF", {Bytes(30, 'h')}},
        {71, "g", "PDF", {Bytes(40, 'i')}},
    };
    const int broken = 69;
    const int paged = 67;
    fake->failJobs = {broken};
    fake->readDelayMs = 2; // widens any overlap of two reads
    engine->State().ChangeKnownJobs(
        [&](KnownJobs& knownJobs)
        {
            JobMap& known = knownJobs[kServer]["Box"];
            for (const Case& c : cases)
            {
                const bool jpeg = c.id == paged;
                fake->jobs[c.id] = FakeJob{"Box", c.name, {c.format}, jpeg, c.pages};
                known[c.id] = Job(c.name, c.format, static_cast<int>(c.pages.size()));
            }
        });
    engine->StartQueue();
    for (const Case& c : cases)
        engine->QueueNewJob(c.id, kServer, false);
    ASSERT_TRUE(WaitFor([&] { return kvntest::FileExists(folder + "/g.PDF"); }));
    engine->StopQueue();

    for (const Case& c : cases)
    {
        if (c.id == broken)
            EXPECT_FALSE(kvntest::FileExists(folder + "/broken.PDF"));
        else if (c.id == paged)
            EXPECT_EQ(kvntest::ReadFile(folder + "/Pages/Pages_2.JPEG"), "p2");
        else
            EXPECT_EQ(kvntest::ReadFile(folder + "/" + c.name + "." + c.format), c.pages[0]) << c.name;
    }
    std::lock_guard<std::mutex> hold(fake->lock);
    EXPECT_EQ(fake->overlappingReads.load(), 0) << "one read at a time";
    std::map<std::pair<int, int>, int> reads;
    for (const auto& read : fake->reads)
        ++reads[read];
    for (const auto& read : reads)
    {
        if (read.first.first == paged)
        {
            EXPECT_EQ(read.second, 2) << "one read per page";
        }
        else if (read.first.first != broken)
        {
            EXPECT_EQ(read.second, 1) << "job " << read.first.first << " at " << read.first.second;
        }
    }
}

TEST_F(EngineTest, EventsQueuedBeforeTheQueueThreadStartsAreHandled)
{
    fake->jobs[91] = FakeJob{"Box", "Early", {"PDF"}, false, {"early"}};
    engine->State().ChangeKnownJobs([&](KnownJobs& knownJobs)
                                    { knownJobs[kServer]["Box"][91] = Job("Early", "PDF", 1); });
    engine->QueueNewJob(91, kServer, false);
    engine->StartQueue();
    EXPECT_TRUE(WaitFor([&] { return kvntest::FileExists(folder + "/Early.PDF"); }));
    engine->StopQueue();
}

TEST_F(EngineTest, VersionGateReadsTheLeadingNumber)
{
    ServerConnectionThread thread(engine, engine->GetConnectionControl());
    struct Case
    {
        const char* version;
        bool supported;
    } cases[] = {{"12", true}, {"10", true}, {"9", false}, {"", false}, {"11.4", true}, {"x12", false}};
    for (const Case& c : cases)
    {
        fake->version = c.version;
        EXPECT_EQ(thread.IsSupportedServer(*fake), c.supported) << c.version;
    }
}

TEST_F(EngineTest, UnsupportedServerIsLeftAlone)
{
    engine->State().ChangeServers([&](std::vector<ServerEntry>& servers)
                                  { servers[0].state = kServerToConnect; });
    engine->Wrappers().TakeAll();
    fake->version = "9";
    fake->jobs[41] = FakeJob{"Box", "Never", {"PDF"}, false, {"x"}};
    ServerConnectionThread thread(engine, engine->GetConnectionControl());
    thread.UpdateJobs();
    std::vector<ServerEntry> servers = engine->State().Servers();
    EXPECT_EQ(servers[0].state, kServerUnsupported);
    EXPECT_FALSE(engine->GetWrapper(kServer));
}

TEST_F(EngineTest, HostilePageCountsEndCleanlyAndLaterJobsStillArrive)
{
    // A count no job has, a count the server does not back up, then an
    // ordinary job behind them.
    fake->jobs[101] = FakeJob{"Box", "Huge", {"JPEG"}, true, {"h"}};
    fake->claimedPages[101] = "2000000000";
    fake->jobs[102] = FakeJob{"Box", "Claims", {"JPEG"}, true, {"c1", "c2"}};
    fake->claimedPages[102] = "100000"; // two pages served
    fake->jobs[103] = FakeJob{"Box", "After", {"PDF"}, false, {"after"}};
    engine->StartQueue();
    ServerConnectionThread thread(engine, engine->GetConnectionControl());
    EXPECT_TRUE(thread.UpdateJobs());
    ASSERT_TRUE(WaitFor([&] { return kvntest::FileExists(folder + "/After.PDF"); }))
        << "the queue gets past the hostile jobs";
    EXPECT_FALSE(kvntest::FileExists(folder + "/Huge"));
    EXPECT_EQ(kvntest::ReadFile(folder + "/Claims/Claims_2.JPEG"), "c2");
    EXPECT_FALSE(kvntest::FileExists(folder + "/Claims/Claims_3.JPEG"));
}

TEST_F(EngineTest, StopEndsAJobOfManyPagesMidway)
{
    fake->jobs[111] = FakeJob{"Box", "Long", {"JPEG"}, true, {"page"}};
    fake->claimedPages[111] = "100000";
    fake->servesClaimedPages.insert(111);
    engine->State().ChangeKnownJobs([&](KnownJobs& knownJobs)
                                    { knownJobs[kServer]["Box"][111] = Job("Long", "JPEG", 100000); });
    engine->StartQueue();
    engine->QueueNewJob(111, kServer, false);
    ASSERT_TRUE(WaitFor([&] { return kvntest::FileExists(folder + "/Long/Long_5.JPEG"); }));
    auto stopped = std::async(std::launch::async, [&] { engine->StopQueue(); });
    EXPECT_EQ(stopped.wait_for(std::chrono::seconds(20)), std::future_status::ready)
        << "stop waits for the job";
    stopped.wait();
    EXPECT_FALSE(kvntest::FileExists(folder + "/Long/Long_100000.JPEG"));

    // Removing it looks at the files there, not at every page the job claims.
    KnownJob claimed = Job("Long", "JPEG", 2000000000);
    engine->State().ChangeKnownJobs(
        [&](KnownJobs& knownJobs) {
            knownJobs[kServer]["Box"] = {{111, claimed}};
        });
    EXPECT_TRUE(engine->Deleter().DeleteJobFromFolder(claimed, "Box", kServer, 111));
    EXPECT_FALSE(kvntest::FileExists(folder + "/Long"));
}

TEST_F(EngineTest, EmptyJobNamesTakeASafeFormOnBothPaths)
{
    fake->jobs[20] = FakeJob{"Box", "", {"PDF"}, false, {"first"}};
    fake->jobs[21] = FakeJob{"Box", "", {"PDF"}, false, {"second"}};
    fake->jobs[22] = FakeJob{"Box", "Good", {"PDF"}, false, {"good"}};
    fake->jobs[23] = FakeJob{"Box", "", {"PDF"}, false, {"event"}};
    engine->StartQueue();
    ServerConnectionThread thread(engine, engine->GetConnectionControl());
    EXPECT_TRUE(thread.UpdateJobs());
    // One more by a server event, which names the job on its own path.
    engine->QueueNewJob(23, kServer, true);
    fake->jobs[24] = FakeJob{"Box", "Last", {"PDF"}, false, {"last"}};
    engine->QueueNewJob(24, kServer, true);
    ASSERT_TRUE(WaitFor(
        [&]
        { return kvntest::FileExists(folder + "/Good.PDF") && kvntest::FileExists(folder + "/Last.PDF"); }));
    // Each is kept, under a name of its own that is never a bare suffix.
    ASSERT_TRUE(WaitFor([&] { return kvntest::FileExists(folder + "/_ (23).PDF"); }));
    EXPECT_EQ(kvntest::ReadFile(folder + "/_ (20).PDF"), "first");
    EXPECT_EQ(kvntest::ReadFile(folder + "/_ (21).PDF"), "second");
    EXPECT_EQ(kvntest::ReadFile(folder + "/_ (23).PDF"), "event");
    for (int id : {20, 21, 23})
        EXPECT_FALSE(kvntest::FileExists(folder + "/ (" + std::to_string(id) + ").PDF")) << id;
    EXPECT_FALSE(kvntest::FileExists(folder + "/.PDF"));
}

TEST_F(EngineTest, BurstOfNewJobsIsResolvedFromOneListing)
{
    // Jobs already in the folder's records keep their names; the burst's
    // equal names get the job id, as one event at a time would give them.
    engine->State().ChangeKnownJobs([&](KnownJobs& knownJobs)
                                    { knownJobs[kServer]["Box"][1] = Job("Old", "PDF", 1); });
    fake->jobs[1] = FakeJob{"Box", "Old", {"PDF"}, false, {"old"}};
    const int burst = 200;
    for (int id = 1000; id < 1000 + burst; ++id)
    {
        const std::string name = id % 50 == 0 ? "Old" : id % 2 ? "Odd" + std::to_string(id) : "Twin";
        fake->jobs[id] = FakeJob{"Box", name, {"PDF"}, false, {"job " + std::to_string(id)}};
    }
    fake->jobs[5000] = FakeJob{"Elsewhere", "NotMapped", {"PDF"}, false, {"x"}};
    for (int id = 1000; id < 1000 + burst; ++id)
        engine->QueueNewJob(id, kServer, true);
    engine->QueueNewJob(5000, kServer, true);
    engine->StartQueue();
    ASSERT_TRUE(WaitFor(
        [&] { return engine->IsQueueEmpty() && kvntest::FileExists(folder + "/Odd1199.PDF"); }, 60000));
    EXPECT_LE(fake->listings.load(), 2) << "one listing serves the waiting events";

    EXPECT_EQ(kvntest::ReadFile(folder + "/Twin.PDF"), "job 1002");
    EXPECT_EQ(kvntest::ReadFile(folder + "/Twin (1004).PDF"), "job 1004");
    EXPECT_EQ(kvntest::ReadFile(folder + "/Old (1050).PDF"), "job 1050");
    EXPECT_EQ(kvntest::ReadFile(folder + "/Odd1001.PDF"), "job 1001");
    EXPECT_FALSE(kvntest::FileExists(folder + "/NotMapped.PDF"));

    // A job added after that listing is listed again.
    fake->jobs[2000] = FakeJob{"Box", "Twin", {"PDF"}, false, {"late"}};
    engine->QueueNewJob(2000, kServer, true);
    EXPECT_TRUE(WaitFor([&] { return kvntest::FileExists(folder + "/Twin (2000).PDF"); }));
}

// A server that does not answer: a connect waits until the test lets it
// fail, as a connect to an address where nothing listens waits out its
// timeout.
class UnansweringWrapper : public FakeWrapper
{
public:
    int Connect(const char*, const char*, const char*) override
    {
        std::unique_lock<std::mutex> hold(m_gateLock);
        m_entered = true;
        m_gateChanged.notify_all();
        m_gateChanged.wait_for(hold, std::chrono::seconds(30), [this] { return m_open; });
        return VELKORA_E_FAIL;
    }

    bool WaitUntilConnecting()
    {
        std::unique_lock<std::mutex> hold(m_gateLock);
        return m_gateChanged.wait_for(hold, std::chrono::seconds(10), [this] { return m_entered; });
    }

    void Open()
    {
        std::lock_guard<std::mutex> hold(m_gateLock);
        m_open = true;
        m_gateChanged.notify_all();
    }

private:
    std::mutex m_gateLock;
    std::condition_variable m_gateChanged;
    bool m_entered = false;
    bool m_open = false;
};

TEST_F(EngineTest, UnreachableServerDoesNotStallTheOthers)
{
    // The dead server comes first in the list, so a pass is busy connecting
    // to it while the reachable one gets its events.
    const wxString dead = "127.0.0.10";
    auto unanswering = std::make_shared<UnansweringWrapper>();
    const std::string deadFolder = kvntest::MakeTempDir("dead");
    engine->State().ChangeServers(
        [&](std::vector<ServerEntry>& servers)
        {
            ServerEntry server;
            server.nameIP = dead;
            server.state = kServerToConnect;
            MailboxEntry mailbox;
            mailbox.folder = W(deadFolder);
            mailbox.state = kMailboxToSync;
            server.mailboxes["Box"] = mailbox;
            servers[0].mailboxes["Box"].state = kMailboxInStep;
            servers.insert(servers.begin(), server);
        });
    engine->SetWrapperFactory([unanswering] { return unanswering; });
    engine->StartQueue();
    ServerConnectionThread thread(engine, engine->GetConnectionControl());
    auto pass = std::async(std::launch::async, [&] { return thread.UpdateJobs(); });
    ASSERT_TRUE(unanswering->WaitUntilConnecting());

    // A new job on the reachable server arrives, and a file removed by the
    // user reaches it, while the connect still hangs.
    fake->jobs[301] = FakeJob{"Box", "Live", {"PDF"}, false, {"live"}};
    engine->QueueNewJob(301, kServer, true);
    const bool arrived = WaitFor([&] { return kvntest::FileExists(folder + "/Live.PDF"); }, 5000);
    bool deletedMeanwhile = false;
    if (arrived)
    {
        ASSERT_EQ(unlink((folder + "/Live.PDF").c_str()), 0);
        auto removal = std::async(std::launch::async,
                                  [&] { engine->Deleter().DeleteJobOnServer(W(folder), "Live.PDF"); });
        deletedMeanwhile = removal.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
        unanswering->Open();
        removal.wait();
    }
    unanswering->Open();
    EXPECT_TRUE(arrived) << "the reachable server's job waited for the dead server's connect";
    EXPECT_TRUE(deletedMeanwhile) << "the user's removal waited for the dead server's connect";
    EXPECT_FALSE(pass.get()) << "a server that cannot be reached fails the pass";
    std::lock_guard<std::mutex> hold(fake->lock);
    EXPECT_EQ(fake->deleted, std::vector<int>{301});
}

// A server that takes every link on 127.0.0.5 and never answers.
class SilentListener
{
public:
    SilentListener()
    {
        m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        inet_pton(AF_INET, "127.0.0.5", &sa.sin_addr);
        socklen_t length = sizeof sa;
        EXPECT_EQ(::bind(m_listen, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
        ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&sa), &length);
        ::listen(m_listen, 8);
        setenv("VELKORA_PORT", std::to_string(ntohs(sa.sin_port)).c_str(), 1);
        m_thread = std::thread(
            [this]
            {
                int client = -1;
                while ((client = ::accept(m_listen, nullptr, nullptr)) >= 0)
                {
                    ++m_accepted;
                    char buf[4096];
                    while (::recv(client, buf, sizeof buf, 0) > 0)
                    {
                    }
                    ::close(client);
                }
            });
    }
    ~SilentListener()
    {
        ::shutdown(m_listen, SHUT_RDWR);
        ::close(m_listen);
        m_thread.join();
        unsetenv("VELKORA_PORT");
    }
    int Accepted() const { return m_accepted; }

private:
    int m_listen = -1;
    std::atomic<int> m_accepted{0};
    std::thread m_thread;
};

TEST_F(EngineTest, StopDuringAConnectToAServerThatNeverAnswersReturns)
{
    // The request time-out (60 s) is far beyond the deadline; the connect's
    // own time-out is not.
    unsetenv("VELKORA_TIMEOUT_MS");
    setenv("VELKORA_CONNECT_TIMEOUT_MS", "1000", 1);
    SilentListener server;
    engine->Wrappers().TakeAll();
    engine->SetWrapperFactory(nullptr);
    const std::string mapped = folder;
    ServerConnectionThread::SetMappingReader(
        [mapped]
        {
            ServerEntry entry;
            entry.nameIP = "127.0.0.5";
            MailboxEntry mailbox;
            mailbox.folder = W(mapped);
            entry.mailboxes["Box"] = mailbox;
            return std::vector<ServerEntry>{entry};
        });
    engine->StartDirlink();
    ASSERT_TRUE(WaitFor([&] { return server.Accepted() > 0; })) << "the engine never connected";
    auto stop = std::async(std::launch::async, [&] { engine->StopDirlink(); });
    EXPECT_EQ(stop.wait_for(std::chrono::seconds(20)), std::future_status::ready)
        << "the stop waited for the request time-out";
    stop.wait();
    unsetenv("VELKORA_CONNECT_TIMEOUT_MS");
}

// Job names in a mapped folder. The folder's regular files, by name, with
// their bytes; what the engine keeps there for itself is left out.
std::map<std::string, std::string> JobFiles(const std::string& folder)
{
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
    {
        const std::string name = entry.path().filename().string();
        if (entry.is_regular_file() && name != "Desktop.ini")
            files[name] = kvntest::ReadFile(entry.path().string());
    }
    return files;
}

// The name of the one file of the folder that holds these bytes; empty when
// none or several do.
std::string FileHolding(const std::map<std::string, std::string>& files, const std::string& bytes)
{
    std::string found;
    for (const auto& file : files)
    {
        if (file.second != bytes)
            continue;
        if (!found.empty())
            return std::string();
        found = file.first;
    }
    return found;
}

bool IsUtf8(const std::string& text)
{
    return !wxString::FromUTF8(text.data(), text.size()).empty() || text.empty();
}

// Maps one more mailbox of a server into the engine's folder.
void MapMailbox(DirlinkImpl& into, const wxString& server, const std::shared_ptr<FakeWrapper>& wrapper,
                const wxString& mailbox, const std::string& folder)
{
    into.State().ChangeServers(
        [&](std::vector<ServerEntry>& servers)
        {
            auto entry = std::find_if(servers.begin(), servers.end(),
                                      [&](const ServerEntry& s) { return s.nameIP == server; });
            if (entry == servers.end())
            {
                servers.emplace_back();
                entry = servers.end() - 1;
                entry->nameIP = server;
                entry->state = kServerConnected;
            }
            MailboxEntry& box = entry->mailboxes[mailbox];
            box.folder = W(folder);
            box.password = "secret";
            box.state = kMailboxToSync;
        });
    into.Wrappers().Put(server, wrapper);
}

// One pass over every mapping, and the downloads it queued.
void PassAndDownloads(DirlinkImpl& engine)
{
    ServerConnectionThread thread(&engine, engine.GetConnectionControl());
    EXPECT_TRUE(thread.UpdateJobs());
    EXPECT_TRUE(WaitFor([&] { return engine.IsQueueEmpty(); }));
}

// Every job is kept, under a name the folder can hold, and the one record
// that says so names the job and why.
TEST_F(EngineTest, NamesAFolderCannotHoldTakeASafeFormOnce)
{
    const std::string longName(300, 'a');
    std::string multiByte;
    for (int i = 0; i < 2000; ++i)
        multiByte += "\xc3\xa9"; // 4,000 bytes
    struct Case
    {
        int id;
        std::string listed;
        std::string file; // the name it is stored under; empty: checked by its form
    } cases[] = {
        {41, "ctl\x01x", "ctl_x (41).PDF"},
        {42, "a/b", "a_b (42).PDF"},
        {43, "..", "__ (43).PDF"},
        {44, "bad\xff\xfe", "bad\xef\xbf\xbd\xef\xbf\xbd (44).PDF"},
        {45, "sur\xed\xb2\x80", "sur\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd (45).PDF"},
        {46, longName, ""},
        {47, multiByte, ""},
        {48, std::string(251, 'b'), ""},
        {49, "Plain", "Plain.PDF"},
    };
    for (const Case& c : cases)
        fake->jobs[c.id] = FakeJob{"Box", c.listed, {"PDF"}, false, {"job " + std::to_string(c.id)}};
    engine->StartQueue();
    PassAndDownloads(*engine);
    const auto files = JobFiles(folder);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.id);
        const std::string file = FileHolding(files, "job " + std::to_string(c.id));
        ASSERT_FALSE(file.empty()) << "the job is not in the folder once";
        if (!c.file.empty())
        {
            EXPECT_EQ(file, c.file);
        }
        EXPECT_LE(file.size(), 255u);
        EXPECT_TRUE(IsUtf8(file)) << file;
        if (c.file.empty())
        {
            // Shortened where a character ends, keeping the id and the format.
            const std::string suffix = " (" + std::to_string(c.id) + ").PDF";
            EXPECT_EQ(file.compare(0, 100, c.listed, 0, 100), 0) << file;
            ASSERT_GT(file.size(), suffix.size());
            EXPECT_EQ(file.substr(file.size() - suffix.size()), suffix);
        }
        if (c.id == 49)
            continue;
        const std::vector<std::string> lines = DownloadLogLines(c.id);
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                                [&](const std::string& line)
                                { return line.find("<Error>") != std::string::npos; }))
            << "no record names the job: " << testing::PrintToString(lines);
    }
    EXPECT_EQ(fake->reads.size(), std::size(cases)) << "a job was fetched more than once";
}

// The engine keeps files of its own in a mapped folder: a job never takes
// one of their names, and the engine's later work on them leaves the job's
// file alone.
TEST_F(EngineTest, JobsNeverTakeTheEnginesOwnFileNames)
{
    struct Case
    {
        int id;
        const char* name;
        const char* format;
        const char* file;
    } cases[] = {
        {31, "Desktop", "ini", "Desktop (31).ini"},
        {32, "DESKTOP", "INI", "DESKTOP (32).INI"},
        {33, "VNTest_RWTEST", "tmp", "VNTest_RWTEST (33).tmp"},
        {34, "KVNTest1234567", "tmp", "KVNTest1234567 (34).tmp"},
        {35, ".kvnpart-1-0", "", ".kvnpart-1-0 (35)"},
        {36, "Desktop.ini.77.0.0000abcd", "tmp", "Desktop.ini.77.0.0000abcd (36).tmp"},
        {37, "Desktop", "PDF", "Desktop.PDF"},
    };
    for (const Case& c : cases)
        fake->jobs[c.id] = FakeJob{"Box", c.name, {c.format}, false, {"job " + std::to_string(c.id)}};
    engine->StartQueue();
    PassAndDownloads(*engine);
    // The engine's own work on its files comes after.
    ASSERT_TRUE(CreateWriteTestFile(W(folder)));
    ChangeFolderIcon(W(folder), true);
    for (const Case& c : cases)
        EXPECT_EQ(kvntest::ReadFile(folder + "/" + c.file), "job " + std::to_string(c.id)) << c.file;
}

// A file that is in the folder already is never replaced by a job, and its
// removal is no job's deletion.
TEST_F(EngineTest, AFileAlreadyInTheFolderIsNeitherReplacedNorTakenForAJob)
{
    kvntest::WriteFile(folder + "/Report.PDF", "mine");
    fake->jobs[51] = FakeJob{"Box", "Report", {"PDF"}, false, {"job"}};
    engine->StartQueue();
    PassAndDownloads(*engine);
    EXPECT_EQ(kvntest::ReadFile(folder + "/Report.PDF"), "mine");
    EXPECT_EQ(kvntest::ReadFile(folder + "/Report (51).PDF"), "job");
    engine->Deleter().DeleteJobOnServer(W(folder), "Report.PDF");
    EXPECT_TRUE(fake->deleted.empty());
    engine->Deleter().DeleteJobOnServer(W(folder), "Report (51).PDF");
    EXPECT_EQ(fake->deleted, std::vector<int>{51});
}

// A job deleted on its server takes its file along, but never a file or
// page folder that carries another job's tag (another mapping's or engine's
// job found its name free first).
TEST_F(EngineTest, AJobsDeletionRemovesNoOtherJobsFile)
{
    struct Case
    {
        const char* what;
        KnownJob job;
        const char* entry;    // the job's file or page folder
        const char* taggedAs; // server whose job 5 it carries; null: no tag
        bool removed;
        bool placed = false; // the engine's record shows it put the entry there for the job
    } cases[] = {
        {"the job's own file", Job("Own", "PDF", 1), "Own.PDF", "127.0.0.9", true},
        {"a file without a tag the engine placed", Job("Placed", "PDF", 1), "Placed.PDF", nullptr, true,
         true},
        {"a page folder without a tag the engine placed", Job("Made", "JPEG", 2), "Made", nullptr, true,
         true},
        {"a file without a tag the engine did not place", Job("Untagged", "PDF", 1), "Untagged.PDF", nullptr,
         false},
        {"another engine's file", Job("Other", "PDF", 1), "Other.PDF", "127.0.0.10", false},
        {"another engine's page folder", Job("Pages", "JPEG", 2), "Pages", "127.0.0.10", false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        const std::string path = folder + "/" + c.entry;
        if (IsPagedJob(c.job))
        {
            ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
            kvntest::WriteFile(path + "/" + c.entry + "_1.JPEG", "page");
        }
        else
        {
            kvntest::WriteFile(path, "bytes");
        }
        if (c.taggedAs && !TagJobFile(W(path), JobFileTag(c.taggedAs, "Box", 5)))
            GTEST_SKIP() << "this file system keeps no tags";
        if (c.placed)
            engine->State().Placed().Note(W(path), JobFileTag(kServer, "Box", 5));
        EXPECT_EQ(engine->Deleter().DeleteJobFromFolder(c.job, "Box", kServer, 5), c.removed);
        EXPECT_EQ(kvntest::FileExists(path), !c.removed);
    }
}

// Three mailboxes of two servers into one folder, each with a job of the
// same name and two of them with the same id: three files, and removing one
// deletes the job whose bytes it held, on its own server.
TEST_F(EngineTest, MailboxesSharingAFolderKeepEveryJobUnderANameOfItsOwn)
{
    const wxString kOther = "127.0.0.10";
    auto other = std::make_shared<FakeWrapper>();
    MapMailbox(*engine, kServer, fake, "Two", folder);
    MapMailbox(*engine, kOther, other, "Box", folder);
    fake->jobs[2] = FakeJob{"Box", "Report", {"PDF"}, false, {"first server, Box"}};
    fake->jobs[1] = FakeJob{"Two", "Report", {"PDF"}, false, {"first server, Two"}};
    other->jobs[1] = FakeJob{"Box", "Report", {"PDF"}, false, {"second server, Box"}};
    engine->StartQueue();
    PassAndDownloads(*engine);
    const auto files = JobFiles(folder);
    EXPECT_EQ(files.size(), 3u) << testing::PrintToString(files);
    struct Held
    {
        const char* bytes;
        FakeWrapper* server;
        int job;
    } held[] = {{"first server, Box", fake.get(), 2},
                {"first server, Two", fake.get(), 1},
                {"second server, Box", other.get(), 1}};
    for (const Held& h : held)
    {
        const std::string file = FileHolding(files, h.bytes);
        ASSERT_FALSE(file.empty()) << h.bytes;
        fake->deleted.clear();
        other->deleted.clear();
        engine->Deleter().DeleteJobOnServer(W(folder), W(file));
        EXPECT_EQ(h.server->deleted, std::vector<int>{h.job}) << file;
        EXPECT_EQ(fake->deleted.size() + other->deleted.size(), 1u) << file;
    }
}

// Two engines (two configurations) on one folder, each with a job "Same":
// both are kept, a file's removal deletes only the job whose bytes it held,
// and an engine that starts again finds its own file.
TEST_F(EngineTest, TwoEnginesOnOneFolderKeepTheirJobsApart)
{
    const wxString kOther = "127.0.0.10";
    fake->jobs[5] = FakeJob{"Box", "Same", {"PDF"}, false, {"first engine"}};
    auto other = std::make_shared<FakeWrapper>();
    other->jobs[5] = FakeJob{"Box", "Same", {"PDF"}, false, {"second engine"}};
    auto makeSecond = [&]
    {
        auto second = std::make_unique<DirlinkImpl>();
        second->State().SetServers({});
        MapMailbox(*second, kOther, other, "Box", folder);
        second->StartQueue();
        return second;
    };
    engine->StartQueue();
    PassAndDownloads(*engine);
    auto second = makeSecond();
    PassAndDownloads(*second);
    auto files = JobFiles(folder);
    const std::string first = FileHolding(files, "first engine");
    const std::string secondFile = FileHolding(files, "second engine");
    ASSERT_FALSE(first.empty()) << testing::PrintToString(files);
    ASSERT_FALSE(secondFile.empty()) << testing::PrintToString(files);

    // The second engine starts again: its job keeps its file, no copy comes.
    second.reset();
    second = makeSecond();
    PassAndDownloads(*second);
    EXPECT_EQ(JobFiles(folder), files);

    for (const std::string& removed : {first, secondFile})
    {
        fake->deleted.clear();
        other->deleted.clear();
        ASSERT_EQ(::unlink((folder + "/" + removed).c_str()), 0);
        engine->Deleter().DeleteJobOnServer(W(folder), W(removed));
        second->Deleter().DeleteJobOnServer(W(folder), W(removed));
        const bool firstsFile = removed == first;
        EXPECT_EQ(fake->deleted, firstsFile ? std::vector<int>{5} : std::vector<int>{}) << removed;
        EXPECT_EQ(other->deleted, firstsFile ? std::vector<int>{} : std::vector<int>{5}) << removed;
    }
    second->StopQueue();
}

// A job whose format cannot end a file name (a separator, a control
// character, "." or "..", or too long to leave room for a name) is not
// stored, and one Error record says which job and why, however often the
// job is listed.
TEST_F(EngineTest, AJobWhoseFormatCannotEndAFileNameIsRefusedWithOneRecord)
{
    struct Case
    {
        int id;
        std::string format;
        const char* why; // null: stored
    } cases[] = {
        {191, "a/b", "separator"},
        {192, "..", "separator"},
        {193,
         "P\x01"
         "DF",
         "control character"},
        {194, std::string(300, 'F'), "300 bytes long"},
        {195, std::string(kMaxJobFormatBytes, 'F'), nullptr},
    };
    for (const Case& c : cases)
        fake->jobs[c.id] = FakeJob{"Box", "Odd", {c.format}, false, {"job " + std::to_string(c.id)}};
    engine->StartQueue();
    PassAndDownloads(*engine);
    PassAndDownloads(*engine);
    const auto files = JobFiles(folder);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.id);
        const std::string file = FileHolding(files, "job " + std::to_string(c.id));
        std::vector<std::string> errors = DownloadLogLines(c.id);
        errors.erase(std::remove_if(errors.begin(), errors.end(),
                                    [](const std::string& line)
                                    { return line.find("<Error>") == std::string::npos; }),
                     errors.end());
        if (!c.why)
        {
            EXPECT_EQ(file, "Odd." + c.format);
            EXPECT_TRUE(errors.empty()) << testing::PrintToString(errors);
            continue;
        }
        EXPECT_TRUE(file.empty()) << file;
        ASSERT_EQ(errors.size(), 1u) << testing::PrintToString(errors);
        EXPECT_NE(errors[0].find("is not stored"), std::string::npos) << errors[0];
        EXPECT_NE(errors[0].find(c.why), std::string::npos) << errors[0];
    }
}

// Two engines of two configurations on one folder, each with a job of the
// same name, id and bytes (two servers' job 5, and a job of pages): each
// keeps an entry of its own whether or not the folder keeps tags (FAT and
// exFAT keep none: simulated), and a removal deletes only the job whose file
// it was, also when the engine has started again and not yet listed its
// jobs. An engine that starts again knows its own file from its record.
TEST_F(EngineTest, TwoEnginesWithEqualJobsKeepThemApartWithOrWithoutTags)
{
    const wxString kOther = "127.0.0.10";
    for (const bool tags : {true, false})
    {
        SCOPED_TRACE(tags ? "the folder keeps tags" : "the folder keeps no tags");
        SetFileTagsOff(!tags);
        const std::string shared = kvntest::MakeTempDir("shared");
        const std::string configs = kvntest::MakeTempDir("configs");
        auto first = std::make_shared<FakeWrapper>();
        auto second = std::make_shared<FakeWrapper>();
        for (const auto& server : {first, second})
        {
            server->jobs[5] = FakeJob{"Box", "Same", {"PDF"}, false, {"same bytes"}};
            server->jobs[6] = FakeJob{"Box", "Scan", {"JPEG"}, true, {"page 1", "page 2"}};
        }
        // An engine of its own configuration: its own record of what it placed.
        auto start = [&](const wxString& server, const std::shared_ptr<FakeWrapper>& wrapper,
                         const std::string& record)
        {
            auto made = std::make_unique<DirlinkImpl>();
            made->State().SetServers({});
            EXPECT_TRUE(made->State().Placed().Open(W(configs + "/" + record)));
            MapMailbox(*made, server, wrapper, "Box", shared);
            made->StartQueue();
            return made;
        };
        auto one = start(kServer, first, "one");
        PassAndDownloads(*one);
        auto two = start(kOther, second, "two");
        PassAndDownloads(*two);
        const std::map<std::string, std::string> both{{"Same.PDF", "same bytes"},
                                                      {"Same (5).PDF", "same bytes"}};
        EXPECT_EQ(JobFiles(shared), both);
        for (const std::string pages : {"Scan", "Scan (6)"})
        {
            EXPECT_EQ(kvntest::ReadFile(shared + "/" + pages + "/" + pages + "_1.JPEG"), "page 1") << pages;
            EXPECT_EQ(kvntest::ReadFile(shared + "/" + pages + "/" + pages + "_2.JPEG"), "page 2") << pages;
        }

        // Both start again; the first has not listed its jobs yet when the
        // user removes its file.
        one.reset();
        two.reset();
        one = start(kServer, first, "one");
        two = start(kOther, second, "two");
        ASSERT_EQ(::unlink((shared + "/Same.PDF").c_str()), 0);
        for (DirlinkImpl* engine : {one.get(), two.get()})
            engine->Deleter().DeleteJobOnServer(W(shared), "Same.PDF");
        EXPECT_EQ(first->deleted, std::vector<int>{5});
        EXPECT_EQ(second->deleted, std::vector<int>{});

        // The second finds its file its own: no copy comes beside it.
        PassAndDownloads(*two);
        EXPECT_EQ(JobFiles(shared), (std::map<std::string, std::string>{{"Same (5).PDF", "same bytes"}}));
        ASSERT_EQ(::unlink((shared + "/Same (5).PDF").c_str()), 0);
        for (DirlinkImpl* engine : {one.get(), two.get()})
            engine->Deleter().DeleteJobOnServer(W(shared), "Same (5).PDF");
        EXPECT_EQ(first->deleted, std::vector<int>{5});
        EXPECT_EQ(second->deleted, std::vector<int>{5});
        one->StopQueue();
        two->StopQueue();
    }
    SetFileTagsOff(false);
}

// A folder that ignores letter case (as FAT and exFAT do; simulated here):
// names that differ in case only are one name there, on both naming paths,
// and a removal reported in any case deletes the job whose file it was.
TEST_F(EngineTest, OnAFolderThatIgnoresCaseNamesDifferingInCaseOnlyAreKeptApart)
{
    SetFolderProbe([](const wxString&) { return FolderNaming{true, false}; });
    std::map<int, std::string> names{{1, "Report"}, {2, "report"}, {3, "REPORT"}};
    for (int i = 0; i < 20; ++i)
    {
        names[100 + 2 * i] = "Job" + std::to_string(i);
        names[101 + 2 * i] = "job" + std::to_string(i);
    }
    for (const auto& job : names)
        fake->jobs[job.first] = FakeJob{"Box", job.second, {"PDF"}, false, {"bytes of " + job.second}};
    engine->StartQueue();
    PassAndDownloads(*engine);
    fake->jobs[4] = FakeJob{"Box", "rEPORT", {"PDF"}, false, {"bytes of rEPORT"}};
    names[4] = "rEPORT";
    engine->QueueNewJob(4, kServer, true);
    ASSERT_TRUE(WaitFor([&] { return JobFiles(folder).size() == names.size(); }));
    ASSERT_TRUE(WaitFor([&] { return engine->IsQueueEmpty(); }));

    const auto files = JobFiles(folder);
    std::set<std::string> folded;
    for (const auto& file : files)
        folded.insert(std::string(W(file.first).Lower().utf8_str()));
    EXPECT_EQ(folded.size(), files.size()) << testing::PrintToString(files);
    for (const auto& job : names)
        EXPECT_FALSE(FileHolding(files, "bytes of " + job.second).empty()) << job.second;

    const std::string job7 = FileHolding(files, "bytes of job7");
    const std::string Job7 = FileHolding(files, "bytes of Job7");
    struct Removal
    {
        std::string reported;
        int deleted;
    } removals[] = {
        {std::string(W(job7).Upper().utf8_str()), 115},
        {std::string(W(Job7).Lower().utf8_str()), 114},
    };
    for (const Removal& r : removals)
    {
        fake->deleted.clear();
        engine->Deleter().DeleteJobOnServer(W(folder), W(r.reported));
        EXPECT_EQ(fake->deleted, std::vector<int>{r.deleted}) << r.reported;
    }
}

// Names a restrictive folder refuses (as FAT and exFAT do; simulated here)
// take a form it can hold before the job is fetched: each job is fetched
// once and its record says why its name changed.
TEST_F(EngineTest, NamesARestrictiveFolderRefusesTakeAFormItCanHold)
{
    SetFolderProbe([](const wxString&) { return FolderNaming{false, true}; });
    struct Case
    {
        int id;
        const char* listed;
        const char* format;
        const char* file;
    } cases[] = {
        {61, "Q3: plan?", "PDF", "Q3_ plan_ (61).PDF"},
        {62, "a<b>|\"c*", "PDF", "a_b___c_ (62).PDF"},
        {63, "end.", "", "end. (63)"},
        {64, "end ", "", "end  (64)"},
        {65, "fine.", "PDF", "fine..PDF"},
    };
    for (const Case& c : cases)
        fake->jobs[c.id] = FakeJob{"Box", c.listed, {c.format}, false, {"job " + std::to_string(c.id)}};
    engine->StartQueue();
    PassAndDownloads(*engine);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(kvntest::ReadFile(folder + "/" + c.file), "job " + std::to_string(c.id));
        const std::vector<std::string> lines = DownloadLogLines(c.id);
        const bool told =
            std::any_of(lines.begin(), lines.end(),
                        [](const std::string& line) { return line.find("<Error>") != std::string::npos; });
        EXPECT_EQ(told, c.id != 65) << testing::PrintToString(lines);
    }
    EXPECT_EQ(fake->reads.size(), std::size(cases)) << "a job was fetched more than once";
}

// Jobs of pages keep to page folders of their own, and a job of one page to
// a file of its own, beside another engine's jobs and the user's files.
TEST_F(EngineTest, PageFoldersAndOnePageJobsNeverTakeAnotherEntrysName)
{
    kvntest::WriteFile(folder + "/Taken", "a file where a page folder would go");
    kvntest::WriteFile(folder + "/One.JPEG", "mine");
    fake->jobs[71] = FakeJob{"Box", "Taken", {"JPEG"}, true, {"t1", "t2"}};
    fake->jobs[72] = FakeJob{"Box", "One", {"JPEG"}, true, {"only"}};
    fake->jobs[5] = FakeJob{"Box", "Scan", {"JPEG"}, true, {"a1", "a2"}};
    engine->StartQueue();
    PassAndDownloads(*engine);
    const wxString kOther = "127.0.0.10";
    auto other = std::make_shared<FakeWrapper>();
    other->jobs[5] = FakeJob{"Box", "Scan", {"JPEG"}, true, {"b1", "b2"}};
    DirlinkImpl second;
    second.State().SetServers({});
    MapMailbox(second, kOther, other, "Box", folder);
    second.StartQueue();
    PassAndDownloads(second);
    second.StopQueue();

    EXPECT_EQ(kvntest::ReadFile(folder + "/Taken"), "a file where a page folder would go");
    EXPECT_EQ(kvntest::ReadFile(folder + "/Taken (71)/Taken (71)_2.JPEG"), "t2");
    EXPECT_EQ(kvntest::ReadFile(folder + "/One.JPEG"), "mine");
    EXPECT_EQ(kvntest::ReadFile(folder + "/One (72).JPEG"), "only");
    EXPECT_EQ(kvntest::ReadFile(folder + "/Scan/Scan_1.JPEG"), "a1");
    EXPECT_EQ(kvntest::ReadFile(folder + "/Scan (5)/Scan (5)_1.JPEG"), "b1");
}

// Scan events carry only the connection they came on; several engines in one
// process each get the events of their own servers' connections.
class ScanEventsTest : public testing::Test
{
protected:
    struct Side
    {
        std::unique_ptr<DirlinkImpl> engine;
        std::shared_ptr<FakeWrapper> wrapper;
        std::string folder;
    };

    Side MakeSide(const char* server, const char* jobName, uintptr_t handle)
    {
        Side side;
        side.engine = std::make_unique<DirlinkImpl>();
        side.folder = kvntest::MakeTempDir(jobName);
        side.wrapper = std::make_shared<FakeWrapper>();
        side.wrapper->handle = reinterpret_cast<VelkoraConnection>(handle);
        side.wrapper->jobs[7] = FakeJob{"Box", jobName, {"PDF"}, false, {jobName}};
        ServerEntry entry;
        entry.nameIP = server;
        entry.state = kServerConnected;
        MailboxEntry mailbox;
        mailbox.folder = W(side.folder);
        mailbox.state = kMailboxInStep;
        entry.mailboxes["Box"] = mailbox;
        side.engine->State().SetServers({entry});
        side.engine->Wrappers().Put(server, side.wrapper);
        return side;
    }

    static void Send(VelkoraConnection connection, int type, int jobId)
    {
        VelkoraScanEventEx event{type, jobId, connection, nullptr};
        ScanEventRouter::Callback()(&event);
    }
};

TEST_F(ScanEventsTest, EachEngineGetsOnlyItsOwnServersEvents)
{
    Side alpha = MakeSide("127.0.0.21", "Alpha", 0x1000);
    Side beta = MakeSide("127.0.0.22", "Beta", 0x2000);
    alpha.engine->StartQueue();
    beta.engine->StartQueue();

    Send(alpha.wrapper->handle, VELKORA_SCAN_EVENT_CREATED, 7);
    ASSERT_TRUE(WaitFor([&] { return kvntest::FileExists(alpha.folder + "/Alpha.PDF"); }));
    // Pushed while the callback ran, so an empty queue has handled it.
    ASSERT_TRUE(WaitFor([&] { return beta.engine->IsQueueEmpty(); }));
    EXPECT_FALSE(kvntest::FileExists(beta.folder + "/Beta.PDF")) << "the other engine got the event";

    Send(beta.wrapper->handle, VELKORA_SCAN_EVENT_CREATED, 7);
    ASSERT_TRUE(WaitFor([&] { return kvntest::FileExists(beta.folder + "/Beta.PDF"); }));
    ASSERT_TRUE(WaitFor([&] { return alpha.engine->IsQueueEmpty(); }));
    EXPECT_FALSE(kvntest::FileExists(alpha.folder + "/Beta.PDF"));

    // Deletion events go the same way; types from 10 on reach no engine.
    Send(alpha.wrapper->handle, 12, 7);
    Send(beta.wrapper->handle, VELKORA_SCAN_EVENT_DELETED, 7);
    ASSERT_TRUE(WaitFor([&] { return !kvntest::FileExists(beta.folder + "/Beta.PDF"); }));
    ASSERT_TRUE(WaitFor([&] { return alpha.engine->IsQueueEmpty(); }));
    EXPECT_TRUE(kvntest::FileExists(alpha.folder + "/Alpha.PDF"));
    alpha.engine->StopQueue();
    beta.engine->StopQueue();
}

TEST_F(ScanEventsTest, ConnectionThatLeftItsEngineReachesNoEngine)
{
    Side alpha = MakeSide("127.0.0.21", "Alpha", 0x1000);
    {
        Side gone = MakeSide("127.0.0.23", "Gone", 0x3000);
        Send(gone.wrapper->handle, VELKORA_SCAN_EVENT_CREATED, 7);
        EXPECT_FALSE(gone.engine->IsQueueEmpty());
    }
    // The engine is gone (a sanitizer catches a call into it).
    Send(reinterpret_cast<VelkoraConnection>(0x3000), VELKORA_SCAN_EVENT_CREATED, 7);

    // Removed, or replaced by a wrapper of another connection: its old
    // connection's events go nowhere.
    const VelkoraConnection old = alpha.wrapper->handle;
    alpha.engine->Wrappers().Remove("127.0.0.21");
    Send(old, VELKORA_SCAN_EVENT_CREATED, 7);
    EXPECT_TRUE(alpha.engine->IsQueueEmpty());
    auto fresh = std::make_shared<FakeWrapper>();
    fresh->handle = reinterpret_cast<VelkoraConnection>(0x1100);
    alpha.engine->Wrappers().Put("127.0.0.21", alpha.wrapper);
    alpha.engine->Wrappers().Put("127.0.0.21", fresh);
    Send(old, VELKORA_SCAN_EVENT_CREATED, 7);
    EXPECT_TRUE(alpha.engine->IsQueueEmpty());
    Send(fresh->handle, VELKORA_SCAN_EVENT_CREATED, 7);
    EXPECT_FALSE(alpha.engine->IsQueueEmpty());

    // An engine's stop takes its connections out as well.
    alpha.engine->StartQueue();
    ASSERT_TRUE(WaitFor([&] { return alpha.engine->IsQueueEmpty(); }));
    alpha.engine->Wrappers().TakeAll();
    Send(fresh->handle, VELKORA_SCAN_EVENT_DELETED, 7);
    EXPECT_TRUE(alpha.engine->IsQueueEmpty());
    alpha.engine->StopQueue();
}

TEST(JobAttributes, ParsedAsTheListingGivesThem)
{
    struct Case
    {
        std::vector<std::pair<const char*, const char*>> pairs;
        const char* name;
        const char* format;
        int pages;
    } cases[] = {
        {{{"FILENAME", "plain"}, {"UTF8_FILENAME", "Büro"}, {"N_PAGES", "4"}}, "Büro", "", 4},
        {{{"FILENAME", "plain"}, {"UTF8_FILENAME", ""}}, "plain", "", 0},
        {{{"FILENAME", "j"}, {"IS_JPEG", "  yes "}, {"FILE_FORMAT:1", "PDF"}}, "j", "JPEG", 0},
        {{{"FILENAME", "j"}, {"IS_JPEG", "YES"}, {"IS_JPEG", "NO"}}, "j", "JPEG", 0},
        {{{"FILENAME", "t"}, {"FILE_FORMAT:1", "TIFF"}, {"FILE_FORMAT:2", "PDF"}}, "t", "PDF", 0},
        {{{"FILENAME", "t"}, {"FILE_FORMAT:1", "TIFF"}, {"FILE_FORMAT:2", "pdf"}}, "t", "TIFF", 0},
        // Page counts: as many as a job can have, and no more.
        {{{"FILENAME", "p"}, {"N_PAGES", "100000"}}, "p", "", 100000},
        {{{"FILENAME", "p"}, {"N_PAGES", "100001"}}, "p", "", 0},
        {{{"FILENAME", "p"}, {"N_PAGES", "2000000000"}}, "p", "", 0},
        {{{"FILENAME", "p"}, {"N_PAGES", "99999999999999999999"}}, "p", "", 0},
        {{{"FILENAME", "p"}, {"N_PAGES", "-3"}}, "p", "", 0},
        {{{"FILENAME", "p"}, {"N_PAGES", "7 pages"}}, "p", "", 7},
        {{{"FILENAME", "p"}, {"N_PAGES", nullptr}}, "p", "", 0},
    };
    for (const Case& c : cases)
    {
        std::vector<char*> names, values;
        for (const auto& p : c.pairs)
        {
            names.push_back(const_cast<char*>(p.first));
            values.push_back(const_cast<char*>(p.second));
        }
        VelkoraAttributes attributes{names.data(), values.data(), static_cast<int32_t>(names.size())};
        KnownJob job;
        ParseJobAttributes(attributes, job);
        EXPECT_EQ(job.fileName, W(c.name));
        EXPECT_EQ(job.fileFormat, W(c.format)) << c.name;
        EXPECT_EQ(job.pageCount, c.pages);
    }
}

} // namespace
