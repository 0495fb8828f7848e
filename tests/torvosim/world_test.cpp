// The simulated servers' model: what each call answers, data served block by
// block, pushed events, injected faults and scripted scans.

#include "torvosim/pages.h"
#include "torvosim/scenario.h"
#include "torvosim/world.h"

#include <kvnbuildsettings.h>

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

namespace torvosim
{
namespace
{

// Runs a World built in the test process from JSON text and compares its answers with the expected
// codes, bytes, attributes and events. A WorldTest starts from a new World holding this scenario,
// so a job deleted or a fault added in one test does not reach the next. Calls go straight to
// World, with no client or network between. Events arrive through a Recorder registered as a
// connection, and tests call Flush or Settle before reading what it collected. Scan tests set a
// script first if they need one, then listen, start the scan, and wait for its timed steps.
const char* const kScenario = R"({"servers":[
  {"mailboxes":[{"id":"Sales","password":"1234"},{"id":"Scans"}],
   "sessionMailbox":"Scans",
   "authIds":[{"domain":"CORP","user":"alice","authId":"Sales"}],
   "engineBox":[{"user":"bob","password":"pw","boxes":["Sales"]}],
   "jobs":[{"id":5,"mailbox":"Sales","name":"Report","pages":2,"formats":["PDF","TIFF","JPEG","XPS","RAW"]},
           {"id":6,"mailbox":"Scans","name":"Scan6","formats":["JPEG"]},
           {"id":7,"mailbox":"Sales","name":"Odd","formats":["PDF"],"sizeField":-1,
            "attributes":[["N_PAGES","abc"],["EXTRA","1"]],"removeAttributes":["FINISH_TIME"]}]},
  {"name":"Second"}]})";

// Keeps what one connection was sent, reduced to the fields the tests compare. The callbacks lock
// because scripted scan steps can arrive while the test thread is polling. The alert, server event
// and drop fields are read directly, after Flush or Settle has let the deliveries finish.
class Recorder : public ConnectionListener
{
public:
    void OnScanEvent(const ScanEvent& e) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        scanEvents.emplace_back(e.type, e.scanId);
    }
    void OnAlert(const Alert& a) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        alerts.emplace_back(a.type, a.text);
    }
    void OnServerEvent(const ServerEvent& e) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        serverEvents.push_back(e.type);
    }
    void OnDropLink() override
    {
        std::lock_guard<std::mutex> lock(mutex);
        ++drops;
    }
    // Returns a copy made under the lock, so a caller can count or walk the events while later
    // ones are still being appended.
    std::vector<std::pair<int, int>> ScanEvents()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return scanEvents;
    }
    std::mutex mutex;
    std::vector<std::pair<int, int>> scanEvents;
    std::vector<std::pair<int, std::string>> alerts;
    std::vector<int> serverEvents;
    int drops = 0;
};

class WorldTest : public ::testing::Test
{
protected:
    void SetUp() override { world = Make(kScenario); }

    // A parse error is reported with its text through EXPECT_TRUE, since ASSERT_TRUE cannot be
    // used in a function that returns a value. The scenario is moved into the new World, so a test
    // that wants different data calls this again and replaces `world`.
    static std::unique_ptr<World> Make(const std::string& text)
    {
        Scenario scenario;
        std::string error;
        EXPECT_TRUE(ScenarioFromText(text, scenario, error)) << error;
        return std::make_unique<World>(std::move(scenario));
    }

    // Format and page go in as text, exactly as given, which lets a test send a page such as "x"
    // or "-1" and see how the server parses it.
    static Attributes Dest(const std::string& format, const std::string& page)
    {
        return {{"N_DEST", "1"},
                {"DEST:1", "CALLER"},
                {"DEST_FORMAT:1", format},
                {"DEST_PAGE:1", page},
                {"DEST_ERR:1", ""}};
    }

    // Reads a whole rendering in blocks of `capacity`, as a client does.
    int ReadAll(int job, const Attributes& dest, std::size_t capacity, std::string& out,
                const std::string& mailbox = "Sales", const std::string& password = "1234")
    {
        out.clear();
        std::vector<char> buffer(capacity);
        // The bound turns a server that never reports the end into a -999 result instead of a
        // hang. It also limits what can be read: with a capacity of 1, a file must be shorter than
        // 100000 bytes, because the last round is needed for the empty answer.
        for (int guard = 0; guard < 100000; ++guard)
        {
            // The offset is the number of bytes gathered so far. With a capacity of 997 the calls
            // ask for 0, 997, 1994 and so on, and a short block moves the next offset by what
            // really arrived.
            const ReadResult r =
                world->ReadJobData(0, mailbox, password, job, dest, out.size(), buffer.data(), capacity);
            // On an error `out` keeps the blocks read before it; the code alone tells the caller
            // that the data is incomplete.
            if (r.code != code::Ok)
                return r.code;
            // An Ok answer of length zero is the end mark. A short block is not taken as the end,
            // so a full read costs one call more than it has blocks.
            if (r.length == 0)
                return code::Ok;
            out.append(buffer.data(), r.length);
        }
        return -999;
    }

    std::unique_ptr<World> world;
};

TEST_F(WorldTest, DataReadInAnyBlockSizeIsTheWholeFile)
{
    // Page 0 stands for the whole document. This rendering is the reference that the bytes joined
    // from blocks must equal.
    const Bytes whole = world->Render(0, 5, "PDF", 0);
    ASSERT_TRUE(whole);
    // One byte at a time tests the offset arithmetic at every position, 997 gives a short last
    // block unless the size is a multiple of it, and 1 MiB takes the file in one block followed by
    // the empty answer.
    for (std::size_t capacity : {std::size_t{1}, std::size_t{997}, std::size_t{1} << 20})
    {
        std::string read;
        ASSERT_EQ(code::Ok, ReadAll(5, Dest("PDF", "0"), capacity, read)) << capacity;
        // Compared inside EXPECT_TRUE so that a mismatch prints the two sizes and not the binary
        // contents.
        EXPECT_TRUE(*whole == read) << capacity << ": " << read.size() << " bytes read of " << whole->size();
    }
    char byte;
    // An offset equal to the size is the normal end and answers Ok with no data, as ReadAll relies
    // on. One byte further is an error.
    EXPECT_EQ(code::BadArgument,
              world->ReadJobData(0, "Sales", "1234", 5, Dest("PDF", "0"), whole->size() + 1, &byte, 1).code);
}

TEST_F(WorldTest, FormatAndPageDecideWhatIsServed)
{
    struct Case
    {
        int job;
        const char* format;
        const char* page;
        int code;
    };
    // Job 5 has two pages and offers five formats, job 7 offers PDF alone, and job 6 lies in the
    // other mailbox. The codes separate two kinds of bad page: "3" is a valid number with nothing
    // behind it and gives NoFormat, while "x" and "-1" are refused as arguments.
    const Case cases[] = {
        {5, "PDF", "0", code::Ok},       // whole document
        {5, "PDF", "2", code::Ok},       // one page of it
        {5, "PDF", "3", code::NoFormat}, // past the last page
        {5, "pdf", "1", code::Ok},       // format texts compare without case
        {5, "TIFF", "0", code::Ok},         {5, "XPS", "0", code::Ok},
        {5, "JPEG", "1", code::Ok},         {5, "JPEG", "0", code::NoFormat}, // JPEG has no whole-job file
        {5, "RAW", "0", code::NoFormat},    {5, "RAW", "2", code::Ok},
        {5, "BMP", "1", code::NoFormat}, // never served
        {5, "", "1", code::NoFormat},    // empty destination format
        {5, "PDF", "x", code::BadArgument}, {5, "PDF", "-1", code::BadArgument},
        {7, "TIFF", "0", code::NoFormat}, // not offered for that job
        {6, "JPEG", "1", code::NoJob},    // in another mailbox
        {99, "PDF", "0", code::NoJob},
    };
    for (const Case& c : cases)
    {
        std::string data;
        EXPECT_EQ(c.code, ReadAll(c.job, Dest(c.format, c.page), 4096, data))
            << "job " << c.job << " " << c.format << " page " << c.page;
        // ReadAll also returns Ok when the very first answer is empty, so the code by itself would
        // not show that anything was served.
        if (c.code == code::Ok)
        {
            EXPECT_FALSE(data.empty());
        }
    }
    // Without DEST_PAGE:1 the whole job is meant.
    std::string data;
    EXPECT_EQ(code::Ok, ReadAll(5, {{"DEST_FORMAT:1", "PDF"}}, 4096, data));
    EXPECT_TRUE(*world->Render(0, 5, "PDF", 0) == data);
}

TEST_F(WorldTest, MailboxCredentialsAreChecked)
{
    std::vector<JobEntry> jobs;
    EXPECT_EQ(code::BadMailbox, world->ListJobs(0, "Sales", "wrong", jobs));
    // An unknown mailbox gives the same code as a wrong password, so the answer does not tell a
    // caller which of the two was at fault.
    EXPECT_EQ(code::BadMailbox, world->ListJobs(0, "Nobody", "", jobs));
    // Job 5 does exist in this mailbox, so the refusal can come from the password and not from a
    // missing job. The listing further down still finds it.
    EXPECT_EQ(code::BadMailbox, world->DeleteJob(0, "Sales", "", 5));
    std::string data;
    // The text begins with the right password, "1234", and has one character more. A comparison
    // that stopped at the shorter length would let it through.
    EXPECT_EQ(code::BadMailbox, ReadAll(5, Dest("PDF", "0"), 4096, data, "Sales", "12345"));
    bool present = true;
    EXPECT_EQ(code::BadMailbox, world->IsJobInMailbox(0, "Sales", "x", 5, present));

    ASSERT_EQ(code::Ok, world->ListJobs(0, "Sales", "1234", jobs));
    EXPECT_EQ(2u, jobs.size());
    // The empty mailbox id is the session mailbox, without a password.
    ASSERT_EQ(code::Ok, world->ListJobs(0, "", "", jobs));
    ASSERT_EQ(1u, jobs.size());
    EXPECT_EQ(6, jobs[0].id);
    ASSERT_EQ(code::Ok, world->IsJobInMailbox(0, "", "", 6, present));
    EXPECT_TRUE(present);
    // A job held by another mailbox is an Ok answer with `present` false, not an error. The flag
    // was true from the call before, so the false shows that this call wrote it.
    ASSERT_EQ(code::Ok, world->IsJobInMailbox(0, "Sales", "1234", 6, present));
    EXPECT_FALSE(present);
}

TEST_F(WorldTest, ListingCarriesTheJobAttributes)
{
    std::vector<JobEntry> jobs;
    ASSERT_EQ(code::Ok, world->ListJobs(0, "Sales", "1234", jobs));
    // Jobs are listed in scenario order: 5 first, then 7. `report` and `odd` refer into `jobs`, so
    // they must not be used once a later ListJobs call has refilled the vector.
    const JobEntry& report = jobs[0];
    const Bytes pdf = world->Render(0, 5, "PDF", 0);
    EXPECT_EQ(5, report.id);
    EXPECT_EQ(static_cast<std::int32_t>(pdf->size()), report.size);
    // The formats appear as a count, then numbered from 1 in scenario order, with the first
    // repeated under the plain name. IS_JPEG is NO here although JPEG is among the five; job 6,
    // whose single format is JPEG, gives YES at the end of this test.
    const Attributes expected{
        {"FILENAME", "Report"},    {"UTF8_FILENAME", "Report"}, {"FILESIZE", std::to_string(pdf->size())},
        {"N_PAGES", "2"},          {"FINISH_TIME", "0"},        {"N_FILE_FORMAT", "5"},
        {"FILE_FORMAT", "PDF"},    {"FILE_FORMAT:1", "PDF"},    {"FILE_FORMAT:2", "TIFF"},
        {"FILE_FORMAT:3", "JPEG"}, {"FILE_FORMAT:4", "XPS"},    {"FILE_FORMAT:5", "RAW"},
        {"IS_JPEG", "NO"}};
    EXPECT_EQ(expected, report.attributes);

    const JobEntry& odd = jobs[1];
    // Job 7 shows the scenario's overrides at work: sizeField replaces the computed size, a listed
    // attribute replaces the built one (N_PAGES becomes "abc"), an unknown name is added, and a
    // removed name is absent, for which FindAttribute returns null.
    EXPECT_EQ(-1, odd.size);
    EXPECT_EQ("abc", *FindAttribute(odd.attributes, "N_PAGES"));
    EXPECT_EQ("1", *FindAttribute(odd.attributes, "EXTRA"));
    EXPECT_EQ(nullptr, FindAttribute(odd.attributes, "FINISH_TIME"));

    // Any size field is listed as given, -2 too.
    Job sized;
    sized.mailbox = "Sales";
    sized.sizeField = -2;
    int id = 0;
    ASSERT_EQ(code::Ok, world->AddJob(0, sized, id, false));
    ASSERT_EQ(code::Ok, world->ListJobs(0, "Sales", "1234", jobs));
    ASSERT_EQ(3u, jobs.size());
    EXPECT_EQ(-2, jobs[2].size);

    ASSERT_EQ(code::Ok, world->ListJobs(0, "", "", jobs));
    EXPECT_EQ("YES", *FindAttribute(jobs[0].attributes, "IS_JPEG"));
}

TEST_F(WorldTest, EventsReachSubscribedConnectionsOfTheirServerOnly)
{
    auto subscribed = std::make_shared<Recorder>();
    auto alertsOnly = std::make_shared<Recorder>();
    auto otherServer = std::make_shared<Recorder>();
    const ConnectionId a = world->AddConnection(0, subscribed);
    const ConnectionId b = world->AddConnection(0, alertsOnly);
    const ConnectionId c = world->AddConnection(1, otherServer);
    // Subscriptions are switched on one kind at a time. Connection `a` takes scan and server
    // events but no alerts, `b` takes alerts alone, and `c` takes scan events on the second
    // server.
    world->Subscribe(a, Subscription::ScanEvents, true);
    world->Subscribe(a, Subscription::ServerEvents, true);
    world->Subscribe(b, Subscription::Alerts, true);
    world->Subscribe(c, Subscription::ScanEvents, true);

    // Deleting through the mailbox call sends an event too, which is why three scan events are
    // expected below although two are pushed by hand.
    ASSERT_EQ(code::Ok, world->DeleteJob(0, "Sales", "1234", 5));
    world->PushScanEvent(0, {scanevent::Deleted, -1, {}});
    // Type 12 is passed through as a bare number, so clients can be tested with event types they
    // have no name for.
    world->PushScanEvent(0, {12, 3, {}});
    world->PushAlert(0, {2, "Toner low", 0, 0});
    world->PushServerEvent(0, {4, {}});
    // Deliveries may still be under way when the push calls return. Without this wait the
    // recorders could be read too early and the comparisons would depend on timing.
    world->Flush();

    const std::vector<std::pair<int, int>> expected{
        {scanevent::Deleted, 5}, {scanevent::Deleted, -1}, {12, 3}};
    EXPECT_EQ(expected, subscribed->ScanEvents());
    EXPECT_EQ(std::vector<int>{4}, subscribed->serverEvents);
    EXPECT_TRUE(subscribed->alerts.empty());
    EXPECT_TRUE(alertsOnly->ScanEvents().empty());
    ASSERT_EQ(1u, alertsOnly->alerts.size());
    EXPECT_EQ("Toner low", alertsOnly->alerts[0].second);
    EXPECT_TRUE(otherServer->ScanEvents().empty());

    // A removed connection gets nothing more; dropping links reaches the rest.
    world->RemoveConnection(a);
    world->PushScanEvent(0, {scanevent::Created, 9, {}});
    world->DropLinks(0);
    world->Flush();
    EXPECT_EQ(3u, subscribed->ScanEvents().size());
    // The removed connection misses the drop as well. `b` gets it with a subscription to alerts
    // alone, so a dropped link needs no subscription of its own, and the other server's connection
    // is untouched.
    EXPECT_EQ(0, subscribed->drops);
    EXPECT_EQ(1, alertsOnly->drops);
    EXPECT_EQ(0, otherServer->drops);
}

TEST_F(WorldTest, RefuseFaultsFireOnceOrAlwaysOnTheirCallAndServer)
{
    // Neither refusal sets a kind, so both rely on Refuse being the default. This one names a code
    // and is used up by its first match.
    Fault once;
    once.call = "SCAN_openSession";
    once.code = -42;
    once.once = true;
    world->AddFault(once);
    // No code is set here, and the calls below get code::Refused. The fault is tied to server 1,
    // so the same call on server 0 goes through.
    Fault always;
    always.call = "INIT_connectUTF8";
    always.server = 1;
    world->AddFault(always);

    EXPECT_EQ(0, world->BeginCall(0, 0, "INIT_connectUTF8", {}).refuseCode);
    EXPECT_EQ(-42, world->BeginCall(0, 0, "SCAN_openSession", {}).refuseCode);
    EXPECT_EQ(0, world->BeginCall(0, 0, "SCAN_openSession", {}).refuseCode);
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(code::Refused, world->BeginCall(1, 0, "INIT_connectUTF8", {}).refuseCode);

    // With no call name and no server a fault matches broadly: the made-up name "anything" on
    // server 0 is delayed as well.
    Fault delay;
    delay.kind = Fault::Kind::Delay;
    delay.delayMs = 250;
    world->AddFault(delay);
    EXPECT_EQ(250u, world->BeginCall(0, 0, "anything", {}).delayMs);
    const std::uint64_t linkChecks = world->LinkChecksAnswered();
    EXPECT_TRUE(world->AnswerLinkCheck(0));
    Fault silent;
    silent.kind = Fault::Kind::Silent;
    silent.server = 0;
    world->AddFault(silent);
    // A silent server leaves link checks unanswered too. Of the three checks made since
    // `linkChecks` was taken, this one fails, which is why the counter is expected to rise by two.
    EXPECT_FALSE(world->AnswerLinkCheck(0));
    EXPECT_TRUE(world->AnswerLinkCheck(1));
    EXPECT_EQ(linkChecks + 2, world->LinkChecksAnswered()) << "the answered ones are counted";
    EXPECT_TRUE(world->BeginCall(0, 0, "SERVER_getInfo", {}).silent);

    world->ClearFaults();
    // Server 1 and this call name are what the lasting refusal matched, so a zero code here shows
    // that ClearFaults removed a fault that never expires by itself.
    const CallDirective clean = world->BeginCall(1, 0, "INIT_connectUTF8", {});
    EXPECT_EQ(0, clean.refuseCode);
    EXPECT_FALSE(clean.silent);
}

TEST_F(WorldTest, CallLogKeepsNamesAndArgumentsInOrder)
{
    // The connection numbers 3 and 4 were never registered; BeginCall writes them to the log as
    // given. The password is masked before it is passed in, so the log itself never holds the
    // text.
    world->BeginCall(0, 3, "SCAN_getJobListInMailbox", {"Sales", World::MaskSecret("1234")});
    world->BeginCall(1, 4, "SERVER_getInfo", {});
    const auto log = world->CallLog();
    ASSERT_EQ(2u, log.size());
    EXPECT_EQ("SCAN_getJobListInMailbox", log[0].name);
    EXPECT_EQ((std::vector<std::string>{"Sales", "***"}), log[0].args);
    EXPECT_EQ(3u, log[0].connection);
    EXPECT_EQ(1, log[1].server);
    // The sequence number is an exclusive lower bound: asking from the first entry's number
    // returns just the second. A test can thus read what was logged after a known point.
    EXPECT_EQ(1u, world->CallLog(log[0].seq).size());
    // An empty secret stays empty, so the log still shows whether a password was given at all.
    EXPECT_EQ("", World::MaskSecret(""));
    world->ClearCallLog();
    EXPECT_TRUE(world->CallLog().empty());
}

TEST_F(WorldTest, ReadFaultsFailAtTheirOffsetOrAnswerNothing)
{
    const std::size_t block = 1000;
    // The fault names no call and hits the read whose range covers byte 2500. With blocks of 1000
    // the ranges 0-999 and 1000-1999 pass, and 2000-2999 fails.
    Fault fail;
    fail.kind = Fault::Kind::FailRead;
    fail.offset = 2500;
    fail.code = code::ReadFailed;
    fail.once = true;
    world->AddFault(fail);
    std::vector<char> buffer(block);
    const Attributes dest = Dest("PDF", "0");
    EXPECT_EQ(code::Ok, world->ReadJobData(0, "Sales", "1234", 5, dest, 0, buffer.data(), block).code);
    EXPECT_EQ(code::Ok, world->ReadJobData(0, "Sales", "1234", 5, dest, 1000, buffer.data(), block).code);
    // The block from 2000 holds byte 2500: it fails, once; asked again it is served.
    EXPECT_EQ(code::ReadFailed,
              world->ReadJobData(0, "Sales", "1234", 5, dest, 2000, buffer.data(), block).code);
    const ReadResult again = world->ReadJobData(0, "Sales", "1234", 5, dest, 2000, buffer.data(), block);
    EXPECT_EQ(code::Ok, again.code);
    // A full block at offset 2000 also shows that the failed read was not counted as served: the
    // same range comes back from its start.
    EXPECT_EQ(block, again.length);

    Fault zero;
    zero.kind = Fault::Kind::ZeroLength;
    world->AddFault(zero);
    // Ok with no bytes at offset 0 looks to a reader exactly like an empty file. The fault exists
    // to produce that case for a job that does have data.
    const ReadResult empty = world->ReadJobData(0, "Sales", "1234", 5, dest, 0, buffer.data(), block);
    EXPECT_EQ(code::Ok, empty.code);
    EXPECT_EQ(0u, empty.length);
}

TEST_F(WorldTest, ConnectChecksUserAndApplication)
{
    const std::string key = KVN_APPLICATION_KEY;
    // This is the accepted combination. The BadLogin lines that follow each change one argument of
    // it, so a failure points at the check concerned.
    EXPECT_EQ(code::Ok, world->Connect(0, "guest", "", "Kavenna", key, "trpc"));
    EXPECT_EQ(code::BadLogin, world->Connect(0, "guest", "x", "Kavenna", key, "trpc"));
    EXPECT_EQ(code::BadLogin, world->Connect(0, "root", "", "Kavenna", key, "trpc"));
    EXPECT_EQ(code::BadLogin, world->Connect(0, "guest", "", "Other", key, "trpc"));
    EXPECT_EQ(code::BadLogin, world->Connect(0, "guest", "", "Kavenna", "0123", "trpc"));
    EXPECT_EQ(code::BadLogin, world->Connect(0, "guest", "", "Kavenna", key, "http"));
    // The scenario has servers 0 and 1. An index beyond them gets its own code, although the login
    // itself would be accepted.
    EXPECT_EQ(code::NoServer, world->Connect(5, "guest", "", "Kavenna", key, "trpc"));
}

TEST_F(WorldTest, InformationCallsAnswerFromTheScenario)
{
    std::string value;
    EXPECT_EQ(code::Ok, world->DictRead(0, "QM5_SYSTEM", "ZLCSYSVERNUM", value));
    // The scenario defines no dictionaries, so this value is one the simulator supplies by
    // default.
    EXPECT_EQ("12", value);
    EXPECT_EQ(code::NotFound, world->DictRead(0, "QM5_SYSTEM", "NOPE", value));
    EXPECT_EQ(code::NotFound, world->DictRead(0, "OTHER", "ZLCSYSVERNUM", value));

    // The user comes before the domain in this call, unlike the scenario's entry. The domain is
    // compared with case, as the lower-case "corp" below shows.
    EXPECT_EQ(code::Ok, world->AuthId(0, "alice", "CORP", value));
    EXPECT_EQ("Sales", value);
    EXPECT_EQ(code::NotFound, world->AuthId(0, "alice", "corp", value));

    std::vector<std::string> boxes;
    EXPECT_EQ(code::Ok, world->ListEngineBoxes(0, "bob", "pw", boxes));
    EXPECT_EQ(std::vector<std::string>{"Sales"}, boxes);
    EXPECT_EQ(code::NoEngineBox, world->ListEngineBoxes(0, "bob", "", boxes));
    std::vector<JobEntry> jobs;
    // Two sets of credentials are needed: the engine box user's, then the mailbox's own password.
    // A wrong first set gives NoEngineBox, a mailbox outside the user's boxes gives BadMailbox.
    EXPECT_EQ(code::Ok, world->ListEngineBoxJobs(0, "bob", "pw", "Sales", "1234", jobs));
    EXPECT_EQ(2u, jobs.size());
    EXPECT_EQ(code::BadMailbox, world->ListEngineBoxJobs(0, "bob", "pw", "Scans", "", jobs));

    int pages = 0;
    EXPECT_EQ(code::Ok, world->NumPages(0, 5, pages));
    EXPECT_EQ(2, pages);
    EXPECT_EQ(code::NoJob, world->NumPages(0, 42, pages));
}

TEST_F(WorldTest, LocaleTextsAndDecoding)
{
    // The raw string needs its own delimiter because the text "A4 (ja)" contains a closing
    // parenthesis followed by a quote, which would end a plain raw string early.
    world = Make(R"json({"servers":[{"languages":["en","ja"],"texts":{"ja":{"A4":"A4 (ja)"}}}]})json");
    EXPECT_EQ(code::Ok, world->OpenLocale(0, "ja", "UTF8"));
    EXPECT_EQ(code::NotFound, world->OpenLocale(0, "de", "UTF8"));
    // The language "en" is offered, so the refusal is about the encoding.
    EXPECT_EQ(code::BadEncoding, world->OpenLocale(0, "en", "EBCDIC"));
    std::string out;
    EXPECT_EQ(code::Ok, world->Localize(0, "ja", "A4", out));
    EXPECT_EQ("A4 (ja)", out);
    // Opening "en" would succeed, but it has no text for this key. The Japanese text is not used
    // in its place.
    EXPECT_EQ(code::NotFound, world->Localize(0, "en", "A4", out));

    struct Case
    {
        const char* from;
        std::string text;
        int code;
        std::string utf8;
    };
    // In ISO 8859-1 the byte E4 is one character, which UTF-8 writes as the two bytes C3 A4.
    // Invalid input and an unknown source encoding share the code BadEncoding.
    const Case cases[] = {
        {"ISO8859_1", "K\xE4se", code::Ok, "K\xC3\xA4se"},
        {"SJIS", "\x82\xA0", code::Ok, "\xE3\x81\x82"}, // hiragana a
        {"UTF8", "plain", code::Ok, "plain"},
        {"UTF8", "\xFF\xFE", code::BadEncoding, ""}, // not UTF-8
        {"KOI8", "x", code::BadEncoding, ""},        // not offered
    };
    for (const Case& c : cases)
    {
        // Cleared for each row, so text left by an earlier row cannot pass as this row's result.
        out.clear();
        EXPECT_EQ(c.code, world->DecodeString(0, c.from, c.text, "UTF8NOBOM", out)) << c.from;
        if (c.code == code::Ok)
        {
            EXPECT_EQ(c.utf8, out) << c.from;
        }
    }
}

TEST_F(WorldTest, ControlChangesJobsAndSendsEvents)
{
    auto listener = std::make_shared<Recorder>();
    world->Subscribe(world->AddConnection(0, listener), Subscription::ScanEvents, true);
    const std::uint64_t before = world->Revision();

    Job job;
    job.mailbox = "Sales";
    job.name = "New";
    int id = 0;
    ASSERT_EQ(code::Ok, world->AddJob(0, job, id));
    EXPECT_EQ(8, id); // after the highest id of the scenario
    // With its id at zero the job was given the next free number. Setting the id asks for that
    // number, and a number in use is refused instead of replacing the job.
    job.id = id;
    EXPECT_EQ(code::BadArgument, world->AddJob(0, job, id)); // id taken
    job.pages = 3;
    // The false suppresses the event for this change, so the recorder is expected to hold just the
    // creation and the removal.
    ASSERT_EQ(code::Ok, world->ChangeJob(0, job, false));
    ASSERT_EQ(code::Ok, world->RemoveJob(0, 8));
    EXPECT_EQ(code::NoJob, world->RemoveJob(0, 8));
    world->Flush();
    const std::vector<std::pair<int, int>> expected{{scanevent::Created, 8}, {scanevent::Deleted, 8}};
    EXPECT_EQ(expected, listener->ScanEvents());
    // The revision is compared as greater, not by an exact step, so the test does not depend on
    // how many increments one change costs.
    EXPECT_GT(world->Revision(), before);

    // Changing the scanner's attributes sends a configuration event by itself, with no push call.
    world->SetScannerAttributes(0, {{"SCAN_ENABLED", "NO"}});
    world->Flush();
    EXPECT_EQ(scanevent::ConfigChanged, listener->ScanEvents().back().first);
    EXPECT_EQ((Attributes{{"SCAN_ENABLED", "NO"}}), world->ScannerAttributes(0));
}

TEST_F(WorldTest, ChangedJobIsRenderedAfresh)
{
    const Bytes before = world->Render(0, 5, "PDF", 0);
    // This is a copy of job 5. Nothing changes in the world until ChangeJob hands it back, and the
    // unchanged id says which job it replaces.
    Job job = world->Jobs(0)[0];
    job.pages = 3;
    ASSERT_EQ(code::Ok, world->ChangeJob(0, job, false));
    const Bytes after = world->Render(0, 5, "PDF", 0);
    ASSERT_TRUE(after);
    // `before` still holds the old bytes after the change, so the two renderings can be compared.
    // A rendering kept from the first call and served again would make them equal.
    EXPECT_TRUE(*before != *after);
}

// Jobs are found by id after jobs before them were removed, and jobs added
// later are found too.
TEST_F(WorldTest, JobsAreFoundByIdAcrossRemovals)
{
    // Apart from job 9, which sits between 1 and 2, ids are in order. Each job has as many pages
    // as its id, so a lookup that lands on a neighbour after a removal shows up as a wrong number.
    auto w = Make(R"({"servers":[{"mailboxes":[{"id":"M"}],"jobs":[
        {"id":1,"mailbox":"M","pages":1},{"id":9,"mailbox":"M","pages":9},{"id":2,"mailbox":"M","pages":2},
        {"id":3,"mailbox":"M","pages":3},{"id":4,"mailbox":"M","pages":4}]}]})");
    // Turns a missing job into -1, so that found and missing jobs fit in one list of numbers.
    auto pages = [&](int id)
    {
        int n = 0;
        return w->NumPages(0, id, n) == code::Ok ? n : -1;
    };
    struct Step
    {
        int remove;
        std::vector<int> expected;
    }; // pages of jobs 1..4 after the removal
    // Removals add up from row to row; 0 removes nothing and checks the start. Removing 9 leaves
    // the four expected numbers as they were, but the jobs behind it move up, which is the case a
    // stale position would get wrong.
    const Step steps[] = {
        {0, {1, 2, 3, 4}}, {1, {-1, 2, 3, 4}}, {9, {-1, 2, 3, 4}}, {3, {-1, 2, -1, 4}}, {2, {-1, -1, -1, 4}},
    };
    for (const auto& step : steps)
    {
        if (step.remove != 0)
        {
            ASSERT_EQ(code::Ok, w->RemoveJob(0, step.remove, false)) << step.remove;
        }
        std::vector<int> got;
        for (int id = 1; id <= 4; ++id)
            got.push_back(pages(id));
        EXPECT_EQ(step.expected, got) << "after removing " << step.remove;
    }
    Job job;
    job.mailbox = "M";
    job.pages = 7;
    int id = 0;
    ASSERT_EQ(code::Ok, w->AddJob(0, job, id, false));
    bool present = false;
    ASSERT_EQ(code::Ok, w->IsJobInMailbox(0, "M", "", id, present));
    EXPECT_TRUE(present);
    EXPECT_EQ(7, pages(id));
    // Job 4 is the last one left ahead of the added job. Removing it moves that job to the front,
    // and it must still be found by its id.
    ASSERT_EQ(code::Ok, w->RemoveJob(0, 4, false));
    EXPECT_EQ(7, pages(id));
}

// ---- Scripted scans ----

class ScanTest : public WorldTest
{
protected:
    // Flushes first, then keeps the event types in order of arrival and leaves the scan ids out.
    // The tests that care about ids read ScanEvents themselves.
    std::vector<int> Types()
    {
        world->Flush();
        std::vector<int> types;
        for (const auto& e : listener->ScanEvents())
            types.push_back(e.first);
        return types;
    }

    // Waits until the scripted steps have run (they are a few ms apart).
    void Settle(int expectedEvents)
    {
        // Polls every 10 ms and gives up after about five seconds. Running out of time is not
        // reported here; the comparison that follows fails on the missing events. Alerts are not
        // counted, so the expected number is for scan events alone.
        for (int i = 0; i < 500 && static_cast<int>(listener->ScanEvents().size()) < expectedEvents; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        world->Flush();
    }

    // Must run before InitiateScan, or the first events have no listener. Calling it again adds a
    // second client and points the two fields at it; the earlier connection stays registered until
    // it is removed by id.
    void Listen()
    {
        listener = std::make_shared<Recorder>();
        connection = world->AddConnection(0, listener);
        world->Subscribe(connection, Subscription::ScanEvents, true);
        world->Subscribe(connection, Subscription::Alerts, true);
    }

    std::shared_ptr<Recorder> listener;
    ConnectionId connection = 0;
};

// The default script files the job by itself: a client that does not wait
// for the scan never sends SCAN_finish.
TEST_F(ScanTest, DefaultScriptScansOnePageAndFilesTheJobByItself)
{
    Listen();
    int scanId = 0;
    ASSERT_EQ(code::Ok, world->InitiateScan(0, connection, {{"SCAN_SOURCE", "PLATEN"}}, scanId));
    // Scan ids continue after the highest job id, which is 7 in the scenario, since the filed job
    // takes over the scan's id.
    EXPECT_EQ(8, scanId);
    int other = 0;
    EXPECT_EQ(code::Busy, world->InitiateScan(0, connection, {}, other));
    // A wrong id is refused without disturbing the running scan, which goes on to file its job.
    EXPECT_EQ(code::NoScan, world->FinishScan(0, scanId + 1));
    Settle(3);
    EXPECT_EQ((std::vector<int>{scanevent::Scanning, scanevent::Page, scanevent::Created}), Types());
    EXPECT_EQ(scanId, listener->ScanEvents().back().second);

    // The job is in the session mailbox under the scan's id.
    std::vector<JobEntry> jobs;
    ASSERT_EQ(code::Ok, world->ListJobs(0, "", "", jobs));
    ASSERT_EQ(2u, jobs.size());
    EXPECT_EQ(scanId, jobs[1].id);
    EXPECT_EQ("1", *FindAttribute(jobs[1].attributes, "N_PAGES"));

    // Ended: finishing and cancelling do nothing, and a new scan may start.
    EXPECT_EQ(code::NoScan, world->FinishScan(0, scanId));
    EXPECT_EQ(code::NoScan, world->CancelScan(0, scanId));
    EXPECT_EQ(code::Ok, world->InitiateScan(0, connection, {}, other));
    EXPECT_EQ(scanId + 1, other);
}

// A scan whose client goes away ends with it, whatever its script still
// had to do: the scanner is not left busy for every later scan.
TEST_F(ScanTest, AScanEndsWhenTheConnectionThatStartedItCloses)
{
    // The second step waits for a FinishScan that never comes, so this scan would stay open for
    // good. Closing its connection is the one thing here that can end it.
    ScanScript script;
    script.steps = {{"initiate", 0, "scanning", 1, {}}, {"finish", 0, "created", 1, {}}};
    world->SetScanScript(0, script);
    Listen();
    int scanId = 0;
    ASSERT_EQ(code::Ok, world->InitiateScan(0, connection, {}, scanId));
    Settle(1);
    // Saved because the next Listen overwrites `connection`, and the owner has to be removed by
    // its id later.
    const ConnectionId owner = connection;
    Listen();
    int other = 0;
    EXPECT_EQ(code::Busy, world->InitiateScan(0, connection, {}, other)) << "another client's scan runs";
    world->RemoveConnection(connection); // not the owner: nothing changes
    Listen();
    EXPECT_EQ(code::Busy, world->InitiateScan(0, connection, {}, other));

    world->RemoveConnection(owner);
    // NoScan for the old id shows that removing the connection ended the scan at once, with no
    // wait for an event.
    EXPECT_EQ(code::NoScan, world->FinishScan(0, scanId));
    ASSERT_EQ(code::Ok, world->InitiateScan(0, connection, {}, other));
    EXPECT_NE(scanId, other);
    std::vector<JobEntry> jobs;
    ASSERT_EQ(code::Ok, world->ListJobs(0, "", "", jobs));
    EXPECT_EQ(1u, jobs.size()); // nothing was filed for the abandoned scan
}

TEST_F(ScanTest, CancelDropsPendingStepsAndEndsTheScan)
{
    ScanScript script;
    // The page step is due two seconds after the start, so it is still pending when the scan is
    // cancelled right after the first event.
    script.steps = {{"initiate", 0, "scanning", 1, {}},
                    {"initiate", 2000, "page", 1, {}},
                    {"finish", 0, "created", 1, {}}};
    world->SetScanScript(0, script);
    Listen();
    int scanId = 0;
    ASSERT_EQ(code::Ok, world->InitiateScan(0, connection, {}, scanId));
    Settle(1);
    ASSERT_EQ(code::Ok, world->CancelScan(0, scanId));
    Settle(2);
    EXPECT_EQ((std::vector<int>{scanevent::Scanning, scanevent::Cancelled}), Types());
    EXPECT_EQ(code::NoScan, world->FinishScan(0, scanId));
    std::vector<JobEntry> jobs;
    ASSERT_EQ(code::Ok, world->ListJobs(0, "", "", jobs));
    EXPECT_EQ(1u, jobs.size()); // no job was filed
}

TEST_F(ScanTest, ScriptedOutcomes)
{
    // `steps` is the script, `finish` says whether the client sends FinishScan, and `types` is the
    // full list of events expected in order.
    struct Case
    {
        const char* name;
        std::vector<ScanStep> steps;
        bool finish;
        std::vector<int> types;
        int pagesOfJob; // 0: no job filed
    };
    // The page steps decide the length of the filed job: three of them give three pages, and a
    // created step with none before it gives one. A step may also name its event type as a number
    // in text, as "12" does.
    const Case cases[] = {
        {"job created by itself, three pages",
         {{"initiate", 0, "page", 1, {}},
          {"initiate", 0, "page", 1, {}},
          {"initiate", 0, "page", 1, {}},
          {"initiate", 5, "created", 1, {}}},
         false,
         {scanevent::Page, scanevent::Page, scanevent::Page, scanevent::Created},
         3},
        {"failed at finish",
         {{"initiate", 0, "scanning", 1, {}}, {"finish", 0, "failed", 1, {}}},
         true,
         {scanevent::Scanning, scanevent::Failed},
         0},
        {"timed out", {{"initiate", 0, "timeout", 1, {}}}, false, {scanevent::Timeout}, 0},
        {"config change, other and unknown types",
         {{"initiate", 0, "config", 1, {}},
          {"initiate", 0, "other", 1, {}},
          {"initiate", 0, "12", 1, {}},
          {"initiate", 0, "created", 1, {}}},
         false,
         {scanevent::ConfigChanged, scanevent::Other, 12, scanevent::Created},
         1},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // A new world for each row keeps the scan ids, the filed jobs and any unfinished scan of
        // the row before out of this one.
        world = Make(kScenario);
        ScanScript script;
        script.steps = c.steps;
        world->SetScanScript(0, script);
        Listen();
        int scanId = 0;
        ASSERT_EQ(code::Ok, world->InitiateScan(0, connection, {}, scanId));
        if (c.finish)
        {
            ASSERT_EQ(code::Ok, world->FinishScan(0, scanId));
        }
        Settle(static_cast<int>(c.types.size()));
        EXPECT_EQ(c.types, Types());
        int pages = 0;
        // The job is looked up by the scan's id. For the failed and timed-out rows NoJob is the
        // wanted answer, showing that the id was used up without filing anything.
        const int rc = world->NumPages(0, scanId, pages);
        if (c.pagesOfJob)
        {
            ASSERT_EQ(code::Ok, rc);
            EXPECT_EQ(c.pagesOfJob, pages);
        }
        else
            EXPECT_EQ(code::NoJob, rc);
        // Every outcome ends the scan: a new one may start.
        int next = 0;
        EXPECT_EQ(code::Ok, world->InitiateScan(0, connection, {}, next));
    }
}

TEST_F(ScanTest, ScriptedIdsBusyAndAlerts)
{
    ScanScript script;
    script.busy = true;
    world->SetScanScript(0, script);
    int scanId = 77;
    EXPECT_EQ(code::Busy, world->InitiateScan(0, 0, {}, scanId));
    EXPECT_EQ(77, scanId); // untouched

    // Assigning an empty script also clears `busy`; otherwise the scan below would be refused.
    script = {};
    script.zeroScanId = true;
    // The alert comes before the created step. Settle counts scan events alone, so waiting for the
    // single Created event also covers the alert.
    script.steps = {{"initiate", 0, "alert", 1, "Paper jam"}, {"initiate", 0, "created", 1, {}}};
    world->SetScanScript(0, script);
    Listen();
    ASSERT_EQ(code::Ok, world->InitiateScan(0, connection, {}, scanId));
    EXPECT_EQ(0, scanId);
    Settle(1);
    ASSERT_EQ(1u, listener->alerts.size());
    EXPECT_EQ(1, listener->alerts[0].first);
    EXPECT_EQ("Paper jam", listener->alerts[0].second);
    // With zeroScanId the event carries 0 as well, the same number the caller was given.
    EXPECT_EQ((std::vector<std::pair<int, int>>{{scanevent::Created, 0}}), listener->ScanEvents());
}

} // namespace
} // namespace torvosim
