// Acquisitions as the imaging service runs them: the driver library loaded
// and created by the service's device host, the application's writes checked
// and validated, and the driver's transfer callback bridged to an
// application that records each file and answers the status messages.

#include "platform/com/comptr.h"
#include "platform/imagecoding/bmpencoder.h"
#include "platform/imagecoding/imagedecoder.h"
#include "platform/wia/wiaservicelog.h"
#include "platform/wia/wiatransfer.h"

#include "kvndatasource/kvnconfig.h"
#include "tests/support/testenv.h"
#include "tests/support/torvofixture.h"
#include "torvosim/pages.h"
#include "torvosim/scenario.h"

#include <gtest/gtest.h>
#include <json/reader.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>
#include <iostream>
#include <future>
#include <map>

namespace {

constexpr PROPID kKvnUi = 38914;
constexpr PROPID kKvnServerIp = 38915;
constexpr PROPID kKvnMailboxName = 38916;
constexpr PROPID kKvnMailboxPassword = 38917;
constexpr PROPID kKvnJobId = 38918;

// The driver's scanner attributes: every choice in the driver's own words.
const char* const kScannerAttributes =
    "[[\"SCAN_ENABLED\",\"YES\"],[\"SCAN_INIT_LOCKBY\",\"NONE\"],[\"N_SCAN_SOURCE\",\"2\"],[\"SCAN_SOURCE\",\"PLATEN\"],"
    "[\"SCAN_SOURCE:1\",\"PLATEN\"],[\"SCAN_SOURCE:2\",\"ADF\"],[\"N_PAGESIZE\",\"2\"],[\"PAGESIZE:1\",\"A4\"],"
    "[\"PAGESIZE:2\",\"AUTO_PAGESIZE\"],[\"N_RESOLUTION\",\"3\"],[\"RESOLUTION\",\"300\"],[\"RESOLUTION:1\",\"200\"],"
    "[\"RESOLUTION:2\",\"300\"],[\"RESOLUTION:3\",\"600\"],[\"SUPPORT_DUPLEX\",\"YES\"],[\"N_COLOR_MODE\",\"3\"],"
    "[\"COLOR_MODE\",\"COLOR\"],[\"COLOR_MODE:1\",\"COLOR\"],[\"COLOR_MODE:2\",\"GRAYSCALE\"],"
    "[\"COLOR_MODE:3\",\"BLACK_WHITE\"],[\"S_ORIENTATION\",\"YES\"],[\"E_ORIENTATION\",\"YES\"],"
    "[\"N_ORIENTATION\",\"2\"],[\"ORIENTATION:1\",\"PORTRAIT\"],[\"ORIENTATION:2\",\"LANDSCAPE\"],"
    "[\"N_FILE_FORMAT\",\"2\"],[\"FILE_FORMAT:1\",\"TIFF\"],[\"FILE_FORMAT:2\",\"JPEG\"]]";

std::string Scenario(const std::string& scanJob, const std::string& steps = "")
{
    return std::string("{\"servers\":[{\"scannerAttributes\":") + kScannerAttributes +
           ",\"mailboxes\":[{\"id\":\"Scans\"},{\"id\":\"Sales\",\"password\":\"1234\"}],\"sessionMailbox\":\"Scans\","
           "\"nextJobId\":500,"
           "\"jobs\":[{\"id\":42,\"mailbox\":\"Sales\",\"name\":\"Invoice\",\"pages\":3,\"formats\":[\"TIFF\",\"PDF\"],"
           "\"colorMode\":\"GRAY\",\"width\":121,\"height\":90}],"
           "\"scan\":{" +
           (steps.empty() ? std::string() : "\"steps\":" + steps + ",") + "\"job\":" + scanJob + "}}]}";
}

std::string StreamBytes(IStream* stream)
{
    std::vector<BYTE> bytes;
    EXPECT_EQ(S_OK, GetMemoryStreamBytes(stream, bytes));
    return std::string(bytes.begin(), bytes.end());
}

// The application's side: one destination per file, the status messages,
// and scripted answers.
class RecordingClient : public WiaTransferClient
{
public:
    struct File
    {
        std::string itemName;
        std::string fullItemName;
        ComPtr<IStream> stream;
        std::vector<WiaTransferParams> messages;
    };

    HRESULT NextStream(const std::string& itemName, const std::string& fullItemName, IStream** stream) override
    {
        files.push_back(File{itemName, fullItemName, ComPtr<IStream>(), {}});
        const HRESULT answer = streamAnswer ? streamAnswer(files.size() - 1) : S_OK;
        if (answer == S_OK)
        {
            CreateStreamOnHGlobal(nullptr, TRUE, files.back().stream.Receive());
            *stream = files.back().stream.Get();
            (*stream)->AddRef();
        }
        if (onStream)
            onStream(files.size() - 1);
        return answer;
    }

    HRESULT Message(const WiaTransferParams& params) override
    {
        files.back().messages.push_back(params);
        return messageAnswer ? messageAnswer(files.size() - 1, files.back().messages.size() - 1) : S_OK;
    }

    std::string Bytes(std::size_t file) const
    {
        return files[file].stream ? StreamBytes(files[file].stream.Get()) : std::string();
    }

    std::vector<File> files;
    std::function<HRESULT(std::size_t file)> streamAnswer;
    std::function<HRESULT(std::size_t file, std::size_t message)> messageAnswer;
    std::function<void(std::size_t file)> onStream;
};

PROPVARIANT Long(LONG value)
{
    PROPVARIANT v;
    PropVariantInit(&v);
    v.vt = VT_I4;
    v.lVal = value;
    return v;
}

class AcquisitionTest : public testing::Test
{
protected:
    void Start(const std::string& scenario)
    {
        ClearWiaServiceLogLines();
        ASSERT_TRUE(m_sim.Start(scenario));
        KVNConfig config(wxS("kvn_config"));
        KVNConfig::KVNConfigServerEntry entry;
        entry.ip = wxS("127.0.0.2");
        entry.name = wxS("Torvo Server");
        config.SetCurrentServer(entry);

        WiaDeviceRegistration registration;
        registration.deviceId = "KVN0000";
        registration.friendlyName = "Torvo scanner";
        registration.driverLibrary = KVN_DRIVER_LIBRARY;
        ASSERT_TRUE(GuidFromString("{7C2D94A1-3E6F-4B50-8A1D-5F09C6E2B7D4}", registration.driverClsid));
        registration.portName = "torvo://127.0.0.2";
        std::string error;
        ASSERT_EQ(S_OK, m_host.Open(registration, error)) << error;
        ASSERT_EQ(S_OK, m_host.ConnectClient());
        std::vector<WiaItemInfo> items;
        ASSERT_EQ(S_OK, m_host.ListItems(items));
        for (const WiaItemInfo& item : items)
            m_fullNames[item.name] = item.fullName;
        ASSERT_EQ(1u, m_fullNames.count("Feeder"));
        ASSERT_EQ(1u, m_fullNames.count("Flatbed"));
    }

    void TearDown() override
    {
        // The service log tells why an acquisition failed.
        if (HasFailure())
            for (const WiaLogLine& line : WiaServiceLogLines())
                if (line.error)
                    std::cerr << "  service log: " << line.text << "\n";
        if (m_host.IsOpen())
        {
            m_host.DisconnectClient();
            m_host.Close();
        }
    }

    HRESULT Write(const std::string& item, const std::map<PROPID, PROPVARIANT>& values)
    {
        std::vector<PROPSPEC> specs;
        std::vector<PROPVARIANT> variants;
        for (const auto& value : values)
        {
            PROPSPEC spec;
            spec.ulKind = PRSPEC_PROPID;
            spec.propid = value.first;
            specs.push_back(spec);
            variants.push_back(value.second);
        }
        return m_host.WriteProperties(m_fullNames[item], static_cast<ULONG>(specs.size()), specs.data(),
                                      variants.data());
    }

    HRESULT WriteLongs(const std::string& item, const std::map<PROPID, LONG>& values)
    {
        std::map<PROPID, PROPVARIANT> variants;
        for (const auto& value : values)
            variants[value.first] = Long(value.second);
        return Write(item, variants);
    }

    PROPVARIANT* Read(const std::string& item, PROPID id, PropVariantHolder& holder)
    {
        std::vector<WiaStoredProperty> properties;
        EXPECT_EQ(S_OK, m_host.ReadProperties(m_fullNames[item], {id}, properties));
        for (const WiaStoredProperty& p : properties)
            if (p.Id() == id)
                PropVariantCopy(&holder.Get(), &p.Value());
        return &holder.Get();
    }

    HRESULT Acquire(const std::string& item, RecordingClient& client, const GUID& format = WiaImgFmt_TIFF)
    {
        return WiaAcquireItem(m_host, m_fullNames[item], format, client, nullptr);
    }

    // The jobs the simulator holds, by id.
    std::map<int, torvosim::Job> Jobs()
    {
        std::map<int, torvosim::Job> jobs;
        const Json::Value answer = m_sim.Expect("jobs");
        for (const Json::Value& value : answer["jobs"])
        {
            torvosim::Job job;
            std::string error;
            EXPECT_TRUE(torvosim::JobFromJson(value, "job", job, error)) << error;
            jobs[job.id] = job;
        }
        return jobs;
    }

    std::string InitiateArguments()
    {
        const Json::Value calls = m_sim.CallLog("SCAN_initiateScan");
        return calls.size() ? calls[calls.size() - 1]["args"][0].asString() : std::string();
    }

    static bool Logged(const std::string& text)
    {
        for (const WiaLogLine& line : WiaServiceLogLines())
            if (line.text == text)
                return true;
        return false;
    }

    static int CountLogged(const std::string& text)
    {
        int n = 0;
        for (const WiaLogLine& line : WiaServiceLogLines())
            n += line.text == text;
        return n;
    }

    kvntest::TorvoSim m_sim;
    WiaDeviceHost m_host;
    std::map<std::string, std::string> m_fullNames;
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
    Start(Scenario("{\"formats\":[\"TIFF\"],\"colorMode\":\"COLOR\",\"width\":31,\"height\":20}",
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
            EXPECT_EQ(torvosim::RenderJob(job, "TIFF", static_cast<int>(i) + 1), client.Bytes(i)) << "file " << i;
        EXPECT_EQ(c.separators == 1 ? 2 : c.separators == 2 ? 1 : 0, CountLogged("Job separator detected"));
        EXPECT_EQ(c.multiFeed ? 1 : 0, CountLogged("Multi-feed detected"));
    }
}

TEST_F(AcquisitionTest, ApplicationSkipsAndCancels)
{
    Start(Scenario("{\"formats\":[\"TIFF\"],\"colorMode\":\"GRAY\",\"width\":20,\"height\":20}",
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
        client.messageAnswer = [](std::size_t file, std::size_t message) {
            return file == 1 && message == 0 ? S_FALSE : S_OK;
        };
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
    BstrHolder ip(SysAllocString(L"127.0.0.2")), mailbox(SysAllocString(L"Sales")), password(SysAllocString(L"1234"));
    auto handOver = [&](const wchar_t* address, const wchar_t* pass) {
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
        return Write("Feeder", {{kKvnUi, Long(1)},
                                {kKvnServerIp, ipValue},
                                {kKvnMailboxName, mailboxValue},
                                {kKvnMailboxPassword, passwordValue},
                                {kKvnJobId, Long(42)},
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
    EXPECT_EQ(0, Read("Feeder", kKvnUi, ui)->lVal);
    EXPECT_EQ("", BstrToUtf8(Read("Feeder", kKvnMailboxPassword, pass)->bstrVal));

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

TEST_F(AcquisitionTest, OneAcquisitionAtATime)
{
    Start(Scenario("{\"formats\":[\"TIFF\"],\"width\":20,\"height\":20}"));
    RecordingClient client;
    HRESULT second = S_OK;
    client.onStream = [&](std::size_t) {
        // Straight to the driver, past the service's device lock, from another thread.
        BYTE* context = m_host.ItemContext(m_fullNames["Flatbed"]);
        IWiaMiniDrv* driver = m_host.Driver();
        std::thread([&] {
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
                HRESULT MiniDrvCallback(LONG, LONG, LONG, LONG, LONG, PMINIDRV_TRANSFER_CONTEXT, LONG) override
                {
                    return S_OK;
                }
            } callback;
            transfer.pIWiaMiniDrvCallBack = &callback;
            LONG deviceError = 0;
            second = driver->drvAcquireItemData(context, WIA_MINIDRV_TRANSFER_DOWNLOAD, &transfer, &deviceError);
        }).join();
    };
    EXPECT_EQ(S_OK, Acquire("Flatbed", client));
    EXPECT_EQ(WIA_ERROR_BUSY, second);
    EXPECT_EQ(1u, client.files.size());
}

} // namespace
