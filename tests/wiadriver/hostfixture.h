// The service's side of an acquisition for tests: the simulated server with
// a scanner described in the driver's words, the driver loaded by the
// service's device host, and an application that records each file and
// answers the status messages as told.

#pragma once

#include "platform/com/comptr.h"
#include "platform/imagecoding/bmpencoder.h"
#include "platform/imagecoding/imagedecoder.h"
#include "platform/wia/wiaservicelog.h"
#include "platform/wia/wiatransfer.h"
#include "wiadriver/wiaprivateproperties.h"

#include "kvndatasource/kvnconfig.h"
#include "tests/support/testenv.h"
#include "tests/support/torvofixture.h"
#include "torvosim/pages.h"
#include "torvosim/scenario.h"

#include <gtest/gtest.h>
#include <json/reader.h>

#include <cstring>
#include <functional>
#include <iostream>
#include <map>

namespace wiatest
{

// The driver's scanner attributes: every choice in the driver's own words.
inline const char* const kScannerAttributes =
    "[[\"SCAN_ENABLED\",\"YES\"],[\"SCAN_INIT_LOCKBY\",\"NONE\"],[\"N_SCAN_SOURCE\",\"2\"],[\"SCAN_SOURCE\","
    "\"PLATEN\"]"
    ","
    "[\"SCAN_SOURCE:1\",\"PLATEN\"],[\"SCAN_SOURCE:2\",\"ADF\"],[\"N_PAGESIZE\",\"2\"],[\"PAGESIZE:1\","
    "\"A4\"],"
    "[\"PAGESIZE:2\",\"AUTO_PAGESIZE\"],[\"N_RESOLUTION\",\"3\"],[\"RESOLUTION\",\"300\"],[\"RESOLUTION:1\","
    "\"200\"],"
    "[\"RESOLUTION:2\",\"300\"],[\"RESOLUTION:3\",\"600\"],[\"SUPPORT_DUPLEX\",\"YES\"],[\"N_COLOR_MODE\","
    "\"3\"],"
    "[\"COLOR_MODE\",\"COLOR\"],[\"COLOR_MODE:1\",\"COLOR\"],[\"COLOR_MODE:2\",\"GRAYSCALE\"],"
    "[\"COLOR_MODE:3\",\"BLACK_WHITE\"],[\"S_ORIENTATION\",\"YES\"],[\"E_ORIENTATION\",\"YES\"],"
    "[\"N_ORIENTATION\",\"2\"],[\"ORIENTATION:1\",\"PORTRAIT\"],[\"ORIENTATION:2\",\"LANDSCAPE\"],"
    "[\"N_FILE_FORMAT\",\"2\"],[\"FILE_FORMAT:1\",\"TIFF\"],[\"FILE_FORMAT:2\",\"JPEG\"]]";

// Builds the simulator's scenario around the JSON object of the job that a scan produces. The
// steps, a JSON value, are optional: when empty, the key is left out together with its comma, so a
// job of {} gives "scan":{"job":{}}. Scans go to the mailbox "Scans", while job 42 waits in
// "Sales" behind a password for the tests that use HandOver.
inline std::string Scenario(const std::string& scanJob, const std::string& steps = "")
{
    return std::string("{\"servers\":[{\"scannerAttributes\":") + kScannerAttributes +
           ",\"mailboxes\":[{\"id\":\"Scans\"},{\"id\":\"Sales\",\"password\":\"1234\"}],\"sessionMailbox\":"
           "\"Scans\","
           "\"nextJobId\":500,"
           "\"jobs\":[{\"id\":42,\"mailbox\":\"Sales\",\"name\":\"Invoice\",\"pages\":3,\"formats\":["
           "\"TIFF\",\"PDF\"],"
           "\"colorMode\":\"GRAY\",\"width\":121,\"height\":90}],"
           "\"scan\":{" +
           (steps.empty() ? std::string() : "\"steps\":" + steps + ",") + "\"job\":" + scanJob + "}}]}";
}

// Returns the bytes as a string so that tests can compare them directly. It is built from
// iterators and so keeps zero bytes, which image files contain.
inline std::string StreamBytes(IStream* stream)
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
    // One record for each stream request, refused ones included, so a record's index equals the
    // number of requests before it.
    struct File
    {
        std::string itemName;
        std::string fullItemName;
        ComPtr<IStream> stream;
        std::vector<WiaTransferParams> messages;
    };

    // Records the request first, so that the callbacks can already find the file under the index
    // they get. A stream is made for exactly S_OK; another answer, even a success code such as
    // S_FALSE, leaves the caller's pointer as it was.
    HRESULT NextStream(const std::string& itemName, const std::string& fullItemName,
                       IStream** stream) override
    {
        files.push_back(File{itemName, fullItemName, ComPtr<IStream>(), {}});
        const HRESULT answer = streamAnswer ? streamAnswer(files.size() - 1) : S_OK;
        if (answer == S_OK)
        {
            // TRUE ties the memory to the stream's last reference. The record keeps one reference
            // and the caller gets a second through AddRef, so the bytes can still be read after
            // the caller has released its own.
            CreateStreamOnHGlobal(nullptr, TRUE, files.back().stream.Receive());
            *stream = files.back().stream.Get();
            (*stream)->AddRef();
        }
        // Runs after the answer is settled, also for a refused file, so a test can act at the
        // moment between two files.
        if (onStream)
            onStream(files.size() - 1);
        return answer;
    }

    // Device status is split off first because it can arrive before there is any file. The other
    // messages belong to the latest file and need an earlier NextStream call, as back() has no
    // meaning on an empty list.
    HRESULT Message(const WiaTransferParams& params) override
    {
        if (params.lMessage == WIA_TRANSFER_MSG_DEVICE_STATUS)
        {
            ++deviceStatus;
            return deviceStatusAnswer ? deviceStatusAnswer(deviceStatus) : S_OK;
        }
        // Stored before the answer is asked for, so the first message of a file has index 0 and
        // the callback can look it up.
        files.back().messages.push_back(params);
        return messageAnswer ? messageAnswer(files.size() - 1, files.back().messages.size() - 1) : S_OK;
    }

    // The index must be below files.size(). A refused file has no stream and gives an empty
    // string.
    std::string Bytes(std::size_t file) const
    {
        return files[file].stream ? StreamBytes(files[file].stream.Get()) : std::string();
    }

    std::vector<File> files;
    // Each of these functions may stay unset, which means S_OK or, for onStream, no action. File
    // and message indexes count from 0.
    std::function<HRESULT(std::size_t file)> streamAnswer;
    std::function<HRESULT(std::size_t file, std::size_t message)> messageAnswer;
    std::function<void(std::size_t file)> onStream;
    // The device status messages while the device works before a file, and
    // the answer to the nth of them (from 1).
    int deviceStatus = 0;
    std::function<HRESULT(int n)> deviceStatusAnswer;
};

// The value owns no memory, so it can be copied freely and needs no PropVariantClear.
inline PROPVARIANT Long(LONG value)
{
    PROPVARIANT v;
    PropVariantInit(&v);
    v.vt = VT_I4;
    v.lVal = value;
    return v;
}

// A test calls Start with its scenario, writes properties or hands over a job, acquires, and then
// looks at the client, the simulator and the log. Start isn't part of SetUp because the scenario
// differs from test to test.
class HostFixture : public testing::Test
{
protected:
    void Start(const std::string& scenario)
    {
        // The log outlives a test, so it is emptied here; otherwise Logged and CountLogged would
        // also find the lines of earlier tests.
        ClearWiaServiceLogLines();
        ASSERT_TRUE(m_sim.Start(scenario));
        // The current server has to be recorded before the host opens the device, since the driver
        // takes its server from this configuration.
        KVNConfig config(wxS("kvn_config"));
        KVNConfig::KVNConfigServerEntry entry;
        entry.ip = wxS("127.0.0.2");
        entry.name = wxS("Torvo Server");
        config.SetCurrentServer(entry);

        WiaDeviceRegistration registration;
        registration.deviceId = "KVN0000";
        registration.friendlyName = "Torvo scanner";
        registration.driverLibrary = KVN_DRIVER_LIBRARY;
        // Has to be the class that the driver library's factory serves, or the host gets no driver
        // object.
        ASSERT_TRUE(GuidFromString("{7C2D94A1-3E6F-4B50-8A1D-5F09C6E2B7D4}", registration.driverClsid));
        registration.portName = "torvo://127.0.0.2";
        std::string error;
        ASSERT_EQ(S_OK, m_host.Open(registration, error)) << error;
        ASSERT_EQ(S_OK, m_host.ConnectClient());
        std::vector<WiaItemInfo> items;
        ASSERT_EQ(S_OK, m_host.ListItems(items));
        for (const WiaItemInfo& item : items)
            m_fullNames[item.name] = item.fullName;
        // The helpers look names up with operator[], which would quietly add an empty full name
        // for a missing item. Checking both here makes that fail early.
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
        // Start may have stopped before the device was open, and then there is nothing to undo.
        // The client leaves before the device closes, the reverse of Start.
        if (m_host.IsOpen())
        {
            m_host.DisconnectClient();
            m_host.Close();
        }
    }

    // Turns the map into the two parallel arrays of the service call. The variants are shallow
    // copies, so a string in them stays the caller's and must live until the call returns.
    HRESULT Write(const std::string& item, const std::map<PROPID, PROPVARIANT>& values)
    {
        std::vector<PROPSPEC> specs;
        std::vector<PROPVARIANT> variants;
        for (const auto& value : values)
        {
            PROPSPEC propSpec;
            propSpec.ulKind = PRSPEC_PROPID;
            propSpec.propid = value.first;
            specs.push_back(propSpec);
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

    // The user-interface extension's hand-over of a job of the mailbox
    // "Sales" (password 1234) on 127.0.0.2.
    HRESULT HandOver(const std::string& item, LONG jobId)
    {
        // These holders own the strings, and the variants below borrow the pointers. The holders
        // live to the end of the function, so the strings outlast the write.
        BstrHolder ip(SysAllocString(L"127.0.0.2")), mailbox(SysAllocString(L"Sales")),
            password(SysAllocString(L"1234"));
        std::map<PROPID, PROPVARIANT> values = {{WIA_KVN_UI, Long(1)}, {WIA_KVN_JOB_ID, Long(jobId)}};
        for (const auto& [id, text] : {std::make_pair(WIA_KVN_SERVER_IP, ip.Get()),
                                       std::make_pair(WIA_KVN_MAILBOX_NAME, mailbox.Get()),
                                       std::make_pair(WIA_KVN_MAILBOX_PASSWORD, password.Get())})
        {
            PROPVARIANT& value = values[id];
            PropVariantInit(&value);
            value.vt = VT_BSTR;
            value.bstrVal = text;
        }
        // The flag, job, server, mailbox and password go in a single write, so the driver sees
        // them together.
        return Write(item, values);
    }

    // Returns the holder's own value, valid as long as the holder is. It is a real copy, because
    // the list it came from ends with this function. A property that isn't found leaves the holder
    // as it was.
    PROPVARIANT* Read(const std::string& item, PROPID id, PropVariantHolder& holder)
    {
        std::vector<WiaStoredProperty> properties;
        EXPECT_EQ(S_OK, m_host.ReadProperties(m_fullNames[item], {id}, properties));
        for (const WiaStoredProperty& p : properties)
            if (p.Id() == id)
                PropVariantCopy(&holder.Get(), &p.Value());
        return &holder.Get();
    }

    // What the acquisition delivers is found in the client afterwards: one record per file, with
    // its messages and bytes.
    HRESULT Acquire(const std::string& item, RecordingClient& client, const GUID& format = WiaImgFmt_TIFF)
    {
        return WiaAcquireItem(m_host, m_fullNames[item], format, client, nullptr);
    }

    // The jobs the simulator holds, by id.
    std::map<int, torvosim::Job> Jobs() { return m_sim.Jobs(); }

    // The first argument of the latest scan request, or an empty string when there was none. After
    // two scans the earlier request is no longer visible here.
    std::string InitiateArguments()
    {
        const Json::Value calls = m_sim.CallLog("SCAN_initiateScan");
        return calls.size() ? calls[calls.size() - 1]["args"][0].asString() : std::string();
    }

    // Compares the whole line and not a part of it, so the text must include results such as the
    // "hr =" ending.
    static bool Logged(const std::string& text)
    {
        for (const WiaLogLine& line : WiaServiceLogLines())
            if (line.text == text)
                return true;
        return false;
    }

    // For lines whose repetition matters; a match adds 1.
    static int CountLogged(const std::string& text)
    {
        int n = 0;
        for (const WiaLogLine& line : WiaServiceLogLines())
            n += line.text == text;
        return n;
    }

    // Members are destroyed in reverse order, so the host goes before the simulator that its
    // driver talks to.
    kvntest::TorvoSim m_sim;
    WiaDeviceHost m_host;
    std::map<std::string, std::string> m_fullNames;
};

} // namespace wiatest
