// Mailboxes against the simulated server: job records, refreshes, saves,
// deletes and the formats a job offers.

#include "kvndatasource/scanjobdataretriever.h"
#include "kvndatasource/torvoserver.h"
#include "kvndatasource/torvoservermailbox.h"
#include "kvnservices/dataformatter.h"
#include "tests/kvndatasource/scanfixture.h"
#include "tests/support/testenv.h"

#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <wx/dir.h>
#include <wx/filename.h>

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

// Every file this program flushes to the disk, with the name it had then:
// fsync is wrapped for the whole program, the library's calls included.
namespace
{
// Guards g_synced, since a save may flush its files on a pool thread while the test thread reads
// the list.
std::mutex g_syncedMutex;
// Inode number and path at the time of the flush. A rename keeps the inode, so a file can be
// recognised here under the name it had before.
std::vector<std::pair<ino_t, std::string>> g_synced;
} // namespace

// C linkage and default visibility let this definition take the place of the C library's fsync at
// dynamic linking. It notes the file and then passes the call on, so flushing works as before.
extern "C" __attribute__((visibility("default"))) int fsync(int fd)
{
    struct stat info;
    char name[PATH_MAX];
    // readlink writes no terminating null, so the string below is built from the returned length.
    const ssize_t length = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), name, sizeof name - 1);
    // A descriptor that cannot be looked up is just not recorded; it is still flushed below.
    if (length > 0 && ::fstat(fd, &info) == 0)
    {
        std::lock_guard<std::mutex> lock(g_syncedMutex);
        g_synced.emplace_back(info.st_ino, std::string(name, static_cast<std::size_t>(length)));
    }
    // RTLD_NEXT finds the next definition after this one. A plain lookup could return this
    // function and recurse without end. The static keeps the address after the first call.
    static const auto real = reinterpret_cast<int (*)(int)>(::dlsym(RTLD_NEXT, "fsync"));
    return real(fd);
}

namespace
{

// ---- Job records from a listing ---------------------------------------------

// A mailbox without a server whose refresh builds its records from a listing
// laid out here as the server-access library hands one out.
class HandMadeListingMailBox : public TorvoServerMailBox
{
public:
    using Attribute = std::pair<const char*, const char*>; // a null value stays null

    // The null server link is enough because FetchJobsFromServer is overridden and needs no
    // connection.
    HandMadeListingMailBox() : TorvoServerMailBox(std::shared_ptr<ServerLink>(), wxS("Box"), wxString()) {}

    // One job of id with the attributes in order; each job's size field is 512.
    void AddJob(int id, std::vector<Attribute> attributes)
    {
        Job job;
        for (const Attribute& attribute : attributes)
        {
            // The listing's structures take char pointers, hence the casts. The texts are not
            // copied, so those passed in must live until the refresh; the tests use string
            // literals.
            job.names.push_back(const_cast<char*>(attribute.first));
            job.values.push_back(const_cast<char*>(attribute.second));
        }
        m_jobs.push_back(std::move(job));
        // Value-initialised, so the fields not set here are zero.
        VelkoraJobEntry entry{};
        entry.jobId = id;
        entry.size = 512;
        m_entries.push_back(entry);
    }

    // The next refresh lists only the jobs added after this.
    void ClearJobs()
    {
        m_jobs.clear();
        m_entries.clear();
    }

    // Points each entry at its names and values, wraps the entries in a listing and has
    // BuildJobList make the records from it, the same step a listing from a server would need. It
    // returns true even for no jobs, so an empty listing counts as a successful fetch.
    bool FetchJobsFromServer(std::shared_ptr<JobList> list) override
    {
        for (std::size_t i = 0; i < m_entries.size(); ++i)
        {
            m_entries[i].attributes.names = m_jobs[i].names.data();
            m_entries[i].attributes.values = m_jobs[i].values.data();
            // AddJob puts a name and a value in for each attribute, so the count of names holds
            // for both arrays.
            m_entries[i].attributes.count = static_cast<std::int32_t>(m_jobs[i].names.size());
        }
        VelkoraJobList listing{};
        listing.entries = m_entries.data();
        listing.count = static_cast<std::int32_t>(m_entries.size());
        list->clear();
        BuildJobList(listing, *list);
        return true;
    }

private:
    struct Job
    {
        // Parallel arrays: names[i] belongs to values[i].
        std::vector<char*> names, values;
    };
    // m_jobs[i] belongs to m_entries[i]. AddJob and ClearJobs must change both together, because
    // FetchJobsFromServer walks them with one index.
    std::vector<Job> m_jobs;
    std::vector<VelkoraJobEntry> m_entries;
};

// A copy of a wxString has exactly the room its text needs.
testing::AssertionResult HasNoRoomToSpare(const wxString& text)
{
    // Comparing with length() would not do: a short text sits in the string's built-in buffer,
    // whose capacity can exceed the length. A fresh copy of the same text has the same built-in
    // room.
    if (text.capacity() == wxString(text).capacity())
        return testing::AssertionSuccess();
    return testing::AssertionFailure()
           << "\"" << text << "\" (" << text.length() << " characters) has room for " << text.capacity();
}

TEST(JobRecordTest, AttributesAreKeptAsListedAndTheLastOfANameCounts)
{
    HandMadeListingMailBox mailbox;
    mailbox.AddJob(5, {{"FILENAME", "Scan"},
                       {"N_PAGES", "2"},
                       {"FINISH_TIME", "1700000000"},
                       {"FILESIZE", "4096"},
                       {"FILENAME", "Gr\xC3\xB6\xC3\x9F"}, // listed again: this one counts
                       {"NOTE", "\xC3\x28"},               // not UTF-8: an empty text
                       {"EMPTY", nullptr},
                       {nullptr, "no name"},
                       {"\xE6\x97\xA5\xE6\x9C\xAC", "\xE5\x80\xA4"}});
    ASSERT_TRUE(mailbox.Refresh());

    // Nine listed attributes leave seven entries: the two FILENAMEs become one, and the attribute
    // without a name is dropped. A null or undecodable value keeps its key with an empty text.
    const TorvoServerMailBox::AttributeMap expected = {
        {wxS("FILENAME"), wxString::FromUTF8("Gr\xC3\xB6\xC3\x9F")},
        {wxS("N_PAGES"), wxS("2")},
        {wxS("FINISH_TIME"), wxS("1700000000")},
        {wxS("FILESIZE"), wxS("4096")},
        {wxS("NOTE"), wxString()},
        {wxS("EMPTY"), wxString()},
        {wxString::FromUTF8("\xE6\x97\xA5\xE6\x9C\xAC"), wxString::FromUTF8("\xE5\x80\xA4")},
    };
    EXPECT_EQ(expected, mailbox.GetJobAttributes(5));

    const KVNTypes::KVNScannedJob job = *mailbox.GetScannedJobForID(5);
    EXPECT_EQ(wxString::FromUTF8("Gr\xC3\xB6\xC3\x9F"), job.fileName);
    EXPECT_EQ(2, job.pageCount);
    // The FILESIZE attribute wins over the entry's own size field, which AddJob sets to 512.
    EXPECT_EQ(4096u, job.size.value);
    EXPECT_EQ(DataFormatter::FormatSizeInMB(4096), job.size.text);
    EXPECT_EQ(1700000000, job.finishTime.value);
    EXPECT_EQ(DataFormatter::FormatDVWDate(1700000000, 0, DataFormatter::DateFormatTodayYesterday),
              job.finishTime.text);
}

// Whatever order the server lists its jobs in, each job's attributes are
// stored under its own id; a job no longer listed keeps what it had.
TEST(JobRecordTest, EachRefreshStoresAttributesUnderTheirJobsIds)
{
    HandMadeListingMailBox mailbox;
    // Ids arrive unsorted, then with 3 missing and 4 and 5 new, then ascending with 6 new. A store
    // that relied on position or on sorted input would mix up the jobs.
    const std::vector<std::vector<std::pair<int, const char*>>> listings = {
        {{3, "c"}, {1, "a"}, {2, "b"}},
        {{2, "b2"}, {5, "e"}, {1, "a2"}, {4, "d"}},
        {{1, "a3"}, {2, "b3"}, {4, "d3"}, {5, "e3"}, {6, "f3"}},
    };
    // Not cleared between listings: after the second one job 3 is still expected to have "c",
    // while job 1 has moved on to "a2".
    std::map<int, wxString> expected;
    for (const auto& listing : listings)
    {
        mailbox.ClearJobs();
        for (const auto& job : listing)
        {
            mailbox.AddJob(job.first, {{"FILENAME", job.second}, {"N_PAGES", "1"}});
            expected[job.first] = wxString::FromUTF8(job.second);
        }
        ASSERT_TRUE(mailbox.Refresh());
        for (const auto& job : expected)
        {
            SCOPED_TRACE(job.first);
            const TorvoServerMailBox::AttributeMap attributes = mailbox.GetJobAttributes(job.first);
            // Asserted first because at() throws for a missing key.
            ASSERT_EQ(1u, attributes.count(wxS("FILENAME")));
            EXPECT_EQ(job.second, attributes.at(wxS("FILENAME")));
        }
    }
}

// A listed mailbox holds its records for as long as it is open: their texts
// take no more room than they need.
TEST(JobRecordTest, ListedTextsTakeNoMoreRoomThanTheyNeed)
{
    HandMadeListingMailBox mailbox;
    // Names of four and five characters, and a finish time shown as sent.
    mailbox.AddJob(1, {{"FILENAME", "Scan"}, {"N_PAGES", "1"}, {"FINISH_TIME", "1700000000"}});
    // A finish time that is no number is kept as the server sent it, so its text takes another
    // path into the record than a formatted date does.
    mailbox.AddJob(2, {{"FILENAME", "Photo"}, {"N_PAGES", "1"}, {"FINISH_TIME", "soon"}});
    mailbox.AddJob(3, {{"FILENAME", "Invoice 2024"}, {"N_PAGES", "1"}, {"FINISH_TIME", "later"}});
    ASSERT_TRUE(mailbox.Refresh());
    auto jobs = mailbox.GetScannedJobs();
    // Keeps the index used at the end of the test within the list.
    ASSERT_EQ(3u, jobs->size());
    for (const KVNTypes::KVNScannedJob& job : *jobs)
    {
        SCOPED_TRACE(job.id);
        EXPECT_TRUE(HasNoRoomToSpare(job.fileName));
        EXPECT_TRUE(HasNoRoomToSpare(job.size.text));
        EXPECT_TRUE(HasNoRoomToSpare(job.finishTime.text));
    }
    EXPECT_EQ(wxS("soon"), (*jobs)[1].finishTime.text);
}

} // namespace

#if defined(KVN_TEST_HAVE_SIMULATOR)

namespace
{

using kvntest::ConnectedServerTest;

// Fifteen jobs, all in Sales, and the tests rely on that number. 11 to 13 are ordinary, 21 to 24
// vary the page count, 25 and 26 the size, 27 and 28 the finish time, and 31 to 34 the format
// keys. Job 13 has 3 * 1048576 bytes, so a fault at offset 1048576 strikes after a third of the
// download.
const char* const kScenario = R"({"servers":[{
  "sessionMailbox":"Scans",
  "mailboxes":[{"id":"Sales","password":"pw"},{"id":"Scans"}],
  "jobs":[
    {"id":11,"mailbox":"Sales","name":"Invoice","pages":3,"formats":["PDF","TIFF","JPEG"],"finishTime":1700000000},
    {"id":12,"mailbox":"Sales","name":"Photo","pages":1,"formats":["JPEG"]},
    {"id":13,"mailbox":"Sales","name":"Big","pages":4,"formats":["PDF","TIFF"],"syntheticSize":3145728},
    {"id":21,"mailbox":"Sales","syntheticSize":2048,"name":"NoPages","pages":4,"removeAttributes":["N_PAGES"]},
    {"id":22,"mailbox":"Sales","syntheticSize":2048,"name":"Negative","pages":5,"attributes":{"N_PAGES":"-3"}},
    {"id":23,"mailbox":"Sales","syntheticSize":2048,"name":"Text","pages":2,"attributes":{"N_PAGES":"abc"}},
    {"id":24,"mailbox":"Sales","syntheticSize":2048,"name":"Huge","pages":3,"attributes":{"N_PAGES":"2000000000"}},
    {"id":25,"mailbox":"Sales","syntheticSize":2048,"name":"NoSize","removeAttributes":["FILESIZE"],"sizeField":4242},
    {"id":26,"mailbox":"Sales","syntheticSize":2048,"name":"Unknown","attributes":{"FILESIZE":"-1"}},
    {"id":27,"mailbox":"Sales","syntheticSize":2048,"name":"Clock","attributes":{"FINISH_TIME":"not a date"}},
    {"id":28,"mailbox":"Sales","syntheticSize":2048,"name":"Epoch","finishTime":0},
    {"id":31,"mailbox":"Sales","syntheticSize":2048,"name":"Mixed","formats":["PDF","TIFF","JPEG"],
     "attributes":[["N_FILE_FORMAT","2"],["FILE_FORMAT","PDF"],["FILE_FORMAT:1","pdf"],["FILE_FORMAT:2","TIFF"]]},
    {"id":32,"mailbox":"Sales","syntheticSize":2048,"name":"Boundless","formats":["PDF"],"attributes":{"N_FILE_FORMAT":"2147483647"}},
    {"id":33,"mailbox":"Sales","syntheticSize":2048,"name":"None","formats":["PDF"],"attributes":{"N_FILE_FORMAT":"0"}},
    {"id":34,"mailbox":"Sales","syntheticSize":2048,"name":"Bitmap","formats":["PDF"],"attributes":[["N_FILE_FORMAT","1"],["FILE_FORMAT","BMP"],["FILE_FORMAT:1","BMP"]]}
  ]}]})";

// Gives each test a connection to the scenario above, the opened Sales mailbox, a temporary folder
// for saved files and a record of the save events. The slot may run on a pool thread while the
// test reads, so events is guarded by eventMutex.
class MailBoxTest : public ConnectedServerTest
{
protected:
    void SetUp() override
    {
        Connect(kScenario);
        // A failed assertion inside Connect returns from Connect alone. Without this check SetUp
        // would go on with a component that may not be there.
        if (HasFatalFailure())
            return;
        mailbox = component->OpenMailBox(wxS("Sales"), wxS("pw"));
        ASSERT_TRUE(mailbox);
        torvo = std::dynamic_pointer_cast<TorvoServerMailBox>(mailbox);
        ASSERT_TRUE(torvo);
        folder = kvntest::MakeTempDir("save");
        connection = mailbox->JobSaveSignal.connect(
            [this](MailBox::JobSaveEvent event)
            {
                std::lock_guard<std::mutex> lock(eventMutex);
                events.push_back(event);
            });
    }

    // Dereferencing is fine for an id that is not listed too: the mailbox then gives an empty
    // record with id 0, which tests use to see that a job is gone.
    KVNTypes::KVNScannedJob Job(int id) { return *mailbox->GetScannedJobForID(id); }
    wxString Path(const std::string& name) { return wxString::FromUTF8(folder + "/" + name); }

    // A snapshot of type and percent, taken under the lock. Tests that need the job id or the
    // message read events themselves.
    std::vector<std::pair<int, int>> Events()
    {
        std::lock_guard<std::mutex> lock(eventMutex);
        std::vector<std::pair<int, int>> out;
        for (const auto& e : events)
            out.emplace_back(e.type, e.percent);
        return out;
    }
    std::size_t EventCount()
    {
        std::lock_guard<std::mutex> lock(eventMutex);
        return events.size();
    }

    std::shared_ptr<MailBox> mailbox;
    std::shared_ptr<TorvoServerMailBox> torvo;
    std::string folder;
    boost::signals2::scoped_connection connection;
    std::mutex eventMutex;
    std::vector<MailBox::JobSaveEvent> events;
};

// ---- Job records ------------------------------------------------------------

TEST_F(MailBoxTest, ListsJobsInServerOrderWithNameAndPages)
{
    auto jobs = mailbox->GetScannedJobs();
    ASSERT_EQ(jobs->size(), 15u);
    EXPECT_EQ((*jobs)[0].id, 11);
    EXPECT_EQ((*jobs)[0].fileName, wxS("Invoice"));
    EXPECT_EQ((*jobs)[0].pageCount, 3);
    EXPECT_EQ((*jobs)[0].finishTime.value, 1700000000);
    EXPECT_FALSE((*jobs)[0].finishTime.text.empty());
    EXPECT_FALSE((*jobs)[0].size.text.empty());
    EXPECT_EQ(mailbox->GetMailBoxID(), wxS("Sales"));
    EXPECT_EQ(mailbox->GetMailBoxName(), wxS("Sales"));
}

TEST_F(MailBoxTest, PageCountFallsBackToTheServerAndIsAtLeastOne)
{
    struct Case
    {
        int id;
        int pages;
        bool askedServer;
    };
    const Case cases[] = {
        {11, 3, false}, // listed
        {21, 4, true},  // missing
        {22, 1, false}, // negative: 1 without asking
        {23, 2, true},  // not a number
        {24, 3, true},  // beyond any real job
    };
    // The calls were made while SetUp opened the mailbox and its records were built. Reading a
    // record afterwards is not what asks the server.
    Json::Value calls = sim.CallLog("SCAN_getNumPagesInJob");
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(Job(c.id).pageCount, c.pages);
        bool asked = false;
        // Any argument that equals the id's text counts, so the check does not depend on the
        // argument's position.
        for (const auto& call : calls)
            for (const auto& arg : call["args"])
                asked = asked || arg.asString() == std::to_string(c.id);
        EXPECT_EQ(asked, c.askedServer);
    }
}

TEST_F(MailBoxTest, PageCountIsOneWhenTheServerCannotCountEither)
{
    ASSERT_TRUE(sim.Fault(R"({"kind":"refuse","call":"SCAN_getNumPagesInJob"})"));
    // The records from SetUp already hold the server's counts. The refresh builds them again, now
    // with the question refused.
    ASSERT_TRUE(mailbox->Refresh());
    EXPECT_EQ(Job(21).pageCount, 1);
    EXPECT_EQ(Job(23).pageCount, 1);
}

TEST_F(MailBoxTest, SizeAndFinishTimeFallBacks)
{
    EXPECT_EQ(Job(25).size.value, 4242u);      // the entry's own size field
    // -1 widened to an unsigned 64-bit value is UINT64_MAX.
    EXPECT_EQ(Job(26).size.value, UINT64_MAX); // -1: unknown
    EXPECT_EQ(Job(27).finishTime.value, 0);
    EXPECT_EQ(Job(27).finishTime.text, wxS("not a date")); // shown as the server sent it
    EXPECT_EQ(Job(28).finishTime.value, 0);
}

TEST_F(MailBoxTest, UnknownJobIdGivesAnEmptyRecordNotANullPointer)
{
    auto job = mailbox->GetScannedJobForID(999);
    ASSERT_TRUE(job);
    EXPECT_EQ(job->id, 0);
    EXPECT_EQ(job->pageCount, 0);
}

TEST_F(MailBoxTest, FileFormatsFollowTheListedKeys)
{
    using F = std::vector<KVNTypes::FileFormat>;
    // Three formats give four entries, because the first one is listed under FILE_FORMAT and again
    // under FILE_FORMAT:1.
    EXPECT_EQ(mailbox->GetJobFileFormats(11),
              (F{KVNTypes::PDF, KVNTypes::PDF, KVNTypes::TIFF, KVNTypes::JPEG}));
    // The second key holds "pdf" in lower case and still counts as PDF.
    EXPECT_EQ(mailbox->GetJobFileFormats(31), (F{KVNTypes::PDF, KVNTypes::PDF, KVNTypes::TIFF}));
    // A count far beyond the keys listed ends with the keys listed.
    EXPECT_EQ(mailbox->GetJobFileFormats(32), (F{KVNTypes::PDF, KVNTypes::PDF}));
    // The count rules over the keys: with N_FILE_FORMAT 0 nothing is offered although PDF is
    // listed.
    EXPECT_TRUE(mailbox->GetJobFileFormats(33).empty());
    EXPECT_TRUE(mailbox->GetJobFileFormats(34).empty()); // BMP is never offered
    EXPECT_TRUE(mailbox->GetJobFileFormats(999).empty());
}

// ---- Refresh ----------------------------------------------------------------

TEST_F(MailBoxTest, FailedRefreshKeepsTheListAndRaisesNothing)
{
    int raised = 0;
    boost::signals2::scoped_connection c = mailbox->JobListRefreshedSignal.connect([&raised] { ++raised; });
    ASSERT_TRUE(sim.Fault(R"({"kind":"refuse","call":"SCAN_getJobListInMailbox"})"));
    EXPECT_FALSE(mailbox->Refresh());
    EXPECT_EQ(raised, 0);
    // The failed listing did not empty or replace the records that were there.
    EXPECT_EQ(mailbox->GetScannedJobs()->size(), 15u);
}

TEST_F(MailBoxTest, RefreshWhileAnotherRunsIsRefusedAtOnce)
{
    int raised = 0;
    boost::signals2::scoped_connection c = mailbox->JobListRefreshedSignal.connect([&raised] { ++raised; });
    ASSERT_TRUE(sim.Fault(R"({"kind":"delay","call":"SCAN_getJobListInMailbox","delayMs":800,"once":true})"));
    // Opening the mailbox has already listed it, so the wait below looks for one call more than
    // this and not for the first.
    const auto listings = sim.CallLog("SCAN_getJobListInMailbox").size();
    auto first = std::async(std::launch::async, [this] { return mailbox->Refresh(); });
    // Makes sure the first refresh is held inside its server call. Otherwise the second might
    // start before it and be the one that runs.
    ASSERT_TRUE(Eventually([&] { return sim.CallLog("SCAN_getJobListInMailbox").size() > listings; }));
    EXPECT_FALSE(mailbox->Refresh());
    EXPECT_TRUE(first.get());
    // Read after first.get(), so the increment on the other thread is finished and visible.
    EXPECT_EQ(raised, 1);
}

TEST_F(MailBoxTest, AListHandedOutIsNotChangedByLaterRefreshes)
{
    // Holding this pointer keeps the old list alive. A refresh puts a new list in its place and
    // leaves this one as it was.
    auto before = mailbox->GetScannedJobs();
    ASSERT_GT(sim.AddJob(R"({"mailbox":"Sales","name":"Late"})"), 0);
    std::atomic<bool> stop{false};
    // Readers walk the list while refreshes replace it.
    auto reader = std::async(std::launch::async,
                             [&]
                             {
                                 // Adding up the lengths makes the reader touch each record's
                                 // text, so a list changed under it would be read for real.
                                 std::size_t seen = 0;
                                 while (!stop)
                                 {
                                     auto jobs = mailbox->GetScannedJobs();
                                     for (const auto& job : *jobs)
                                         seen += job.fileName.length();
                                 }
                                 return seen;
                             });
    for (int i = 0; i < 20; ++i)
        ASSERT_TRUE(mailbox->Refresh());
    stop = true;
    reader.get();
    EXPECT_EQ(before->size(), 15u);
    EXPECT_EQ(mailbox->GetScannedJobs()->size(), 16u);
}

// ---- Delete -----------------------------------------------------------------

TEST_F(MailBoxTest, DeleteRemovesAtTheServerOnlyAndRefusesAGoneJob)
{
    EXPECT_TRUE(mailbox->IsJobInMailbox(12));
    EXPECT_TRUE(mailbox->DeleteJob(12));
    EXPECT_FALSE(mailbox->IsJobInMailbox(12));
    // The record comes from the last listing, whereas IsJobInMailbox already answers for the
    // server's state.
    EXPECT_EQ(Job(12).id, 12); // listed until the next refresh
    // The second delete fails although the job is still in the local list, so the list is not what
    // decides it.
    EXPECT_FALSE(mailbox->DeleteJob(12));
    ASSERT_TRUE(mailbox->Refresh());
    EXPECT_EQ(Job(12).id, 0);
}

// ---- Saving -----------------------------------------------------------------

TEST_F(MailBoxTest, RefusedRequestsReturnFalseWithoutEvents)
{
    struct Case
    {
        const char* what;
        wxString path;
        KVNTypes::FileFormat format;
        int page;
        int job;
    };
    // Each row breaks one condition of a request, with job 11 as the valid job elsewhere. Path("")
    // ends in a slash and so names the folder itself. ".jpg" is there besides ".pdf" because JPEG
    // pages are named one by one, which is another way to build the file name.
    const Case cases[] = {
        {"missing folder", Path("missing/a.pdf"), KVNTypes::PDF, 0, 11},
        {"no file name", Path(""), KVNTypes::PDF, 0, 11},
        {"dot dot", Path(".."), KVNTypes::PDF, 0, 11},
        {"nothing before the extension", Path(".pdf"), KVNTypes::PDF, 0, 11},
        {"only blanks before the extension", Path("  .pdf"), KVNTypes::PDF, 0, 11},
        {"nothing before the extension, page by page", Path(".jpg"), KVNTypes::JPEG, 0, 11},
        {"negative page", Path("a.pdf"), KVNTypes::PDF, -1, 11},
        {"bmp", Path("a.bmp"), KVNTypes::BMP, 1, 11},
        {"format not offered", Path("a.xps"), KVNTypes::XPS, 0, 11},
        {"unknown job", Path("a.pdf"), KVNTypes::PDF, 0, 999},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        KVNTypes::ScanRetriveAttribute attr{c.format, c.page, c.job};
        EXPECT_FALSE(mailbox->SaveScanedJobToPathFromMailBox(c.path, attr, false, MailBox::SaveWholeJob));
        // The asynchronous request returns false as well, so the checks are made before anything
        // is queued and the caller learns of the refusal at once.
        EXPECT_FALSE(mailbox->SaveScanedJobToPathFromMailBox(c.path, attr, true, MailBox::SaveWholeJob));
    }
    EXPECT_EQ(EventCount(), 0u);
}

TEST_F(MailBoxTest, JobThatLeftTheListIsRefused)
{
    ASSERT_TRUE(sim.DeleteJob(12));
    // Without the refresh the job would still be listed here. The request is turned away because
    // of the new list, before SaveStarted is raised.
    ASSERT_TRUE(mailbox->Refresh());
    KVNTypes::ScanRetriveAttribute attr{KVNTypes::JPEG, 0, 12};
    EXPECT_FALSE(mailbox->SaveScanedJobToPathFromMailBox(Path("p.jpg"), attr, false, MailBox::SaveEachPage));
    EXPECT_EQ(EventCount(), 0u);
}

TEST_F(MailBoxTest, WholeJobGoesIntoOneFile)
{
    KVNTypes::ScanRetriveAttribute attr{KVNTypes::PDF, 0, 11};
    ASSERT_TRUE(
        mailbox->SaveScanedJobToPathFromMailBox(Path("Invoice.pdf"), attr, false, MailBox::SaveWholeJob));
    const std::string bytes = kvntest::ReadFile(folder + "/Invoice.pdf");
    EXPECT_EQ(bytes.substr(0, 4), "%PDF");
    EXPECT_FALSE(kvntest::FileExists(folder + "/Invoice1.pdf"));
    auto seen = Events();
    ASSERT_GE(seen.size(), 3u);
    // The int casts make make_pair build a pair of ints like those in seen. The enumerator alone
    // would give a pair of another type.
    EXPECT_EQ(seen.front(), std::make_pair(int(MailBox::SaveStarted), 0));
    EXPECT_EQ(seen[1], std::make_pair(int(MailBox::SaveProgress), 0));
    EXPECT_EQ(seen.back(), std::make_pair(int(MailBox::SaveCompleted), 100));
    // Nothing but the file itself is left in the folder.
    wxArrayString files;
    wxDir::GetAllFiles(wxString::FromUTF8(folder), &files);
    EXPECT_EQ(files.size(), 1u);
}

// A crash right after a save finds the whole file under its name, never an
// empty one: each file is on the disk before it takes its name.
TEST_F(MailBoxTest, ASavedFileIsOnTheDiskBeforeItTakesItsName)
{
    // Each row names the files its policy must leave behind: one for the whole job, three numbered
    // ones for its three pages.
    const struct
    {
        MailBox::JobSavePolicy policy;
        std::vector<std::string> files;
    } cases[] = {{MailBox::SaveWholeJob, {"Invoice.pdf"}},
                 {MailBox::SaveEachPage, {"Invoice1.pdf", "Invoice2.pdf", "Invoice3.pdf"}}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.files.front());
        {
            std::lock_guard<std::mutex> lock(g_syncedMutex);
            // Flushes from the previous row or from the fixture must not satisfy this one.
            g_synced.clear();
        }
        ASSERT_TRUE(mailbox->SaveScanedJobToPathFromMailBox(Path("Invoice.pdf"), {KVNTypes::PDF, 0, 11},
                                                            false, c.policy));
        std::lock_guard<std::mutex> lock(g_syncedMutex);
        for (const std::string& name : c.files)
        {
            const std::string path = folder + "/" + name;
            struct stat saved;
            ASSERT_EQ(0, ::stat(path.c_str(), &saved)) << name;
            bool syncedBeforeNamed = false;
            // The saved file's inode must have been flushed while it had another path. A flush
            // recorded under the final path alone came after the rename and does not count,
            // because a crash in between could leave an empty file under the name.
            for (const auto& synced : g_synced)
                syncedBeforeNamed |= synced.first == saved.st_ino && synced.second != path;
            EXPECT_TRUE(syncedBeforeNamed) << name;
        }
    }
}

TEST_F(MailBoxTest, PageByPageNumbersEachFileBeforeTheExtension)
{
    KVNTypes::ScanRetriveAttribute attr{KVNTypes::PDF, 0, 11};
    ASSERT_TRUE(
        mailbox->SaveScanedJobToPathFromMailBox(Path("Invoice.pdf"), attr, false, MailBox::SaveEachPage));
    for (const char* name : {"Invoice1.pdf", "Invoice2.pdf", "Invoice3.pdf"})
        EXPECT_EQ(kvntest::ReadFile(folder + "/" + name).substr(0, 4), "%PDF") << name;
    EXPECT_FALSE(kvntest::FileExists(folder + "/Invoice.pdf"));
    using E = std::vector<std::pair<int, int>>;
    // Percents are whole numbers rounded down after each page: 100 / 3 = 33, 200 / 3 = 66, 300 / 3
    // = 100. One more progress of 100 comes before the completion.
    EXPECT_EQ(Events(), (E{{MailBox::SaveStarted, 0},
                           {MailBox::SaveProgress, 33},
                           {MailBox::SaveProgress, 66},
                           {MailBox::SaveProgress, 100},
                           {MailBox::SaveProgress, 100},
                           {MailBox::SaveCompleted, 100}}));
}

TEST_F(MailBoxTest, SinglePagesAndOnePageJobsKeepTheGivenName)
{
    struct Case
    {
        const char* name;
        KVNTypes::ScanRetriveAttribute attr;
        const char* magic;
    };
    // The numbers in file names are for jobs that give several files. A one-page job or a single
    // chosen page gives one file, so the name is used as it stands even with SaveEachPage. The
    // magic bytes show which format was really delivered.
    const Case cases[] = {
        {"Photo.jpg", {KVNTypes::JPEG, 0, 12}, "\xFF\xD8"}, // one page, always page by page
        {"Second.tif", {KVNTypes::TIFF, 2, 11}, "II"},      // one page of several
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(
            mailbox->SaveScanedJobToPathFromMailBox(Path(c.name), c.attr, false, MailBox::SaveEachPage));
        EXPECT_EQ(kvntest::ReadFile(folder + "/" + c.name).substr(0, 2), c.magic);
    }
}

TEST_F(MailBoxTest, PathWithoutExtensionEndsEachPageInADot)
{
    KVNTypes::ScanRetriveAttribute attr{KVNTypes::JPEG, 0, 11};
    // JPEG goes page by page although SaveWholeJob is asked for. Each name is the stem, the page
    // number, a dot and the extension, which is empty here, hence "scan1.".
    ASSERT_TRUE(mailbox->SaveScanedJobToPathFromMailBox(Path("scan"), attr, false, MailBox::SaveWholeJob));
    for (const char* name : {"scan1.", "scan2.", "scan3."})
        EXPECT_TRUE(kvntest::FileExists(folder + "/" + name)) << name;
}

TEST_F(MailBoxTest, AsynchronousSaveReportsOnlyThroughEvents)
{
    KVNTypes::ScanRetriveAttribute attr{KVNTypes::TIFF, 0, 11};
    // True means no more than that the request was queued. The file and the outcome come later, so
    // the test waits for the last event before it reads the file.
    ASSERT_TRUE(
        mailbox->SaveScanedJobToPathFromMailBox(Path("Invoice.tif"), attr, true, MailBox::SaveWholeJob));
    ASSERT_TRUE(Eventually(
        [this]
        {
            auto e = Events();
            return !e.empty() && e.back().first == MailBox::SaveCompleted;
        }));
    EXPECT_EQ(kvntest::ReadFile(folder + "/Invoice.tif").substr(0, 2), "II");
}

TEST_F(MailBoxTest, QueuedSaveOfAJobThatLeftTheListFailsWithoutAFile)
{
    // Hold both workers of the pool so the save stays queued.
    auto& pool = std::static_pointer_cast<TorvoServer>(server)->GetTaskPool();
    std::promise<void> release;
    // Shared, because each blocking task waits on a copy of its own; a plain future could be
    // waited on by one holder.
    std::shared_future<void> gate = release.get_future().share();
    for (int i = 0; i < 2; ++i)
        pool.schedule([gate] { gate.wait(); });

    KVNTypes::ScanRetriveAttribute attr{KVNTypes::PDF, 0, 11};
    // Accepted, as job 11 is still listed at this moment. The list changes before a worker gets to
    // the save, so the check made at the request is not enough.
    ASSERT_TRUE(mailbox->SaveScanedJobToPathFromMailBox(Path("Gone.pdf"), attr, true, MailBox::SaveEachPage));
    ASSERT_TRUE(sim.DeleteJob(11));
    ASSERT_TRUE(mailbox->Refresh());
    release.set_value();

    ASSERT_TRUE(Eventually([this] { return EventCount() > 0; }));
    // Waits for the pool to run dry, so no late event or file can appear after the checks below.
    pool.wait();
    auto seen = Events();
    EXPECT_EQ(seen.back().first, MailBox::SaveFailed);
    for (const auto& e : seen)
        EXPECT_NE(e.first, MailBox::SaveCompleted);
    wxArrayString files;
    wxDir::GetAllFiles(wxString::FromUTF8(folder), &files);
    EXPECT_EQ(files.size(), 0u);
}

TEST_F(MailBoxTest, FailedDownloadKeepsThePreviousFileAndLeavesNoPart)
{
    // A file already under the target's name shows that the download is not written over it
    // directly.
    kvntest::WriteFile(folder + "/Big.pdf", "previous");
    // Negative code at offset 1048576 of 3145728: the read fails once a third of the job has been
    // delivered, when a part file has something in it.
    ASSERT_TRUE(
        sim.Fault(R"({"kind":"failRead","call":"SCAN_getDataInMailbox","offset":1048576,"code":-17})"));
    KVNTypes::ScanRetriveAttribute attr{KVNTypes::PDF, 0, 13};
    EXPECT_FALSE(
        mailbox->SaveScanedJobToPathFromMailBox(Path("Big.pdf"), attr, false, MailBox::SaveWholeJob));
    EXPECT_EQ(kvntest::ReadFile(folder + "/Big.pdf"), "previous");
    wxArrayString files;
    wxDir::GetAllFiles(wxString::FromUTF8(folder), &files);
    // The one file is the previous Big.pdf; a part file left behind would make it two.
    EXPECT_EQ(files.size(), 1u);
    auto seen = Events();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().first, MailBox::SaveFailed);
    EXPECT_EQ(events.back().message, wxS("Error... Unexpected error from the Torvo server."));
}

// A file that cannot be written (a full disk) is named with the cause, not
// blamed on the server, keeps what was under its name and leaves no part.
TEST_F(MailBoxTest, AFileThatCannotBeWrittenIsNamedWithItsCause)
{
    // For a job saved page by page the message must name the page's file, Invoice1.pdf, and not
    // the name that was asked for.
    const struct
    {
        MailBox::JobSavePolicy policy;
        int jobId;
        std::string name;
        std::string failing; // the file that could not be written
    } cases[] = {{MailBox::SaveWholeJob, 13, "Big.pdf", "Big.pdf"},
                 {MailBox::SaveEachPage, 11, "Invoice.pdf", "Invoice1.pdf"}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        kvntest::WriteFile(folder + "/" + c.failing, "previous");
        {
            std::lock_guard<std::mutex> lock(eventMutex);
            // Leaves the events of this row alone in the list, so back() below cannot be a failure
            // from the row before.
            events.clear();
        }
        {
            // Limits how large a file the process may write, and writing beyond it fails with
            // "File too large". The limit covers this block alone, so the files can be written and
            // read normally in the rest of the test.
            const kvntest::FileSizeLimit diskFull(16);
            EXPECT_FALSE(mailbox->SaveScanedJobToPathFromMailBox(Path(c.name), {KVNTypes::PDF, 0, c.jobId},
                                                                 false, c.policy));
        }
        EXPECT_EQ(kvntest::ReadFile(folder + "/" + c.failing), "previous");
        std::lock_guard<std::mutex> lock(eventMutex);
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back().type, MailBox::SaveFailed);
        EXPECT_EQ(events.back().message, wxS("Cannot write ") + Path(c.failing) + wxS(": File too large"));
    }
    wxArrayString files;
    wxDir::GetAllFiles(wxString::FromUTF8(folder), &files);
    EXPECT_EQ(files.size(), 2u); // the two files that were there before
}

TEST_F(MailBoxTest, CancelStopsAfterTheCurrentBlock)
{
    boost::signals2::scoped_connection c = mailbox->JobSaveSignal.connect(
        [this](MailBox::JobSaveEvent e)
        {
            // A progress of 0 comes before any data. Waiting for more than 0 means the cancel
            // lands in the middle of the download.
            if (e.type == MailBox::SaveProgress && e.percent > 0)
                mailbox->CancelJobSave();
        });
    KVNTypes::ScanRetriveAttribute attr{KVNTypes::PDF, 0, 13};
    EXPECT_FALSE(
        mailbox->SaveScanedJobToPathFromMailBox(Path("Big.pdf"), attr, false, MailBox::SaveWholeJob));
    EXPECT_FALSE(kvntest::FileExists(folder + "/Big.pdf"));
    EXPECT_EQ(Events().back().first, MailBox::SaveFailed);
    // The next save starts afresh.
    c.disconnect();
    // The cancelling slot has to be disconnected first, or it would stop this save too. With it
    // gone, success shows that the earlier cancel does not linger.
    EXPECT_TRUE(mailbox->SaveScanedJobToPathFromMailBox(Path("Photo.jpg"), {KVNTypes::JPEG, 0, 12}, false,
                                                        MailBox::SaveEachPage));
}

TEST_F(MailBoxTest, CancelDuringAPageStopsBeforeTheNextPage)
{
    boost::signals2::scoped_connection c = mailbox->JobSaveSignal.connect(
        [this](MailBox::JobSaveEvent e)
        {
            // Job 13 has four pages, so 25 is reached with the first page. That page is kept, and
            // the cancel takes effect before the second.
            if (e.type == MailBox::SaveProgress && e.percent == 25)
                mailbox->CancelJobSave();
        });
    KVNTypes::ScanRetriveAttribute attr{KVNTypes::TIFF, 0, 13};
    EXPECT_FALSE(
        mailbox->SaveScanedJobToPathFromMailBox(Path("Big.tif"), attr, false, MailBox::SaveEachPage));
    EXPECT_TRUE(kvntest::FileExists(folder + "/Big1.tif"));
    for (const char* name : {"Big2.tif", "Big3.tif", "Big4.tif"})
        EXPECT_FALSE(kvntest::FileExists(folder + "/" + name)) << name;
    EXPECT_EQ(Events().back().first, MailBox::SaveFailed);
}

// Each request has its own cancel: one cancelled while queued never starts,
// and a request made after the cancel is not touched by it.
TEST_F(MailBoxTest, SaveCancelledWhileQueuedNeverWritesAndLaterSavesRun)
{
    // Both pool workers wait, so the saves stay queued until released.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // Counts the workers that are really held. The saves are requested after both are, so neither
    // can start before the cancel.
    std::atomic<int> blocked{0};
    auto& pool = std::static_pointer_cast<TorvoServer>(server)->GetTaskPool();
    for (int i = 0; i < 2; ++i)
    {
        pool.schedule(
            [released, &blocked]
            {
                ++blocked;
                released.wait();
            });
    }
    ASSERT_TRUE(Eventually([&] { return blocked == 2; }));
    // Taken before the requests, so that the calls made from here on can be told apart at the end
    // of the test.
    const std::size_t downloads = sim.CallLog("SCAN_getDataInMailbox").size();

    ASSERT_TRUE(mailbox->SaveScanedJobToPathFromMailBox(Path("Invoice.pdf"), {KVNTypes::PDF, 0, 11}, true,
                                                        MailBox::SaveWholeJob));
    // Returns false with no save running yet, but the queued save of job 11 is cancelled all the
    // same, as its SaveFailed event shows below.
    EXPECT_FALSE(mailbox->CancelJobSave());
    ASSERT_TRUE(mailbox->SaveScanedJobToPathFromMailBox(Path("Photo.jpg"), {KVNTypes::JPEG, 0, 12}, true,
                                                        MailBox::SaveEachPage));
    release.set_value();

    // Gives the type of the job's first closing event, or -1 while it has none. It goes by job id
    // because the events of both saves arrive in one list and in no fixed order.
    auto ended = [this](int jobId)
    {
        std::lock_guard<std::mutex> lock(eventMutex);
        for (const auto& e : events)
        {
            if (e.jobId == jobId && (e.type == MailBox::SaveCompleted || e.type == MailBox::SaveFailed))
                return e.type;
        }
        return -1;
    };
    ASSERT_TRUE(Eventually([&] { return ended(11) != -1 && ended(12) != -1; }));
    EXPECT_EQ(ended(11), MailBox::SaveFailed);
    EXPECT_EQ(ended(12), MailBox::SaveCompleted);
    {
        std::lock_guard<std::mutex> lock(eventMutex);
        for (const auto& e : events)
        {
            if (e.jobId == 11)
            {
                // A cancelled save closes with the same text as a broken download, so the message
                // does not tell the two apart.
                EXPECT_EQ(e.message, wxS("Error... Unexpected error from the Torvo server."));
            }
        }
    }
    EXPECT_FALSE(kvntest::FileExists(folder + "/Invoice.pdf"));
    EXPECT_TRUE(kvntest::FileExists(folder + "/Photo.jpg"));
    wxArrayString files;
    wxDir::GetAllFiles(wxString::FromUTF8(folder), &files);
    EXPECT_EQ(files.size(), 1u);
    // Only the photo was downloaded.
    const Json::Value calls = sim.CallLog("SCAN_getDataInMailbox");
    // Without a new download the loop below would check nothing and pass.
    ASSERT_GT(calls.size(), downloads);
    for (Json::ArrayIndex i = static_cast<Json::ArrayIndex>(downloads); i < calls.size(); ++i)
        EXPECT_EQ(calls[i]["args"][2].asString(), "12");
}

// The listing gives the size of the whole job in its first format: a server
// that answers "no more data" before it has delivered that many bytes cut
// the job short, and the save fails as on any broken download, whether the
// caller waits for it or follows its events (as the plug-in does).
TEST_F(MailBoxTest, ADownloadThatEndsBeforeTheListedSizeFails)
{
    ASSERT_EQ(
        sim.AddJob(R"({"id":14,"mailbox":"Sales","pages":1,"formats":["JPEG"],"syntheticSize":3145728})"),
        14);
    ASSERT_TRUE(mailbox->Refresh());
    // There is no "once", so each row meets the fault. From offset 1048576 on the server says
    // there is no more data, with 2097152 of the listed 3145728 bytes still missing.
    ASSERT_TRUE(sim.Fault(R"({"kind":"zeroLength","call":"SCAN_getDataInMailbox","offset":1048576})"));
    struct Case
    {
        const char* what;
        KVNTypes::ScanRetriveAttribute attr;
        MailBox::JobSavePolicy policy;
        bool async;
        const char* name;
    };
    const Case cases[] = {
        {"the whole job in its first format",
         {KVNTypes::PDF, 0, 13},
         MailBox::SaveWholeJob,
         false,
         "Big.pdf"},
        {"the same, queued", {KVNTypes::PDF, 0, 13}, MailBox::SaveWholeJob, true, "Queued.pdf"},
        {"the one page of a one-page job", {KVNTypes::JPEG, 0, 14}, MailBox::SaveEachPage, false, "Snap.jpg"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        {
            std::lock_guard<std::mutex> lock(eventMutex);
            events.clear();
        }
        const bool accepted =
            mailbox->SaveScanedJobToPathFromMailBox(Path(c.name), c.attr, c.async, c.policy);
        // A synchronous call returns the outcome, here false. A queued one returns true for being
        // accepted and reports the failure by event.
        EXPECT_EQ(accepted, c.async);
        ASSERT_TRUE(Eventually(
            [this]
            {
                auto e = Events();
                return !e.empty() &&
                       (e.back().first == MailBox::SaveCompleted || e.back().first == MailBox::SaveFailed);
            }));
        EXPECT_EQ(Events().back().first, MailBox::SaveFailed);
        {
            std::lock_guard<std::mutex> lock(eventMutex);
            EXPECT_EQ(events.back().message, wxS("Error... Unexpected error from the Torvo server."));
        }
        // Nothing under the target's name, and no part file either.
        wxArrayString files;
        wxDir::GetAllFiles(wxString::FromUTF8(folder), &files);
        // Streams the name of the first leftover file, if there is one, so a failure shows what
        // was left behind.
        EXPECT_EQ(files.size(), 0u) << (files.empty() ? wxString() : files[0]);
    }
    // Once the server delivers the whole job again, the same save succeeds.
    ASSERT_TRUE(sim.ClearFaults());
    EXPECT_TRUE(mailbox->SaveScanedJobToPathFromMailBox(Path("Big.pdf"), {KVNTypes::PDF, 0, 13}, false,
                                                        MailBox::SaveWholeJob));
    EXPECT_EQ(kvntest::ReadFile(folder + "/Big.pdf").size(), 3145728u);
}

// The listing's one size is that of the job in its first format, which it
// names under two keys. A download is held against that size only in the
// format both keys name (or the one key listed names); where they differ
// the size belongs to no known format and nothing is held against it.
TEST_F(MailBoxTest, ListedSizeHoldsOnlyTheFirstFormatBothKeysName)
{
    struct Case
    {
        const char* what;
        const char* listing; // the job's members in the simulator, past its id
        KVNTypes::FileFormat format;
        bool held; // the whole download is held against the listed size
    };
    // With the formats TIFF and PDF both keys name TIFF unless a row changes them. Setting
    // FILE_FORMAT to PDF makes them differ, and then neither a PDF nor a TIFF download is held. An
    // empty FILE_FORMAT is a listed key that disagrees, unlike a removed one, which leaves the
    // decision to the other key.
    const Case cases[] = {
        {"both keys agree", R"("formats":["TIFF","PDF"])", KVNTypes::TIFF, true},
        {"both keys agree, another format fetched", R"("formats":["TIFF","PDF"])", KVNTypes::PDF, false},
        {"both keys agree apart from letter case",
         R"("formats":["TIFF","PDF"],"attributes":{"FILE_FORMAT":"tiff"})", KVNTypes::TIFF, true},
        {"FILE_FORMAT names the format fetched, FILE_FORMAT:1 another",
         R"("formats":["TIFF","PDF"],"attributes":{"FILE_FORMAT":"PDF"})", KVNTypes::PDF, false},
        {"FILE_FORMAT names another, FILE_FORMAT:1 the format fetched",
         R"("formats":["TIFF","PDF"],"attributes":{"FILE_FORMAT":"PDF"})", KVNTypes::TIFF, false},
        {"only FILE_FORMAT listed", R"("formats":["TIFF","PDF"],"removeAttributes":["FILE_FORMAT:1"])",
         KVNTypes::TIFF, true},
        {"only FILE_FORMAT:1 listed", R"("formats":["TIFF","PDF"],"removeAttributes":["FILE_FORMAT"])",
         KVNTypes::TIFF, true},
        {"neither key listed",
         R"("formats":["TIFF","PDF"],"removeAttributes":["FILE_FORMAT","FILE_FORMAT:1"])", KVNTypes::TIFF,
         false},
        {"FILE_FORMAT listed empty", R"("formats":["TIFF","PDF"],"attributes":{"FILE_FORMAT":""})",
         KVNTypes::TIFF, false},
    };
    int id = 90;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        ++id;
        // Puts the row's members into one job object, for example
        // {"id":91,"mailbox":"Sales","syntheticSize":3072,"formats":["TIFF","PDF"]}. The simulator
        // returns the id it was given.
        ASSERT_EQ(sim.AddJob(R"({"id":)" + std::to_string(id) +
                             R"(,"mailbox":"Sales","syntheticSize":3072,)" + c.listing + "}"),
                  id);
        ASSERT_TRUE(mailbox->Refresh());
        ASSERT_EQ(Job(id).size.value, 3072u);
        // Page 0 asks for the whole job. A result of 0 means there is no size to hold the download
        // against.
        EXPECT_EQ(mailbox->WholeDownloadSize({c.format, 0, id}), c.held ? 3072u : 0u);
    }
}

// A whole PDF whose listing names it first under FILE_FORMAT only, while
// FILE_FORMAT:1 and the listed size are the TIFF's, is saved as it comes.
TEST_F(MailBoxTest, WholeJobInAFormatTheKeysDisagreeOnIsNotHeldAgainstAnotherFormatsSize)
{
    // The server delivers 2048 bytes while FILESIZE says 105764. Held against that size the save
    // would fail as cut short, so its success shows that the size was left out of account.
    ASSERT_EQ(sim.AddJob(R"({"id":99,"mailbox":"Sales","syntheticSize":2048,"formats":["TIFF","PDF"],)"
                         R"("attributes":{"FILE_FORMAT":"PDF","FILESIZE":"105764"}})"),
              99);
    ASSERT_TRUE(mailbox->Refresh());
    EXPECT_TRUE(mailbox->SaveScanedJobToPathFromMailBox(Path("Mixed.pdf"), {KVNTypes::PDF, 0, 99}, false,
                                                        MailBox::SaveWholeJob));
    EXPECT_EQ(kvntest::ReadFile(folder + "/Mixed.pdf").size(), 2048u);
}

// A download is held against the listed size only when that is a whole
// number of bytes from 1 to INT32_MAX; any other size (unknown, negative,
// zero) holds nothing, and the whole job is saved as it arrives. A download
// that delivers no byte at all is no job, whatever the listing says: it
// fails, and nothing takes the target's name.
TEST_F(MailBoxTest, ListedSizesHoldOnlyWholeNumbersOfBytesAndNoDataIsNoJob)
{
    struct Case
    {
        const char* what;
        const char* listing; // how the job is listed: its members in the simulator
        std::uint64_t value; // the record's size value
        bool empty;          // the server answers no byte from the first block on
        KVNTypes::FileFormat format;
        bool async;
    };
    // The value column is the listed 32-bit number widened to unsigned 64 bits, so -2 appears as
    // 2^64 - 2. Such a value is far above INT32_MAX, and if it were used as an expected size no
    // download could ever reach it. The rows marked empty have to fail whatever size is listed,
    // while the others deliver 3072 bytes and succeed.
    const Case cases[] = {
        {"FILESIZE -2", R"("attributes":{"FILESIZE":"-2"})", std::uint64_t(-2), false, KVNTypes::PDF, false},
        {"entry size -2", R"("removeAttributes":["FILESIZE"],"sizeField":-2)", std::uint64_t(-2), false,
         KVNTypes::PDF, false},
        {"FILESIZE INT32_MIN", R"("attributes":{"FILESIZE":"-2147483648"})", std::uint64_t(INT32_MIN), false,
         KVNTypes::PDF, false},
        {"entry size INT32_MIN, queued", R"("removeAttributes":["FILESIZE"],"sizeField":-2147483648)",
         std::uint64_t(INT32_MIN), false, KVNTypes::PDF, true},
        {"FILESIZE 0", R"("attributes":{"FILESIZE":"0"})", 0, false, KVNTypes::PDF, false},
        {"FILESIZE -1", R"("attributes":{"FILESIZE":"-1"})", UINT64_MAX, false, KVNTypes::PDF, false},
        // Past 32 bits FILESIZE does not read: the entry's own field counts.
        {"FILESIZE INT32_MAX + 1", R"("attributes":{"FILESIZE":"2147483648"},"sizeField":-1)", UINT64_MAX,
         false, KVNTypes::PDF, false},
        {"listed size", "", 3072, false, KVNTypes::PDF, false},
        {"empty, listed 0", R"("attributes":{"FILESIZE":"0"},"sizeField":0)", 0, true, KVNTypes::PDF, false},
        {"empty, listed -1, queued", R"("attributes":{"FILESIZE":"-1"})", UINT64_MAX, true, KVNTypes::PDF,
         true},
        {"empty, listed -2", R"("attributes":{"FILESIZE":"-2"})", std::uint64_t(-2), true, KVNTypes::PDF,
         false},
        {"empty, listed size", "", 3072, true, KVNTypes::PDF, false},
        {"empty one-page JPEG", R"("formats":["JPEG"])", 3072, true, KVNTypes::JPEG, false},
        {"empty pages of a TIFF job", R"("formats":["PDF","TIFF"],"pages":2)", 3072, true, KVNTypes::TIFF,
         false},
    };
    int id = 60;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        ++id;
        std::string job = R"({"id":)" + std::to_string(id) + R"(,"mailbox":"Sales","syntheticSize":3072)";
        // The comma goes in only when members follow; a trailing one would not be valid JSON.
        if (*c.listing)
            job += std::string(",") + c.listing;
        ASSERT_EQ(sim.AddJob(job + "}"), id);
        ASSERT_TRUE(mailbox->Refresh());
        ASSERT_EQ(Job(id).size.value, c.value);
        // The fault of an empty row lasts until it is cleared and would otherwise make the next
        // row empty too.
        ASSERT_TRUE(sim.ClearFaults());
        if (c.empty)
        {
            ASSERT_TRUE(sim.Fault(R"({"kind":"zeroLength","call":"SCAN_getDataInMailbox","offset":0})"));
        }
        {
            std::lock_guard<std::mutex> lock(eventMutex);
            events.clear();
        }
        // The extension has no say in the format: the same ".bin" name serves PDF, JPEG and TIFF,
        // and the attribute chooses.
        const std::string name = "job" + std::to_string(id) + ".bin";
        const bool accepted = mailbox->SaveScanedJobToPathFromMailBox(Path(name), {c.format, 0, id}, c.async,
                                                                      MailBox::SaveEachPage);
        // A queued save is accepted in any case. A synchronous one returns its outcome, which is a
        // failure exactly when no byte arrives.
        EXPECT_EQ(accepted, c.async || !c.empty);
        ASSERT_TRUE(Eventually(
            [this]
            {
                auto e = Events();
                return !e.empty() &&
                       (e.back().first == MailBox::SaveCompleted || e.back().first == MailBox::SaveFailed);
            }));
        wxArrayString files;
        wxDir::GetAllFiles(wxString::FromUTF8(folder), &files);
        if (c.empty)
        {
            EXPECT_EQ(Events().back().first, MailBox::SaveFailed);
            std::lock_guard<std::mutex> lock(eventMutex);
            EXPECT_EQ(events.back().message, wxS("Error... Unexpected error from the Torvo server."));
            EXPECT_EQ(files.size(), 0u) << (files.empty() ? wxString() : files[0]);
        }
        else
        {
            EXPECT_EQ(Events().back().first, MailBox::SaveCompleted);
            EXPECT_EQ(kvntest::ReadFile(folder + "/" + name).size(), 3072u);
            EXPECT_EQ(files.size(), 1u);
        }
        // The folder is shared by all rows, and each row counts the files in it from zero.
        for (const wxString& file : files)
            wxRemoveFile(file);
    }
}

TEST_F(MailBoxTest, LinkDroppedInTheMiddleOfADownloadFailsTheSave)
{
    // The delay applies to each read, so the download is still under way when the slot drops the
    // link.
    ASSERT_TRUE(sim.Fault(R"({"kind":"delay","call":"SCAN_getDataInMailbox","delayMs":150})"));
    std::atomic<bool> dropped{false};
    boost::signals2::scoped_connection c = mailbox->JobSaveSignal.connect(
        [&](MailBox::JobSaveEvent e)
        {
            // exchange lets the first progress above 0 drop the links and keeps later ones from
            // doing it again.
            if (e.type == MailBox::SaveProgress && e.percent > 0 && !dropped.exchange(true))
                sim.DropLinks();
        });
    KVNTypes::ScanRetriveAttribute attr{KVNTypes::PDF, 0, 13};
    EXPECT_FALSE(
        mailbox->SaveScanedJobToPathFromMailBox(Path("Big.pdf"), attr, false, MailBox::SaveWholeJob));
    // Shows that the link was dropped after data had arrived, so the failure is not one from the
    // start of the save.
    EXPECT_TRUE(dropped);
    EXPECT_FALSE(kvntest::FileExists(folder + "/Big.pdf"));
    EXPECT_EQ(Events().back().first, MailBox::SaveFailed);
}

TEST_F(MailBoxTest, UnknownSizeGivesNoPercentsBetweenStartAndEnd)
{
    // Job 26 lists FILESIZE as -1, which leaves no total to work out percents from.
    KVNTypes::ScanRetriveAttribute attr{KVNTypes::PDF, 0, 26};
    ASSERT_TRUE(mailbox->SaveScanedJobToPathFromMailBox(Path("u.pdf"), attr, false, MailBox::SaveWholeJob));
    using E = std::vector<std::pair<int, int>>;
    // Without a total even the completion carries 0, whereas a job of known size completes with
    // 100. A listener has to go by the event type and not by the percent.
    EXPECT_EQ(Events(),
              (E{{MailBox::SaveStarted, 0}, {MailBox::SaveProgress, 0}, {MailBox::SaveCompleted, 0}}));
}

// ---- Large mailboxes ----------------------------------------------------------

// What the server handed out may be kept longer than the server itself: its
// calls then fail as on a lost connection, and nothing reaches freed memory.
TEST_F(MailBoxTest, MailboxReaderAndComponentKeptPastTheServerFailCleanly)
{
    // Made while the server still exists, to be read after it has gone.
    auto reader = mailbox->CreateScanJobDataRetriever(KVNTypes::ScanRetriveAttribute{KVNTypes::PDF, 0, 11});
    std::weak_ptr<Server> released = server;
    server.reset();
    // The fixture still holds the component and the mailbox, and the test holds the reader. That
    // the server has expired nevertheless shows that none of them owns it.
    ASSERT_TRUE(released.expired());

    const auto before = mailbox->GetScannedJobs();
    EXPECT_FALSE(mailbox->DeleteJob(11));
    EXPECT_FALSE(mailbox->IsJobInMailbox(11));
    EXPECT_FALSE(mailbox->Refresh());
    // Compares the pointers: the failed refresh left the very same list in place.
    EXPECT_EQ(mailbox->GetScannedJobs(), before);

    const KVNTypes::ScanRetriveAttribute attr{KVNTypes::PDF, 0, 11};
    EXPECT_FALSE(
        mailbox->SaveScanedJobToPathFromMailBox(Path("sync.pdf"), attr, false, MailBox::SaveWholeJob));
    // The synchronous save runs on the caller's thread and gets far enough to report its failure
    // as an event.
    EXPECT_EQ(Events().back().first, MailBox::SaveFailed);
    // No pool is left to queue on: the request is refused.
    EXPECT_FALSE(
        mailbox->SaveScanedJobToPathFromMailBox(Path("async.pdf"), attr, true, MailBox::SaveWholeJob));
    wxArrayString files;
    wxDir::GetAllFiles(wxString::FromUTF8(folder), &files);
    EXPECT_TRUE(files.empty());

    std::vector<unsigned char> buffer;
    int length = 0;
    EXPECT_FALSE(reader->ReadNextBlock(buffer, length));
    // Making a reader still works without the server; the failure shows at the first read.
    auto lateReader = mailbox->CreateScanJobDataRetriever(attr);
    EXPECT_FALSE(lateReader->ReadNextBlock(buffer, length));

    EXPECT_FALSE(component->OpenMailBox(wxS("Scans"), wxString()));
    EXPECT_FALSE(component->CancelScan());
    ScannerAttribute settings[6];
    int jobId = 0;
    EXPECT_EQ(component->InitiateScan(settings, &jobId, true), 1);
}

// A listing many frames long reaches the mailbox whole. Each job carries a
// long attribute, so that a few hundred jobs take three frames (a mailbox of
// 100,000 and more: kvndatasource_listing_bench).
TEST_F(ConnectedServerTest, AListingOfSeveralFramesReachesTheMailboxWhole)
{
    constexpr int kJobs = 300;
    // 64 << 10 is 65536 characters, so 300 jobs carry 19660800 bytes of notes. That is above the
    // 17 << 20 = 17825792 asserted below.
    const std::string note(64 << 10, 'n');
    std::string scenario = R"({"servers":[{"mailboxes":[{"id":"Huge"}],"jobs":[)";
    for (int id = 1; id <= kJobs; ++id)
    {
        // JSON wants commas between the jobs and none before the first.
        if (id > 1)
        {
            scenario += ',';
        }
        scenario += R"({"id":)" + std::to_string(id) + R"(,"mailbox":"Huge","name":"scan )" +
                    std::to_string(id) + R"(","syntheticSize":100,"attributes":[["NOTE",")" + note +
                    R"("]]})";
    }
    scenario += "]}]}";
    ASSERT_GT(scenario.size(), std::size_t{17} << 20) << "the listing takes more than two frames";
    // The simulator takes a while to list this much under the sanitizers;
    // the link check must not give up on it meanwhile.
    Connect(scenario, "30000");
    // A fatal failure inside Connect does not end the test body by itself, and component is used
    // next.
    if (HasFatalFailure())
        return;
    auto mailbox = component->OpenMailBox(wxS("Huge"), wxString());
    ASSERT_TRUE(mailbox);
    auto jobs = mailbox->GetScannedJobs();
    // Asserted, because front() and back() below need a list that is not empty.
    ASSERT_EQ(jobs->size(), static_cast<std::size_t>(kJobs));
    // The full count with the right first and last job shows that no frame was lost and that the
    // order held across them.
    EXPECT_EQ(jobs->front().id, 1);
    EXPECT_EQ(jobs->back().id, kJobs);
    EXPECT_EQ(jobs->back().fileName, wxS("scan 300"));
}

} // namespace

#endif
