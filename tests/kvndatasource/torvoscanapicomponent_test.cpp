// The scan component against the simulated server: set-up, mailbox logins,
// remote scans with their events, alerts and the waits of a scan start.

#include "kvndatasource/scannercapability.h"
#include "kvndatasource/torvokmservermailbox.h"
#include "kvndatasource/torvoserver.h"
#include "tests/kvndatasource/scanfixture.h"

#include <algorithm>
#include <future>
#include <pwd.h>
#include <unistd.h>
#include <mutex>
#include <vector>

#if defined(KVN_TEST_HAVE_SIMULATOR)

namespace
{

using kvntest::ConnectedServerTest;

std::string ProcessUser()
{
    const passwd* entry = getpwuid(geteuid());
    return entry && entry->pw_name ? entry->pw_name : "";
}

std::string Scenario(const std::string& extra)
{
    return R"json({"servers":[{"sessionMailbox":"Scans",
      "mailboxes":[{"id":"Sales","password":"pw"},{"id":"Scans"}],
      "authIds":[{"domain":"CORP","user":"ann","authId":"Sales"}],
      "languages":["en_US"],
      "texts":{"en_US":{"Paper jam":"Paper jam (localised)"}},
      "jobs":[{"id":5,"mailbox":"Sales","name":"A"}])json" +
           extra + "}]}";
}

class ScanComponentTest : public ConnectedServerTest
{
protected:
    void Start(const std::string& extra = {})
    {
        Connect(Scenario(extra));
        if (HasFatalFailure())
            return;
        eventConnection = component->ScanEventSignal.connect(
            [this](ScanAPIComponent::KVNScanEvent e)
            {
                std::lock_guard<std::mutex> lock(mutex);
                scanEvents.push_back(e);
            });
        alertConnection = component->ScanAlertSignal.connect(
            [this](wxString text)
            {
                std::lock_guard<std::mutex> lock(mutex);
                alerts.push_back(text);
            });
    }

    std::vector<ScanAPIComponent::KVNScanEvent> ScanEvents()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return scanEvents;
    }
    std::vector<int> EventTypes()
    {
        std::vector<int> types;
        for (const auto& e : ScanEvents())
            types.push_back(e.type);
        return types;
    }
    std::vector<wxString> Alerts()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return alerts;
    }

    std::string LastInitiateAttributes()
    {
        Json::Value calls = sim.CallLog("SCAN_initiateScan");
        return calls.empty() ? std::string() : calls[calls.size() - 1]["args"][0].asString();
    }

    // Starts a whole scan (noWait false) that the server sits on, cancels
    // it meanwhile, on this thread (answering cancelAnswer) or in the
    // background, and waits for the start to return: its result, or -1
    // when nothing but a disconnect ended it.
    int StartHeldAndCancel(bool background, bool cancelAnswer, int& jobId)
    {
        EXPECT_TRUE(sim.Fault(R"({"kind":"delay","call":"SCAN_initiateScan","delayMs":1500,"once":true})"));
        auto result =
            std::async(std::launch::async, [&] { return component->InitiateScan(settings, &jobId, false); });
        EXPECT_TRUE(Eventually([this] { return !sim.CallLog("SCAN_initiateScan").empty(); }));
        if (background)
            component->CancelScanInBackground();
        else
            EXPECT_EQ(cancelAnswer, component->CancelScan());
        if (result.wait_for(std::chrono::seconds(20)) == std::future_status::ready)
            return result.get();
        ADD_FAILURE() << "the start did not return";
        server->Disconnect(false);
        result.wait();
        return -1;
    }

    std::mutex mutex;
    std::vector<ScanAPIComponent::KVNScanEvent> scanEvents;
    std::vector<wxString> alerts;
    boost::signals2::scoped_connection eventConnection;
    boost::signals2::scoped_connection alertConnection;
    ScannerAttribute settings[6];
};

// ---- Set-up and logins -------------------------------------------------------

TEST_F(ScanComponentTest, SetUpGivesCapabilityAuthenticatorAndDefaultMailbox)
{
    Start();
    EXPECT_TRUE(component->GetScannerCapability());
    EXPECT_TRUE(component->GetServerAuthenticator());
    ASSERT_TRUE(component->GetDefaultMailBox());
    EXPECT_TRUE(component->GetDefaultMailBox()->GetMailBoxID().empty());
    EXPECT_FALSE(component->GetCurrentMailBox());
}

TEST_F(ScanComponentTest, LoginToTheSameMailboxReusesAndRefreshesIt)
{
    Start();
    auto first = component->LoginToMailBox(wxS("Sales"), wxS("pw"), wxString(), wxString());
    ASSERT_TRUE(first);
    const auto listingsBefore = sim.CallLog("SCAN_getJobListInMailbox").size();
    auto second = component->OpenMailBox(wxS("Sales"), wxS("pw"));
    EXPECT_EQ(first, second);
    EXPECT_GT(sim.CallLog("SCAN_getJobListInMailbox").size(), listingsBefore);

    // Another name for the same mailbox shares the object and its first name.
    auto byUser = component->OpenMailBox(wxS("CORP\\ann"), wxS("pw"));
    EXPECT_EQ(byUser, first);
    EXPECT_EQ(byUser->GetMailBoxName(), wxS("Sales"));

    EXPECT_FALSE(component->OpenMailBox(wxS("Sales"), wxS("wrong")));
    EXPECT_FALSE(component->OpenMailBox(wxS("Nobody"), wxString()));
    EXPECT_EQ(component->OpenMailBox(wxS("Sales"), wxS("pw")), first);
}

TEST_F(ScanComponentTest, EngineBoxLoginsMakeNewMailboxesEachTime)
{
    Start(
        R"(,"scannerAttributes":{"SCAN_ENABLED":"YES","ENGINEBOX_ENABLED":"YES","ENGINEBOX_USERAUTH":"INTERNAL"},
            "engineBox":[{"user":"bob","password":"b","boxes":["Sales"]}])");
    auto first = component->LoginToMailBox(wxS("Sales"), wxS("pw"), wxS("bob"), wxS("b"));
    ASSERT_TRUE(first);
    EXPECT_TRUE(std::dynamic_pointer_cast<TorvoKMServerMailbox>(first));
    EXPECT_EQ(first->GetScannedJobs()->size(), 1u);
    EXPECT_FALSE(sim.CallLog("SCAN_getJobListInEngineBox").empty());
    auto second = component->LoginToMailBox(wxS("Sales"), wxS("pw"), wxS("bob"), wxS("b"));
    ASSERT_TRUE(second);
    EXPECT_NE(first, second);
    EXPECT_FALSE(component->LoginToMailBox(wxS("Sales"), wxS("pw"), wxS("bob"), wxS("wrong")));
}

TEST(ScanComponentSetUpTest, UnreadableScannerAttributesLeaveAMailboxButNoLogin)
{
    kvntest::TorvoSim sim;
    ASSERT_TRUE(sim.Start(Scenario({})));
    ASSERT_TRUE(sim.Fault(R"({"kind":"refuse","call":"SCAN_serverAttributes"})"));
    auto server = KVNDataSource::Get().CreateServer(wxS("127.0.0.2"));
    ASSERT_TRUE(server->Connect(wxS("guest"), wxString(), false));
    auto component = server->GetScanAPIComponent();
    ASSERT_TRUE(component);
    EXPECT_TRUE(component->GetDefaultMailBox());
    EXPECT_FALSE(component->GetScannerCapability());
    EXPECT_FALSE(component->GetServerAuthenticator());
    EXPECT_FALSE(component->OpenMailBox(wxS("Sales"), wxS("pw")));
    EXPECT_FALSE(component->LoginToMailBox(wxS("Sales"), wxS("pw"), wxString(), wxString()));
    EXPECT_TRUE(sim.CallLog("SCAN_getEventsEx").empty());
}

TEST(ScanComponentSetUpTest, UnreadableFeaturesStillGiveACapability)
{
    kvntest::TorvoSim sim;
    ASSERT_TRUE(sim.Start(Scenario({})));
    ASSERT_TRUE(sim.Fault(R"({"kind":"refuse","call":"FEAT_getFeatureList"})"));
    auto server = KVNDataSource::Get().CreateServer(wxS("127.0.0.2"));
    ASSERT_TRUE(server->Connect(wxS("guest"), wxString(), false));
    auto component = server->GetScanAPIComponent();
    ASSERT_TRUE(component);
    EXPECT_TRUE(component->GetScannerCapability());
    EXPECT_TRUE(component->GetServerAuthenticator());
    EXPECT_TRUE(component->OpenMailBox(wxS("Sales"), wxS("pw")));
}

// ---- Remote scan ---------------------------------------------------------------

TEST_F(ScanComponentTest, WholeScanRaisesItsEventsAndFilesTheJob)
{
    Start();
    int jobId = 0;
    ASSERT_EQ(component->InitiateScan(settings, &jobId, false), 0);
    EXPECT_GT(jobId, 0);
    // The created event is raised before the start returns.
    EXPECT_EQ(EventTypes(), (std::vector<int>{Scanning, PageScanned, JobCreated}));
    for (const auto& e : ScanEvents())
    {
        EXPECT_EQ(e.scanId, jobId);
        EXPECT_EQ(e.serverIp, wxS("127.0.0.2"));
    }
    EXPECT_EQ(ScanEvents()[1].pageNumber, 1);
    EXPECT_EQ(component->GetDefaultMailBox()->GetScannedJobForID(jobId)->id, jobId);

    // Events after the scan has ended are not raised.
    ASSERT_TRUE(sim.PushScanEvent(8, jobId));
    ASSERT_TRUE(sim.Flush());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(ScanEvents().size(), 3u);
}

TEST_F(ScanComponentTest, AttributeListSentWithAScanStart)
{
    Start(R"(,"features":{"UTF8_VERSION":"2"})");
    const std::string user = ProcessUser();
    const std::string tail = ";UTF8_USERNAME=" + user + ";USERNAME=" + user;
    struct Case
    {
        const char* what;
        std::vector<const char*> values;
        std::string sent;
    };
    const std::vector<Case> cases = {
        {"nothing chosen", {"", "", "", "", "", ""}, "SCAN_SOURCE=PLATEN" + tail},
        {"everything",
         {"ADF", "AUTO_PAGESIZE", "300", "SCAN_DOUBLE_SIDE", "COLOR", "PORTRAIT"},
         "SCAN_SOURCE=ADF;RAW_X_RES=300;RAW_Y_RES=300;PAGESIZE=AUTO_PAGESIZE;MIXED_PAGESIZE=ON;"
         "SCAN_DOUBLE_SIDE=YES;Duplex=1;COLOR_MODE=COLOR;ORIENTATION=PORTRAIT" +
             tail},
        {"one side, page size in small letters",
         {"PLATEN", "auto_pagesize", "", "SCAN_SINGLE_SIDE", "", ""},
         "SCAN_SOURCE=PLATEN;PAGESIZE=auto_pagesize;SCAN_DOUBLE_SIDE=NO;Duplex=0" + tail},
        {"unknown sides",
         {"PLATEN", "", "", "BOTH", "GRAY", ""},
         "SCAN_SOURCE=PLATEN;COLOR_MODE=GRAY" + tail},
    };
    const wxString keys[6] = {wxS("SCAN_SOURCE"),   wxS("PAGESIZE"),   wxS("RESOLUTION"),
                              wxS("SIDES_TO_SCAN"), wxS("COLOR_MODE"), wxS("ORIENTATION")};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        for (int i = 0; i < 6; ++i)
            settings[i] = ScannerAttribute(static_cast<ScannerAttribute::ScannerAttributeType>(i), keys[i],
                                           wxString::FromUTF8(c.values[i]));
        int jobId = 0;
        ASSERT_EQ(component->InitiateScan(settings, &jobId, false), 0);
        EXPECT_EQ(LastInitiateAttributes(), c.sent);
    }
}

TEST_F(ScanComponentTest, OldServersGetOnlyTheUserName)
{
    Start(R"(,"features":{"UTF8_VERSION":"1"})");
    int jobId = 0;
    ASSERT_EQ(component->InitiateScan(settings, &jobId, false), 0);
    EXPECT_EQ(LastInitiateAttributes(), "SCAN_SOURCE=PLATEN;USERNAME=" + ProcessUser());
}

TEST_F(ScanComponentTest, BusyScannerGives2AndLeavesTheIdAlone)
{
    Start(R"(,"scan":{"busy":true})");
    int jobId = 77;
    EXPECT_EQ(component->InitiateScan(settings, &jobId, true), 2);
    EXPECT_EQ(jobId, 77);
    EXPECT_TRUE(ScanEvents().empty());
}

TEST_F(ScanComponentTest, ZeroScanIdFailsWithoutWaiting)
{
    Start(R"(,"scan":{"zeroScanId":true,"steps":[{"when":"finish","event":"created"}]})");
    // A wait for the first event would take far longer than any start does.
    TorvoScanAPIComponent::SetFirstEventTimeout(std::chrono::seconds(30));
    int jobId = 77;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(component->InitiateScan(settings, &jobId, true), 1);
    EXPECT_EQ(jobId, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - started, TorvoScanAPIComponent::GetFirstEventTimeout());
}

TEST_F(ScanComponentTest, NoFirstEventEndsTheWaitAfterTheTimeout)
{
    Start(R"(,"scan":{"steps":[{"when":"finish","event":"created"}]})");
    int jobId = 0;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(component->InitiateScan(settings, &jobId, true), 0);
    EXPECT_GT(jobId, 0);
    EXPECT_GE(std::chrono::steady_clock::now() - started, TorvoScanAPIComponent::GetFirstEventTimeout());
}

TEST_F(ScanComponentTest, PageNumbersCountPerScanInArrivalOrder)
{
    Start(R"(,"scan":{"steps":[{"when":"initiate","event":"scanning"},
        {"when":"initiate","event":"page"},{"when":"initiate","event":"page"},{"when":"initiate","event":"page"},
        {"when":"initiate","event":"page"},{"when":"initiate","event":"page"},{"when":"initiate","event":"page"},
        {"when":"finish","event":"created"}]})");
    for (int scan = 0; scan < 2; ++scan)
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            scanEvents.clear();
        }
        int jobId = 0;
        ASSERT_EQ(component->InitiateScan(settings, &jobId, false), 0);
        std::vector<int> pages;
        for (const auto& e : ScanEvents())
            if (e.type == PageScanned)
                pages.push_back(e.pageNumber);
        EXPECT_EQ(pages, (std::vector<int>{1, 2, 3, 4, 5, 6}));
        EXPECT_EQ(EventTypes().back(), JobCreated);
    }
}

TEST_F(ScanComponentTest, EndingEventsOfAnyScanEndTheActiveState)
{
    Start(
        R"(,"scan":{"steps":[{"when":"initiate","event":"scanning"},{"when":"finish","event":"created"}]})");
    int jobId = 0;
    ASSERT_EQ(component->InitiateScan(settings, &jobId, true), 0);
    // Another scan id is raised too; types 4 and 12 never are.
    ASSERT_TRUE(sim.PushScanEvent(4, jobId));
    ASSERT_TRUE(sim.PushScanEvent(12, jobId));
    ASSERT_TRUE(sim.PushScanEvent(5, jobId + 100));
    ASSERT_TRUE(sim.PushScanEvent(3, jobId + 100));
    ASSERT_TRUE(sim.PushScanEvent(5, jobId));
    ASSERT_TRUE(sim.Flush());
    ASSERT_TRUE(Eventually([this] { return ScanEvents().size() >= 3; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(EventTypes(), (std::vector<int>{Scanning, Scanning, ScanFailed}));
    EXPECT_EQ(ScanEvents()[1].scanId, jobId + 100);
}

// A scan ends by the server's events, a lost link or a cancel, never by a
// clock: a server that stays silent leaves the scan running (a user may be
// clearing a paper jam at the copier), and what it sends later still counts.
class SilentScanTest : public ScanComponentTest, public ::testing::WithParamInterface<bool>
{
};

TEST_P(SilentScanTest, StaysRunningUntilTheServerSpeaks)
{
    const bool noWait = GetParam();
    // Nothing ends the scan but a cancel; finishing it sends nothing.
    Start(R"(,"scan":{"steps":[{"when":"initiate","event":"scanning"}]})");
    int jobId = 0;
    auto result =
        std::async(std::launch::async, [&] { return component->InitiateScan(settings, &jobId, noWait); });
    ASSERT_TRUE(Eventually([this] { return !EventTypes().empty(); }));
    if (noWait)
    {
        ASSERT_EQ(result.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        ASSERT_EQ(result.get(), 0);
    }
    else
    {
        ASSERT_TRUE(Eventually([this] { return !sim.CallLog("SCAN_finish").empty(); }));
    }
    // A silence: the start that waits for the end still waits.
    const auto silence = std::chrono::seconds(3);
    if (!noWait)
    {
        EXPECT_EQ(result.wait_for(silence), std::future_status::timeout);
    }
    else
    {
        EXPECT_FALSE(Eventually([this] { return EventTypes().size() > 1; }, 3000));
    }
    EXPECT_TRUE(sim.CallLog("SCAN_cancelScan").empty());

    // The scan is still the running one: its next page is raised, then its
    // end ends the wait.
    ASSERT_TRUE(sim.PushScanEvent(8, ScanEvents()[0].scanId));
    ASSERT_TRUE(Eventually([this] { return EventTypes().size() == 2; }));
    EXPECT_EQ(EventTypes(), (std::vector<int>{Scanning, PageScanned}));
    ASSERT_TRUE(component->CancelScan());
    if (!noWait)
    {
        ASSERT_EQ(result.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        EXPECT_EQ(result.get(), 0);
    }
    ASSERT_TRUE(Eventually([this] { return EventTypes().back() == ScanCancelled; }))
        << ::testing::PrintToString(EventTypes());
    const std::vector<int> types = EventTypes();
    EXPECT_EQ(std::count(types.begin(), types.end(), ScanTimeout), 0);
}

INSTANTIATE_TEST_SUITE_P(Starts, SilentScanTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info)
                         { return std::string(info.param ? "NotWaitedFor" : "WaitedFor"); });

TEST_F(ScanComponentTest, DisconnectEndsAWaitForTheScansEnd)
{
    Start(R"(,"scan":{"steps":[{"when":"initiate","event":"scanning"},
        {"when":"finish","event":"created","delayMs":600000}]})");
    int jobId = 0;
    auto result =
        std::async(std::launch::async, [&] { return component->InitiateScan(settings, &jobId, false); });
    ASSERT_TRUE(Eventually([this] { return !sim.CallLog("SCAN_finish").empty(); }));
    ASSERT_TRUE(server->Disconnect(false));
    ASSERT_EQ(result.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(result.get(), 0);
}

TEST_F(ScanComponentTest, LostLinkEndsAWaitForTheScansEnd)
{
    Start(R"(,"scan":{"steps":[{"when":"initiate","event":"scanning"},
        {"when":"finish","event":"created","delayMs":600000}]})");
    int jobId = 0;
    auto result =
        std::async(std::launch::async, [&] { return component->InitiateScan(settings, &jobId, false); });
    ASSERT_TRUE(Eventually([this] { return !sim.CallLog("SCAN_finish").empty(); }));
    ASSERT_TRUE(sim.DropLinks());
    ASSERT_EQ(result.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(result.get(), 0);
}

TEST_F(ScanComponentTest, CancelAsksTheServerAndTheCancelledEventEndsTheScan)
{
    // Finishing the scan sends nothing: only the cancel ends it.
    Start(R"(,"scan":{"steps":[{"when":"initiate","event":"scanning"}]})");
    int jobId = 0;
    auto result =
        std::async(std::launch::async, [&] { return component->InitiateScan(settings, &jobId, false); });
    ASSERT_TRUE(Eventually([this] { return !sim.CallLog("SCAN_finish").empty(); }));
    EXPECT_TRUE(component->CancelScan());
    ASSERT_EQ(result.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(result.get(), 0);
    EXPECT_TRUE(Eventually([this] { return EventTypes().back() == ScanCancelled; }, 2000))
        << ::testing::PrintToString(EventTypes());
}

// A cancel is sent once per scan: the server's disconnect, or a second
// Close, after the panel's cancel sends nothing more. The one sent in the
// background never waits on the server, nor does the repeated one.
TEST_F(ScanComponentTest, ACancelIsSentOncePerScan)
{
    Start(R"(,"scan":{"steps":[{"when":"initiate","event":"scanning"}]})");
    int jobId = 0;
    ASSERT_EQ(component->InitiateScan(settings, &jobId, true), 0);
    EXPECT_TRUE(component->CancelScan());
    EXPECT_TRUE(component->CancelScan()) << "answers as the first did";
    EXPECT_EQ(sim.CallLog("SCAN_cancelScan").size(), 1u);
    ASSERT_TRUE(Eventually([this] { return !EventTypes().empty() && EventTypes().back() == ScanCancelled; }));

    // The next scan is cancelled anew, here from a server that sits on the
    // cancel far longer than anyone waits.
    int next = 0;
    ASSERT_EQ(component->InitiateScan(settings, &next, true), 0);
    ASSERT_NE(next, jobId);
    ASSERT_TRUE(sim.Fault(R"({"kind":"delay","call":"SCAN_cancelScan","delayMs":100000})"));
    const auto started = std::chrono::steady_clock::now();
    component->CancelScanInBackground();
    EXPECT_TRUE(component->CancelScan()) << "on its way";
    component->CancelScanInBackground();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    ASSERT_TRUE(Eventually([this] { return sim.CallLog("SCAN_cancelScan").size() == 2; }));
    EXPECT_EQ(sim.CallLog("SCAN_cancelScan")[1]["args"][0].asString(), std::to_string(next));

    // Released, the server disconnects without waiting for that cancel, and
    // its disconnect's own cancel is not sent again; the link closes and the
    // cancel still waiting for its answer ends with it.
    component.reset();
    server.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_EQ(sim.CallLog("SCAN_cancelScan").size(), 2u);
    EXPECT_EQ(sim.CallLog("INIT_disconnect").size(), 1u);
}

// A cancel asked for while the start is still on its way has no scan id to
// name yet: it is sent for the scan's id as soon as the server gives it, and
// the scan ends by its cancelled event. A start that fails leaves nothing to
// cancel, and the next scan runs untouched.
TEST_F(ScanComponentTest, ACancelDuringTheStartIsSentOnceTheIdIsKnown)
{
    Start(R"(,"scan":{"steps":[{"when":"initiate","event":"scanning"},{"when":"cancel","event":"cancelled"},
        {"when":"finish","event":"created"}]})");
    struct Case
    {
        const char* what;
        bool background;
        bool startFails;
    };
    const Case cases[] = {
        {"cancelled on the caller's thread", false, false},
        {"cancelled in the background", true, false},
        {"cancelled, and the start fails", false, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        {
            std::lock_guard<std::mutex> lock(mutex);
            scanEvents.clear();
        }
        sim.Expect("clearCallLog");
        // The server sits on the start far longer than the cancel takes to come.
        ASSERT_TRUE(sim.Fault(R"({"kind":"delay","call":"SCAN_initiateScan","delayMs":2000,"once":true})"));
        if (c.startFails)
        {
            ASSERT_TRUE(sim.Fault(R"({"kind":"refuse","call":"SCAN_initiateScan","once":true})"));
        }
        int jobId = 0;
        auto result =
            std::async(std::launch::async, [&] { return component->InitiateScan(settings, &jobId, false); });
        ASSERT_TRUE(Eventually([this] { return !sim.CallLog("SCAN_initiateScan").empty(); }));
        if (c.background)
        {
            component->CancelScanInBackground();
        }
        else
        {
            // Answered once the start has answered: true only for a cancel sent.
            EXPECT_EQ(!c.startFails, component->CancelScan());
        }

        if (c.startFails)
        {
            ASSERT_EQ(result.wait_for(std::chrono::seconds(20)), std::future_status::ready);
            EXPECT_EQ(result.get(), 1);
            EXPECT_TRUE(sim.CallLog("SCAN_cancelScan").empty());
            // The next scan is not the one the cancel was for.
            int next = 0;
            ASSERT_EQ(component->InitiateScan(settings, &next, false), 0);
            EXPECT_EQ(EventTypes().back(), JobCreated) << ::testing::PrintToString(EventTypes());
            EXPECT_TRUE(sim.CallLog("SCAN_cancelScan").empty());
            continue;
        }

        ASSERT_TRUE(Eventually([this] { return !ScanEvents().empty(); }));
        const int scanId = ScanEvents()[0].scanId;
        const bool cancelSent = Eventually(
            [&]
            {
                const Json::Value cancels = sim.CallLog("SCAN_cancelScan");
                return !cancels.empty() &&
                       cancels[cancels.size() - 1]["args"][0].asString() == std::to_string(scanId);
            });
        if (!cancelSent)
            server->Disconnect(false); // nothing else ends the start's wait
        ASSERT_TRUE(cancelSent) << sim.CallLog("SCAN_cancelScan").toStyledString();
        ASSERT_EQ(result.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        EXPECT_EQ(result.get(), 0);
        EXPECT_EQ(jobId, scanId);
        EXPECT_EQ(EventTypes().back(), ScanCancelled) << ::testing::PrintToString(EventTypes());
        // Not finished, which would have filed it.
        EXPECT_TRUE(sim.CallLog("SCAN_finish").empty());
        // Sent once, for that scan only.
        EXPECT_TRUE(component->CancelScan());
        EXPECT_EQ(sim.CallLog("SCAN_cancelScan").size(), 1u);
    }
}

// A cancel the server refuses leaves the scan as it was: the whole scan is
// still finished and filed, and the start returns.
TEST_F(ScanComponentTest, ARefusedCancelLeavesTheScanToBeFinished)
{
    Start(
        R"(,"scan":{"steps":[{"when":"initiate","event":"scanning"},{"when":"finish","event":"created"}]})");
    ASSERT_TRUE(sim.Fault(R"({"kind":"refuse","call":"SCAN_cancelScan"})"));
    for (const bool background : {false, true})
    {
        SCOPED_TRACE(background ? "cancelled in the background" : "cancelled on the caller's thread");
        {
            std::lock_guard<std::mutex> lock(mutex);
            scanEvents.clear();
        }
        sim.Expect("clearCallLog");
        int jobId = 0;
        ASSERT_EQ(StartHeldAndCancel(background, false, jobId), 0);
        ASSERT_EQ(sim.CallLog("SCAN_cancelScan").size(), 1u);
        const Json::Value finishes = sim.CallLog("SCAN_finish");
        ASSERT_EQ(finishes.size(), 1u);
        EXPECT_EQ(finishes[0]["args"][0].asString(), std::to_string(jobId));
        EXPECT_TRUE(Eventually([this] { return !EventTypes().empty() && EventTypes().back() == JobCreated; }))
            << ::testing::PrintToString(EventTypes());
    }
}

// A server that answers a start with the id 0 started no scan to cancel: a
// cancel asked for during that start is not sent, the scan is not finished
// (which would file what the user cancelled), and the cancel answers false.
class CancelWithoutAnIdTest : public ScanComponentTest, public ::testing::WithParamInterface<bool>
{
};

TEST_P(CancelWithoutAnIdTest, FinishesNothing)
{
    Start(R"(,"scan":{"zeroScanId":true,"steps":[{"when":"finish","event":"created"}]})");
    int jobId = 77;
    EXPECT_EQ(StartHeldAndCancel(GetParam(), false, jobId), 1);
    EXPECT_EQ(jobId, 0);
    EXPECT_TRUE(sim.CallLog("SCAN_finish").empty());
    EXPECT_TRUE(sim.CallLog("SCAN_cancelScan").empty());
    for (const int type : EventTypes())
        EXPECT_NE(type, JobCreated);
}

INSTANTIATE_TEST_SUITE_P(ScanComponent, CancelWithoutAnIdTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info)
                         { return std::string(info.param ? "InTheBackground" : "OnTheCallersThread"); });

// The server's events of a scan cancelled here may come after the next
// scan has started (they were on their way, or the server repeats them):
// they never end, fail or complete the next scan, nor count its pages.
TEST_F(ScanComponentTest, LateEventsOfACancelledScanLeaveTheNextScanAlone)
{
    Start(
        R"(,"scan":{"steps":[{"when":"initiate","event":"scanning"},{"when":"cancel","event":"cancelled"}]})");
    int cancelled = 0;
    ASSERT_EQ(component->InitiateScan(settings, &cancelled, true), 0);
    ASSERT_TRUE(component->CancelScan());
    ASSERT_TRUE(Eventually([this] { return !EventTypes().empty() && EventTypes().back() == ScanCancelled; }));
    const size_t before = ScanEvents().size();

    // Late events arrive while the next start waits for its answer, and
    // after it.
    ASSERT_TRUE(sim.Fault(R"({"kind":"delay","call":"SCAN_initiateScan","delayMs":1500,"once":true})"));
    int next = 0;
    auto result =
        std::async(std::launch::async, [&] { return component->InitiateScan(settings, &next, true); });
    ASSERT_TRUE(Eventually([this] { return sim.CallLog("SCAN_initiateScan").size() == 2; }));
    for (int type : {2, 3, 6})
        ASSERT_TRUE(sim.PushScanEvent(type, cancelled));
    ASSERT_TRUE(sim.Flush());
    ASSERT_EQ(result.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    ASSERT_EQ(result.get(), 0);
    ASSERT_NE(next, cancelled);
    for (int type : {8, 2, 0})
        ASSERT_TRUE(sim.PushScanEvent(type, cancelled));
    // Events are processed in order: the next scan's page comes after them.
    ASSERT_TRUE(sim.PushScanEvent(8, next));
    ASSERT_TRUE(Eventually(
        [&]
        {
            const auto events = ScanEvents();
            return !events.empty() && events.back().type == PageScanned && events.back().scanId == next;
        }))
        << ::testing::PrintToString(EventTypes());
    std::vector<ScanAPIComponent::KVNScanEvent> events = ScanEvents();
    events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(before));
    for (const auto& e : events)
        EXPECT_EQ(e.scanId, next) << "type " << e.type << " of the cancelled scan was passed on";
    EXPECT_EQ(events.back().pageNumber, 1);

    // The next scan is still running: its own end is passed on.
    ASSERT_TRUE(sim.PushScanEvent(0, next));
    EXPECT_TRUE(Eventually([this] { return EventTypes().back() == JobCreated; }))
        << ::testing::PrintToString(EventTypes());
}

// ---- Events from the copier --------------------------------------------------

TEST_F(ScanComponentTest, JobCreatedAtTheCopierRefreshesWithoutRaising)
{
    Start();
    const int id = sim.AddJob(R"({"mailbox":"Scans","name":"FromCopier"})");
    ASSERT_GT(id, 0);
    ASSERT_TRUE(sim.PushScanEvent(0, id));
    ASSERT_TRUE(Eventually([&] { return component->GetDefaultMailBox()->GetScannedJobForID(id)->id == id; }));
    EXPECT_TRUE(ScanEvents().empty());
}

TEST_F(ScanComponentTest, DeletedJobRefreshesTheCurrentMailbox)
{
    Start();
    auto sales = component->OpenMailBox(wxS("Sales"), wxS("pw"));
    ASSERT_TRUE(sales);
    component->SetCurrentMailBox(sales);
    ASSERT_EQ(sales->GetScannedJobForID(5)->id, 5);
    ASSERT_TRUE(sim.DeleteJob(5));
    ASSERT_TRUE(sim.PushScanEvent(1, 5));
    EXPECT_TRUE(Eventually([&] { return sales->GetScannedJobForID(5)->id == 0; }));
}

TEST_F(ScanComponentTest, AlertsOfType1AreLocalisedOthersIgnored)
{
    Start();
    ASSERT_TRUE(sim.PushAlert(2, "ignored"));
    ASSERT_TRUE(sim.PushAlert(1, "Paper jam"));
    ASSERT_TRUE(sim.PushAlert(1, "Toner low"));
    ASSERT_TRUE(Eventually([this] { return Alerts().size() >= 2; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(Alerts(), (std::vector<wxString>{wxS("Paper jam (localised)"), wxS("Toner low")}));
}

TEST_F(ScanComponentTest, ConfigurationChangeRaisesAnAlert)
{
    Start();
    const bool allowed = component->GetScannerCapability()->IsRemoteScanInitiationAllowed();
    ASSERT_TRUE(sim.PushScanEvent(7, 0));
    ASSERT_TRUE(Eventually([this] { return Alerts().size() == 1; }));
    EXPECT_EQ(Alerts()[0], allowed ? wxString() : wxString(wxS("Please enable Remote Scan from copier.")));
    EXPECT_TRUE(ScanEvents().empty());
}

TEST_F(ScanComponentTest, ComponentKeptPastItsServersDisconnectGetsNoEvents)
{
    Start();
    std::shared_ptr<ScanAPIComponent> kept = component;
    ASSERT_TRUE(server->Disconnect(false));
    EXPECT_FALSE(server->GetScanAPIComponent());
    ASSERT_TRUE(server->Connect(wxS("guest"), wxString(), false));
    ASSERT_TRUE(sim.PushAlert(1, "Paper jam"));
    ASSERT_TRUE(sim.Flush());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(Alerts().empty());
}

} // namespace

#endif
