// Acquisitions as the imaging service runs them: the driver library loaded
// and created by the service's device host, the application's writes checked
// and validated, and the driver's transfer callback bridged to an
// application that records each file and answers the status messages.

#include "hostfixture.h"

#include <chrono>
#include <thread>

namespace
{

using namespace wiatest;

class AcquisitionTest : public HostFixture
{
};

TEST_F(AcquisitionTest, FlatbedScanAtTheCopierSendsTheSettings)
{
    Start(Scenario("{\"formats\":[\"TIFF\"],\"colorMode\":\"GRAY\",\"width\":97,\"height\":60}"));
    ASSERT_EQ(S_OK, WriteLongs("Flatbed", {{WIA_IPS_XRES, 600}, {WIA_IPA_DATATYPE, WIA_DATA_GRAYSCALE}}));
    RecordingClient client;
    ASSERT_EQ(S_OK, Acquire("Flatbed", client));

    const std::string sent = InitiateArguments();
    // The data source's words for the settings on the wire.
    for (const char* setting : {"SCAN_SOURCE=PLATEN", "SCAN_DOUBLE_SIDE=NO", "PAGESIZE=AUTO_PAGESIZE",
                                "RAW_X_RES=600", "COLOR_MODE=GRAYSCALE"})
        EXPECT_NE(std::string::npos, sent.find(setting)) << setting << " in " << sent;

    const auto jobs = Jobs();
    ASSERT_EQ(1u, jobs.count(500));
    ASSERT_EQ(1u, client.files.size());
    EXPECT_EQ("Flatbed", client.files[0].itemName);
    EXPECT_EQ(torvosim::RenderJob(jobs.at(500), "TIFF", 1), client.Bytes(0));
    // A first message at 0 %, progress per chunk, 100 % with the byte count at the end.
    const auto& messages = client.files[0].messages;
    ASSERT_GE(messages.size(), 3u);
    EXPECT_EQ(0, messages.front().lPercentComplete);
    EXPECT_EQ(100, messages.back().lPercentComplete);
    EXPECT_EQ(client.Bytes(0).size(), messages.back().ulTransferredBytes);
    for (const WiaTransferParams& m : messages)
        EXPECT_EQ(WIA_TRANSFER_MSG_STATUS, m.lMessage);
}

struct FeederCase
{
    const char* label;
    LONG documentHandling;
    LONG separators;
    LONG multiFeed;
    HRESULT hr;
    std::size_t files;
    const char* sides;
};

TEST_F(AcquisitionTest, FeederScanEndsByPagesSeparatorsAndMultiFeed)
{
    Start(
        Scenario("{\"formats\":[\"TIFF\"],\"colorMode\":\"COLOR\",\"width\":31,\"height\":20}",
                 "[{\"when\":\"initiate\",\"event\":\"scanning\"},"
                 "{\"when\":\"initiate\",\"event\":\"page\"},{\"when\":\"initiate\",\"event\":\"page\"},"
                 "{\"when\":\"initiate\",\"event\":\"page\"},{\"when\":\"initiate\",\"event\":\"page\"},"
                 "{\"when\":\"initiate\",\"event\":\"page\"},{\"when\":\"initiate\",\"event\":\"page\"},"
                 "{\"when\":\"initiate\",\"event\":\"page\"},{\"when\":\"finish\",\"event\":\"created\"}]"));
    const FeederCase cases[] = {
        {"all seven pages", 32, 0, 0, S_OK, 7, "NO"},
        {"separators that continue", 32, 1, 0, S_OK, 7, "NO"},
        {"separators that stop", 36, 2, 0, S_OK, 3, "YES"},
        {"multi-feed that fails", 4, 0, 1, WIA_ERROR_MULTI_FEED, 5, "YES"},
        {"multi-feed that stops", 36, 0, 2, S_OK, 5, "YES"},
    };
    for (const FeederCase& c : cases)
    {
        SCOPED_TRACE(c.label);
        ClearWiaServiceLogLines();
        ASSERT_EQ(S_OK, WriteLongs("Feeder", {{WIA_IPS_DOCUMENT_HANDLING_SELECT, c.documentHandling},
                                              {WIA_IPS_JOB_SEPARATORS, c.separators},
                                              {WIA_IPS_MULTI_FEED, c.multiFeed},
                                              {WIA_IPS_PAGES, 0}}));
        RecordingClient client;
        EXPECT_EQ(c.hr, Acquire("Feeder", client));
        const std::string sent = InitiateArguments();
        EXPECT_NE(std::string::npos, sent.find("SCAN_SOURCE=ADF")) << sent;
        EXPECT_NE(std::string::npos, sent.find(std::string("SCAN_DOUBLE_SIDE=") + c.sides)) << sent;
        ASSERT_EQ(c.files, client.files.size());
        // Each file is its own page of the new job, in order.
        const auto jobs = Jobs();
        const torvosim::Job& job = jobs.rbegin()->second;
        EXPECT_EQ(7, job.pages);
        for (std::size_t i = 0; i < client.files.size(); ++i)
            EXPECT_EQ(torvosim::RenderJob(job, "TIFF", static_cast<int>(i) + 1), client.Bytes(i))
                << "file " << i;
        EXPECT_EQ(c.separators == 1 ? 2 : c.separators == 2 ? 1 : 0, CountLogged("Job separator detected"));
        EXPECT_EQ(c.multiFeed ? 1 : 0, CountLogged("Multi-feed detected"));
    }
}

TEST_F(AcquisitionTest, ApplicationSkipsAndCancels)
{
    Start(
        Scenario("{\"formats\":[\"TIFF\"],\"colorMode\":\"GRAY\",\"width\":20,\"height\":20}",
                 "[{\"when\":\"initiate\",\"event\":\"page\"},{\"when\":\"initiate\",\"event\":\"page\"},"
                 "{\"when\":\"initiate\",\"event\":\"page\"},{\"when\":\"finish\",\"event\":\"created\"}]"));
    ASSERT_EQ(S_OK, WriteLongs("Feeder", {{WIA_IPS_DOCUMENT_HANDLING_SELECT, 32}}));
    {
        // The second file skipped: counted, nothing written, the third follows.
        RecordingClient client;
        client.streamAnswer = [](std::size_t file) { return file == 1 ? WIA_STATUS_SKIP_ITEM : S_OK; };
        EXPECT_EQ(S_OK, Acquire("Feeder", client));
        ASSERT_EQ(3u, client.files.size());
        EXPECT_FALSE(client.files[1].stream);
        EXPECT_TRUE(client.files[1].messages.empty());
        const torvosim::Job job = Jobs().rbegin()->second;
        EXPECT_EQ(torvosim::RenderJob(job, "TIFF", 1), client.Bytes(0));
        EXPECT_EQ(torvosim::RenderJob(job, "TIFF", 3), client.Bytes(2));
        EXPECT_TRUE(Logged("Discarding data to skip the current file transfer (2).."));
    }
    {
        // Cancel at the first status message of the second file: nothing of it written.
        RecordingClient client;
        client.messageAnswer = [](std::size_t file, std::size_t message)
        { return file == 1 && message == 0 ? S_FALSE : S_OK; };
        EXPECT_EQ(S_FALSE, Acquire("Feeder", client));
        ASSERT_EQ(2u, client.files.size());
        EXPECT_EQ("", client.Bytes(1));
        EXPECT_TRUE(Logged("Transfer cancelled from WIA application.."));
    }
    {
        // Cancel when asked for the first destination.
        RecordingClient client;
        client.streamAnswer = [](std::size_t) { return S_FALSE; };
        EXPECT_EQ(S_FALSE, Acquire("Feeder", client));
        EXPECT_EQ(1u, client.files.size());
    }
}

TEST_F(AcquisitionTest, MailboxJobHandedOverOnce)
{
    Start(Scenario("{\"formats\":[\"TIFF\"]}"));
    BstrHolder ip(SysAllocString(L"127.0.0.2")), mailbox(SysAllocString(L"Sales")),
        password(SysAllocString(L"1234"));
    auto handOver = [&](const wchar_t* address, const wchar_t* pass)
    {
        PROPVARIANT ipValue, mailboxValue, passwordValue, format;
        PropVariantInit(&ipValue);
        PropVariantInit(&mailboxValue);
        PropVariantInit(&passwordValue);
        PropVariantInit(&format);
        BstrHolder a(SysAllocString(address)), p(SysAllocString(pass));
        ipValue.vt = mailboxValue.vt = passwordValue.vt = VT_BSTR;
        ipValue.bstrVal = a.Get();
        mailboxValue.bstrVal = mailbox.Get();
        passwordValue.bstrVal = p.Get();
        CLSID tiff = WiaImgFmt_TIFF;
        format.vt = VT_CLSID;
        format.puuid = &tiff;
        return Write("Feeder", {{WIA_KVN_UI, Long(1)},
                                {WIA_KVN_SERVER_IP, ipValue},
                                {WIA_KVN_MAILBOX_NAME, mailboxValue},
                                {WIA_KVN_MAILBOX_PASSWORD, passwordValue},
                                {WIA_KVN_JOB_ID, Long(42)},
                                {WIA_IPA_FORMAT, format},
                                {WIA_IPS_PAGES, Long(5)}});
    };
    ASSERT_EQ(S_OK, handOver(L"127.0.0.2", L"1234"));
    RecordingClient client;
    ASSERT_EQ(S_OK, Acquire("Feeder", client));
    // One file, the whole job, whatever the page count says.
    ASSERT_EQ(1u, client.files.size());
    EXPECT_EQ(torvosim::RenderJob(Jobs().at(42), "TIFF", 0), client.Bytes(0));
    EXPECT_EQ(0u, m_sim.CallLog("SCAN_initiateScan").size());
    // The password is gone and the next acquisition is an ordinary one.
    PropVariantHolder ui, pass;
    EXPECT_EQ(0, Read("Feeder", WIA_KVN_UI, ui)->lVal);
    EXPECT_EQ("", BstrToUtf8(Read("Feeder", WIA_KVN_MAILBOX_PASSWORD, pass)->bstrVal));

    // A wrong password, or an address that is not four dotted numbers.
    ASSERT_EQ(S_OK, handOver(L"127.0.0.2", L"wrong"));
    RecordingClient refused;
    EXPECT_EQ(E_FAIL, Acquire("Feeder", refused));
    EXPECT_TRUE(refused.files.empty());
    EXPECT_TRUE(Logged("Incorrect Mailbox name or password, hr = 0x80004005"));
    for (const wchar_t* address : {L"localhost", L"127.0.0.2.evil.example", L"127.1", L""})
    {
        ASSERT_EQ(S_OK, handOver(address, L"1234"));
        RecordingClient other;
        EXPECT_EQ(E_INVALIDARG, Acquire("Feeder", other)) << BstrToUtf8(const_cast<wchar_t*>(address));
        EXPECT_TRUE(other.files.empty());
    }
}

TEST_F(AcquisitionTest, RetrievalWithoutBytesAndUnlistedJobFail)
{
    Start(Scenario("{\"formats\":[\"TIFF\"],\"width\":20,\"height\":20}"));
    ASSERT_TRUE(m_sim.Fault("{\"kind\":\"zeroLength\",\"call\":\"SCAN_getDataInMailbox\",\"offset\":0}"));
    RecordingClient empty;
    EXPECT_EQ(E_FAIL, Acquire("Flatbed", empty));
    EXPECT_TRUE(empty.files.empty());
    ASSERT_TRUE(m_sim.ClearFaults());

    // The server says the job was made but never lists it: looked up again
    // after a refresh, then a failure instead of a transfer without end.
    Json::Value script(Json::objectValue);
    std::string error;
    Json::Value steps;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    const std::string text =
        "{\"steps\":[{\"when\":\"initiate\",\"event\":\"scanning\"},{\"when\":\"finish\",\"event\":\"0\"}]}";
    ASSERT_TRUE(reader->parse(text.data(), text.data() + text.size(), &script, &error));
    Json::Value args(Json::objectValue);
    args["scan"] = script;
    m_sim.Expect("scanScript", args);
    RecordingClient unlisted;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(E_FAIL, Acquire("Flatbed", unlisted));
    EXPECT_TRUE(unlisted.files.empty());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
}

// The listing tells the job's size: a reader that ends before it, whether
// the read failed or the server answered an early end, delivers nothing.
TEST_F(AcquisitionTest, MailboxJobThatEndsShortOfItsSizeFails)
{
    Start(Scenario("{\"formats\":[\"TIFF\"]}"));
    ASSERT_GT(
        m_sim.AddJob("{\"id\":43,\"mailbox\":\"Sales\",\"formats\":[\"TIFF\"],\"syntheticSize\":3145728}"),
        0);
    struct Case
    {
        const char* label;
        const char* fault;
    };
    const Case cases[] = {
        {"read fails", "{\"kind\":\"failRead\",\"call\":\"SCAN_getDataInMailbox\",\"offset\":1572864}"},
        {"early end", "{\"kind\":\"zeroLength\",\"call\":\"SCAN_getDataInMailbox\",\"offset\":1048576}"},
        {"no fault", nullptr},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.label);
        ClearWiaServiceLogLines();
        ASSERT_TRUE(m_sim.ClearFaults());
        if (c.fault)
        {
            ASSERT_TRUE(m_sim.Fault(c.fault));
        }
        ASSERT_EQ(S_OK, HandOver("Flatbed", 43));
        RecordingClient client;
        const HRESULT hr = Acquire("Flatbed", client);
        if (!c.fault)
        {
            EXPECT_EQ(S_OK, hr);
            ASSERT_EQ(1u, client.files.size());
            EXPECT_EQ(3145728u, client.Bytes(0).size());
            continue;
        }
        EXPECT_EQ(WIA_ERROR_DEVICE_COMMUNICATION, hr);
        EXPECT_TRUE(client.files.empty());
        EXPECT_FALSE(Logged("All files successfully transferred"));
    }
}

// Only a listed size from 1 to INT32_MAX bytes is one to reach: a job listed
// with any other size is handed over whole as it arrives. A job whose data is
// empty from the first answer is no file, whatever its listed size.
TEST_F(AcquisitionTest, MailboxJobOfAnyListedSizeIsHandedOverWholeAndAnEmptyOneFails)
{
    Start(Scenario("{\"formats\":[\"TIFF\"]}"));
    struct Case
    {
        const char* label;
        const char* listing; // how the job is listed: its members in the simulator
        bool empty;          // the server answers no byte from the first block on
    };
    const Case cases[] = {
        {"FILESIZE -2", "\"attributes\":{\"FILESIZE\":\"-2\"}", false},
        {"entry size -2", "\"removeAttributes\":[\"FILESIZE\"],\"sizeField\":-2", false},
        {"FILESIZE INT32_MIN", "\"attributes\":{\"FILESIZE\":\"-2147483648\"}", false},
        {"entry size INT32_MIN", "\"removeAttributes\":[\"FILESIZE\"],\"sizeField\":-2147483648", false},
        {"FILESIZE 0", "\"attributes\":{\"FILESIZE\":\"0\"}", false},
        {"FILESIZE -1", "\"attributes\":{\"FILESIZE\":\"-1\"}", false},
        {"FILESIZE INT32_MAX + 1", "\"attributes\":{\"FILESIZE\":\"2147483648\"},\"sizeField\":-1", false},
        {"listed size", nullptr, false},
        {"empty, listed 0", "\"attributes\":{\"FILESIZE\":\"0\"},\"sizeField\":0", true},
        {"empty, listed -1", "\"attributes\":{\"FILESIZE\":\"-1\"}", true},
        {"empty, listed -2", "\"attributes\":{\"FILESIZE\":\"-2\"}", true},
        {"empty, listed size", nullptr, true},
    };
    int id = 50;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.label);
        ++id;
        std::string job = "{\"id\":" + std::to_string(id) +
                          ",\"mailbox\":\"Sales\",\"formats\":[\"TIFF\"],\"syntheticSize\":1100000";
        if (c.listing)
            job += std::string(",") + c.listing;
        ASSERT_EQ(id, m_sim.AddJob(job + "}"));
        ClearWiaServiceLogLines();
        ASSERT_TRUE(m_sim.ClearFaults());
        if (c.empty)
        {
            ASSERT_TRUE(
                m_sim.Fault("{\"kind\":\"zeroLength\",\"call\":\"SCAN_getDataInMailbox\",\"offset\":0}"));
        }
        ASSERT_EQ(S_OK, HandOver("Flatbed", id));
        RecordingClient client;
        const HRESULT hr = Acquire("Flatbed", client);
        if (c.empty)
        {
            EXPECT_TRUE(FAILED(hr)) << std::hex << hr;
            EXPECT_TRUE(client.files.empty());
            EXPECT_FALSE(Logged("All files successfully transferred"));
            continue;
        }
        EXPECT_EQ(S_OK, hr) << std::hex << hr;
        ASSERT_EQ(1u, client.files.size());
        EXPECT_EQ(1100000u, client.Bytes(0).size());
    }
}

// A server error for a block after the first cuts the job: whether or not the
// listing gives a size to hold the bytes against, and for a scan's page too,
// the transfer fails and no file is handed over.
TEST_F(AcquisitionTest, JobCutByAServerErrorFailsWhateverItsListedSize)
{
    Start(Scenario("{\"formats\":[\"TIFF\"],\"syntheticSize\":2200000}"));
    struct Case
    {
        const char* label;
        const char* listing; // the mailbox job's members in the simulator; none: a scan
    };
    const Case cases[] = {
        {"no FILESIZE, entry size -1", "\"removeAttributes\":[\"FILESIZE\"],\"sizeField\":-1"},
        {"FILESIZE 0", "\"attributes\":{\"FILESIZE\":\"0\"}"},
        {"FILESIZE -5", "\"attributes\":{\"FILESIZE\":\"-5\"}"},
        {"listed size", ""},
        {"a scan's page", nullptr},
    };
    int id = 70;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.label);
        ClearWiaServiceLogLines();
        ASSERT_TRUE(m_sim.ClearFaults());
        if (c.listing)
        {
            ++id;
            std::string job = "{\"id\":" + std::to_string(id) +
                              ",\"mailbox\":\"Sales\",\"formats\":[\"TIFF\"],\"syntheticSize\":2200000";
            if (*c.listing)
                job += std::string(",") + c.listing;
            ASSERT_EQ(id, m_sim.AddJob(job + "}"));
            ASSERT_EQ(S_OK, HandOver("Flatbed", id));
        }
        ASSERT_TRUE(m_sim.Fault(
            "{\"kind\":\"failRead\",\"call\":\"SCAN_getDataInMailbox\",\"offset\":1048576,\"code\":-17}"));
        RecordingClient client;
        EXPECT_EQ(WIA_ERROR_DEVICE_COMMUNICATION, Acquire("Flatbed", client));
        EXPECT_TRUE(client.files.empty());
        EXPECT_FALSE(Logged("All files successfully transferred"));
        bool traced = false;
        for (const WiaLogLine& line : WiaServiceLogLines())
            traced = traced || line.text.find("could not be read after 1048576 bytes") != std::string::npos;
        EXPECT_TRUE(traced);
    }
}

// The simulator's own scanner, as its scenarios describe it by default: every
// data type the driver offers for it is accepted and reaches the copier.
TEST_F(AcquisitionTest, DefaultScannerTakesEveryColourMode)
{
    Start("{\"servers\":[{\"mailboxes\":[{\"id\":\"Scans\"}],\"sessionMailbox\":\"Scans\"}]}");
    const struct
    {
        LONG dataType;
        const char* sent;
    } cases[] = {{WIA_DATA_COLOR, "COLOR_MODE=COLOR"},
                 {WIA_DATA_GRAYSCALE, "COLOR_MODE=GRAYSCALE"},
                 {WIA_DATA_THRESHOLD, "COLOR_MODE=BLACK_WHITE"}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.sent);
        ASSERT_EQ(S_OK, WriteLongs("Flatbed", {{WIA_IPA_DATATYPE, c.dataType}}));
        RecordingClient client;
        EXPECT_EQ(S_OK, Acquire("Flatbed", client));
        EXPECT_NE(std::string::npos, InitiateArguments().find(c.sent)) << InitiateArguments();
    }
}

// The driver keeps its data stream from one acquisition to the next: a
// smaller job after a larger one carries nothing of it over, nor does the
// scan that follows, whose job is in the scan session's mailbox whatever
// mailbox the hand-over left on the item.
TEST_F(AcquisitionTest, EachAcquisitionDeliversOnlyItsOwnBytes)
{
    Start(Scenario("{\"formats\":[\"TIFF\"],\"width\":20,\"height\":20}"));
    ASSERT_GT(
        m_sim.AddJob("{\"id\":43,\"mailbox\":\"Sales\",\"formats\":[\"TIFF\"],\"syntheticSize\":3145728}"),
        0);
    for (LONG jobId : {43, 42})
    {
        SCOPED_TRACE(jobId);
        ASSERT_EQ(S_OK, HandOver("Flatbed", jobId));
        RecordingClient client;
        ASSERT_EQ(S_OK, Acquire("Flatbed", client));
        ASSERT_EQ(1u, client.files.size());
        EXPECT_EQ(torvosim::RenderJob(Jobs().at(jobId), "TIFF", 0), client.Bytes(0));
    }
    RecordingClient page;
    ASSERT_EQ(S_OK, Acquire("Flatbed", page));
    ASSERT_EQ(1u, page.files.size());
    EXPECT_EQ(torvosim::RenderJob(Jobs().rbegin()->second, "TIFF", 1), page.Bytes(0));
}

TEST_F(AcquisitionTest, OneAcquisitionAtATime)
{
    Start(Scenario("{\"formats\":[\"TIFF\"],\"width\":20,\"height\":20}"));
    RecordingClient client;
    HRESULT second = S_OK;
    client.onStream = [&](std::size_t)
    {
        // Straight to the driver, past the service's device lock, from another thread.
        BYTE* context = m_host.ItemContext(m_fullNames["Flatbed"]);
        IWiaMiniDrv* driver = m_host.Driver();
        std::thread(
            [&]
            {
                RecordingClient other;
                MINIDRV_TRANSFER_CONTEXT transfer{};
                transfer.guidFormatID = WiaImgFmt_TIFF;
                struct Callback : IWiaMiniDrvCallBack
                {
                    HRESULT QueryInterface(REFIID, void** ppv) override
                    {
                        *ppv = nullptr;
                        return E_NOINTERFACE;
                    }
                    ULONG AddRef() override { return 1; }
                    ULONG Release() override { return 1; }
                    HRESULT MiniDrvCallback(LONG, LONG, LONG, LONG, LONG, PMINIDRV_TRANSFER_CONTEXT,
                                            LONG) override
                    {
                        return S_OK;
                    }
                } callback;
                transfer.pIWiaMiniDrvCallBack = &callback;
                LONG deviceError = 0;
                second = driver->drvAcquireItemData(context, WIA_MINIDRV_TRANSFER_DOWNLOAD, &transfer,
                                                    &deviceError);
            })
            .join();
    };
    EXPECT_EQ(S_OK, Acquire("Flatbed", client));
    EXPECT_EQ(WIA_ERROR_BUSY, second);
    EXPECT_EQ(1u, client.files.size());
}

// A scan the server never ends, until it is cancelled: the application
// that cancels, or whose connection closed, has it cancelled at the server
// while the acquisition waits, and the scanner takes the next scan at once.
// Also when the cancel comes while the server still sits on the scan's start:
// the cancel names the scan once the server has given its id.
TEST_F(AcquisitionTest, AScanTheApplicationLeavesIsCancelledAtTheServerAtOnce)
{
    Start(Scenario(
        "{\"formats\":[\"TIFF\"],\"width\":20,\"height\":20}",
        "[{\"when\":\"initiate\",\"event\":\"scanning\"},{\"when\":\"cancel\",\"event\":\"cancelled\"}]"));
    struct Case
    {
        const char* label;
        HRESULT answer; // to the third device status message
        HRESULT result;
        bool heldStart; // the application cancels while the start is held, at the first message
    };
    const Case cases[] = {
        {"the application cancels", S_FALSE, S_FALSE, false},
        {"the application is gone", E_ABORT, E_ABORT, false},
        {"the scanner takes the next scan", S_FALSE, S_FALSE, false},
        {"the application cancels during the start", S_FALSE, S_FALSE, true},
        {"the application is gone during the start", E_ABORT, E_ABORT, true},
    };
    std::size_t scans = 0;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.label);
        ClearWiaServiceLogLines();
        const std::size_t cancelsBefore = m_sim.CallLog("SCAN_cancelScan").size();
        if (c.heldStart)
        {
            ASSERT_TRUE(m_sim.Fault(
                "{\"kind\":\"delay\",\"call\":\"SCAN_initiateScan\",\"delayMs\":2000,\"once\":true}"));
        }
        RecordingClient client;
        const int cancelAt = c.heldStart ? 1 : 3;
        client.deviceStatusAnswer = [&](int n)
        {
            if (n < cancelAt)
                return S_OK;
            // The start has reached the server, which sits on it.
            if (c.heldStart)
            {
                EXPECT_TRUE(kvntest::PollUntil(
                    [&] { return m_sim.CallLog("SCAN_initiateScan").size() == scans + 1; }, 5000));
            }
            return c.answer;
        };
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(c.result, Acquire("Flatbed", client));
        // The third message comes after some 0.6 s, and the cancel's
        // answer well within the time a loaded machine takes.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
        EXPECT_EQ(cancelAt, client.deviceStatus);
        EXPECT_TRUE(client.files.empty());
        EXPECT_EQ(++scans, m_sim.CallLog("SCAN_initiateScan").size());
        // The scan was cancelled at the server by its id, and ended before
        // the acquisition returned: it never had to wait for the connection
        // to close.
        const int scanId = m_sim.Expect("state")["state"]["servers"][0]["nextJobId"].asInt() - 1;
        const Json::Value cancels = m_sim.CallLog("SCAN_cancelScan");
        ASSERT_LT(cancelsBefore, cancels.size());
        for (Json::ArrayIndex i = static_cast<Json::ArrayIndex>(cancelsBefore); i < cancels.size(); ++i)
            EXPECT_EQ(std::to_string(scanId), cancels[i]["args"][0].asString());
        EXPECT_FALSE(Logged("The scan has not ended at the server yet; the device is free meanwhile"));
    }
}

TEST_F(AcquisitionTest, WithoutTheDownloadFlagNothingIsFetched)
{
    Start(Scenario("{\"formats\":[\"TIFF\"]}"));
    const Json::Value before = m_sim.CallLog("INIT_connectUTF8");
    RecordingClient client;
    struct Callback : IWiaMiniDrvCallBack, IWiaMiniDrvTransferCallback
    {
        explicit Callback(RecordingClient& c) : client(c) {}
        HRESULT QueryInterface(REFIID riid, void** ppv) override
        {
            *ppv = riid == IID_IWiaMiniDrvTransferCallback ? static_cast<IWiaMiniDrvTransferCallback*>(this)
                                                           : nullptr;
            return *ppv ? S_OK : E_NOINTERFACE;
        }
        ULONG AddRef() override { return 1; }
        ULONG Release() override { return 1; }
        HRESULT MiniDrvCallback(LONG, LONG, LONG, LONG, LONG, PMINIDRV_TRANSFER_CONTEXT, LONG) override
        {
            return S_OK;
        }
        HRESULT GetNextStream(LONG, BSTR, BSTR, IStream**) override { return E_UNEXPECTED; }
        HRESULT SendMessage(LONG, WiaTransferParams*) override { return E_UNEXPECTED; }
        RecordingClient& client;
    } callback(client);
    MINIDRV_TRANSFER_CONTEXT transfer{};
    transfer.guidFormatID = WiaImgFmt_TIFF;
    transfer.pIWiaMiniDrvCallBack = static_cast<IWiaMiniDrvCallBack*>(&callback);
    EXPECT_EQ(S_OK, m_host.AcquireItem(m_fullNames["Flatbed"], 0, transfer));
    EXPECT_EQ(before.size(), m_sim.CallLog("INIT_connectUTF8").size());
    EXPECT_EQ(0u, m_sim.CallLog("SCAN_initiateScan").size());
}

TEST_F(AcquisitionTest, ManualFeederControlStartsTheFeederAndRevertsToAutomatic)
{
    Start(Scenario("{\"formats\":[\"TIFF\"],\"width\":20,\"height\":20}"));
    ASSERT_EQ(S_OK,
              WriteLongs("Feeder", {{WIA_IPS_DOCUMENT_HANDLING_SELECT, 32}, {WIA_IPS_FEEDER_CONTROL, 1}}));
    RecordingClient client;
    ASSERT_EQ(S_OK, Acquire("Feeder", client));
    EXPECT_EQ(1u, client.files.size());
    PropVariantHolder control;
    EXPECT_EQ(0, Read("Feeder", WIA_IPS_FEEDER_CONTROL, control)->lVal);
    EXPECT_TRUE(Logged("Feeder started"));
    EXPECT_TRUE(Logged("Reverted to WIA_FEEDER_CONTROL_AUTO"));
}

TEST_F(AcquisitionTest, ExifItemsAreFetchedAsJpegPages)
{
    Start(Scenario("{\"formats\":[\"TIFF\",\"JPEG\"],\"colorMode\":\"COLOR\",\"width\":40,\"height\":30}"));
    PROPVARIANT format;
    PropVariantInit(&format);
    CLSID exif = WiaImgFmt_EXIF;
    format.vt = VT_CLSID;
    format.puuid = &exif;
    ASSERT_EQ(S_OK, Write("Flatbed", {{WIA_IPA_FORMAT, format}}));
    RecordingClient jpeg;
    ASSERT_EQ(S_OK, Acquire("Flatbed", jpeg, WiaImgFmt_EXIF));
    ASSERT_EQ(1u, jpeg.files.size());
    EXPECT_EQ(torvosim::RenderJob(Jobs().rbegin()->second, "JPEG", 1), jpeg.Bytes(0));
    // The same page converted: a BMP of the decoded JPEG.
    RecordingClient bmp;
    ASSERT_EQ(S_OK, Acquire("Flatbed", bmp, WiaImgFmt_BMP));
    ASSERT_EQ(1u, bmp.files.size());
    EXPECT_EQ("BM", bmp.Bytes(0).substr(0, 2));
}

} // namespace
