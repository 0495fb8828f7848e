/*
 * Checks the imaging service from outside, as a separate process, through what the application
 * program prints, the JSON answers on a client connection, and the service's trace, memory maps
 * and socket file. Each test gets a fresh service from the fixture, started only after the driver
 * is registered and the server chosen. Most tests then connect one or two clients, send requests
 * and compare the answers with what the trace or a second request shows. Where the simulator is
 * built in, one instance serves the whole suite, and the tests that depend on what it supplies are
 * compiled only then.
 */
#include "wiaservicefixture.h"

#include "kvndatasource/kvnconfig.h"

#ifdef KVN_TEST_HAVE_SIMULATOR
#include "tests/support/torvofixture.h"
#endif

#include <future>
#include <sys/stat.h>

namespace
{

using wiatest::ServiceProcess;
using wiatest::WaitFor;

// Full item names as the service prints them: the device id, then the path down the tree, joined
// by single backslashes.
const char* const kRoot = "KVN0000\\Root";
const char* const kFlatbed = "KVN0000\\Root\\Flatbed";
const char* const kFeeder = "KVN0000\\Root\\Feeder";

// The test framework builds a new object of this class for each test, so m_service and its trace
// start afresh, and its destructor kills a service that a failed test left running.
class ImagingService : public testing::Test
{
protected:
#ifdef KVN_TEST_HAVE_SIMULATOR
    static void SetUpTestSuite()
    {
        s_sim = new kvntest::TorvoSim;
        // This address has to be the one SetUp hands to ChooseServer, or the driver would look for
        // a server that the simulator does not offer.
        ASSERT_TRUE(s_sim->Start(R"({"servers": [{"address": "127.0.0.2", "name": "Front Office"}]})"));
    }
    static void TearDownTestSuite()
    {
        delete s_sim;
        s_sim = nullptr;
    }
    static kvntest::TorvoSim* s_sim;
#endif

    void SetUp() override
    {
        // The order matters. Building m_service has already pointed KVN_REGISTRY_FILE into its
        // folder, so the registration lands there; registration and server choice must both be in
        // place before Start forks the service. If the start fails, the captured stderr of the
        // child becomes the failure message.
        ServiceProcess::RegisterDriver();
        ChooseServer("127.0.0.2");
        ASSERT_TRUE(m_service.Start()) << kvntest::ReadFile(m_service.Folder() + "/stderr");
    }

    static void ChooseServer(const char* ip)
    {
        // The configuration object ends with this call, so it is gone before the service starts
        // and opens the configuration for itself.
        KVNConfig config(wxS("kvn_config"));
        config.SetCurrentServer({ip, "Front Office", "Torvo 4500"});
    }

    static std::string ConfigPath()
    {
        KVNConfig config(wxS("kvn_config"));
        // Set before the path is asked for, because the caller goes on to compare the bytes and
        // the modification time of this very file.
        config.SetReadOnly(true);
        return config.GetFilePath().ToStdString();
    }

    // Makes one entry for the "values" array of a write request. The type is given apart from the
    // JSON value, so a case can pair a property with a type it does not accept.
    static Json::Value Value(const char* type, Json::Value value, PROPID id)
    {
        Json::Value entry(Json::objectValue);
        entry["id"] = id;
        entry["type"] = type;
        entry["value"] = value;
        return entry;
    }

    static Json::Value Find(const Json::Value& properties, PROPID id)
    {
        for (const Json::Value& property : properties)
        {
            if (property["id"].asUInt() == id)
                return property;
        }
        // A missing id gives a null value, which reads as an empty string, 0 or size 0, so
        // comparing it with a non-empty expectation fails instead of throwing.
        return Json::Value();
    }

    ServiceProcess m_service;
};

#ifdef KVN_TEST_HAVE_SIMULATOR
kvntest::TorvoSim* ImagingService::s_sim = nullptr;
#endif

// Each App call is a process and a client of its own, so this also covers what the service keeps
// from one client to the next.
TEST_F(ImagingService, TheApplicationSeesTheTreeRootPropertiesAndSendsACommand)
{
    std::string output;
    ASSERT_EQ(m_service.App({"devices"}, output), 0) << output;
    EXPECT_NE(output.find("KVN0000\tKavenna Scanner\t"), std::string::npos) << output;

    ASSERT_EQ(m_service.App({"items", "KVN0000"}, output), 0) << output;
    // The whole text is compared, so the order counts as well: the root first, then the flatbed
    // and the feeder.
    EXPECT_EQ(output,
              "KVN0000\\Root\t0x4C\nKVN0000\\Root\\Flatbed\t0x82003\nKVN0000\\Root\\Feeder\t0x82003\n");

    ASSERT_EQ(
        m_service.App({"props", "KVN0000", kRoot, "4125", "4102", "3086", "3087", "1027", "3116"}, output),
        0);
    // The lines come back in the order the ids were asked for. 4102 is the one property here with
    // flags 0x41 and a list of valid values; the others show 0x9 and "none".
    EXPECT_EQ(output, "4125\tItem Category\tVT_CLSID\t\"{F193526F-59B8-4A26-9888-E16E4F97CE10}\"\t0x9\tnone\n"
                      "4102\tAccess Rights\tVT_I4\t1\t0x41\tflag 0x1 nominal 1\n"
                      "3086\tDocument Handling Capabilities\tVT_I4\t7\t0x9\tnone\n"
                      "3087\tDocument Handling Status\tVT_I4\t7\t0x9\tnone\n"
                      "1027\tConnect Status\tVT_I4\t1\t0x9\tnone\n"
                      "3116\tScan Available Item\tVT_BSTR\t\"\"\t0x9\tnone\n");

    ASSERT_EQ(m_service.App({"command", "KVN0000", kRoot, "WIA_CMD_SYNCHRONIZE"}, output), 0) << output;
    // The event raised by the command of the previous process is read by a new one, so it must
    // outlive the client that caused it.
    ASSERT_EQ(m_service.App({"events"}, output), 0);
    EXPECT_EQ(output, "WIA_EVENT_TREE_UPDATED\tKVN0000\tKVN0000\\Root\n");

    // Refusals reach the caller as exit code 1 with the reason in the output: a driver result for
    // the command, a text for the unknown device.
    EXPECT_EQ(m_service.App({"command", "KVN0000", kRoot, "WIA_CMD_START_FEEDER"}, output), 1);
    EXPECT_NE(output.find("0x8021000B"), std::string::npos) << output;
    EXPECT_EQ(m_service.App({"props", "KVN0000", "KVN0000\\Root\\Nothing"}, output), 1);
    EXPECT_EQ(m_service.App({"items", "KVN9999"}, output), 1);
    EXPECT_NE(output.find("no such device: KVN9999"), std::string::npos);

    ASSERT_EQ(m_service.App({"caps", "KVN0000", "commands"}, output), 0);
    // Keeps only what stands before the first tab, which is the name of the first command listed.
    EXPECT_EQ(output.substr(0, output.find('\t')), "WIA_CMD_SYNCHRONIZE");
    ASSERT_EQ(m_service.App({"formats", "KVN0000"}, output), 0);
    EXPECT_EQ(output, "WiaImgFmt_EXIF\t2\nWiaImgFmt_TIFF\t2\n");

    // The driver wrote its lines to the service's trace.
    EXPECT_TRUE(m_service.TraceHas("<Trace> [libKVNWIA2Plugin.so] CWiaDriver::drvInitializeWia.."));
    // Belongs to the refused WIA_CMD_START_FEEDER above; the synchronize command before it
    // succeeded.
    EXPECT_TRUE(m_service.TraceHas("<Error> [libKVNWIA2Plugin.so] Error in CWiaDriver::drvDeviceCommand ("));
}

TEST_F(ImagingService, OnlyTheOwnerReachesTheSocket)
{
    struct stat info;
    ASSERT_EQ(::stat(m_service.Socket().c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    // The mask drops the file type bits and leaves the permissions: read and write for the owner,
    // nothing for group and others.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // A second service does not take the socket of a running one.
    const std::string second = std::string(KVN_WIA_SERVICE) + " --socket " + m_service.Socket() + " --log " +
                               m_service.Folder() + "/second.log 2>/dev/null";
    const int status = std::system(second.c_str());
    // std::system returns a wait status, not an exit code, so it must be taken apart before it is
    // compared with 1.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
    EXPECT_TRUE(m_service.Running());
    WiaClient client;
    ASSERT_TRUE(m_service.Connect(client));
    // A running process alone would not prove enough: the socket path must still lead to the first
    // service, and that service must still answer.
    EXPECT_TRUE(client.Call(std::string("status"))["ok"].asBool());
}

TEST_F(ImagingService, EachClientIsCountedAndTheLastOneTakesTheTree)
{
    WiaClient first;
    WiaClient second;
    ASSERT_TRUE(m_service.Connect(first));
    ASSERT_TRUE(m_service.Connect(second));
    Json::Value request(Json::objectValue);
    request["device"] = "KVN0000";
    ASSERT_TRUE(first.Call("items", request)["ok"].asBool());
    ASSERT_TRUE(second.Call("items", request)["ok"].asBool());
    // Both clients asked for the same device, so the driver counts two of them but builds its tree
    // once; the second client shares the tree of the first.
    EXPECT_TRUE(m_service.TraceHas("drvInitializeWia, 2 client(s) are currently connected to this driver"));
    EXPECT_EQ(m_service.TraceCount("Building Driver Item Tree...."), 1u);
    first.Close();
    // The service notices a closed connection in its own time, hence the wait. The count of 1 must
    // be seen before the second client closes, or the two steps could not be told apart.
    ASSERT_TRUE(WaitFor(
        [&] { return m_service.TraceHas("drvUnInitializeWia, 1 client(s) are currently connected"); }));
    second.Close();
    ASSERT_TRUE(WaitFor(
        [&] { return m_service.TraceHas("drvUnInitializeWia, 0 client(s) are currently connected"); }));
    EXPECT_TRUE(m_service.TraceHas("Unlinking WIA item tree"));
}

// A tree a client deleted is built again by the driver on request, while
// the client stays; the service passes the command on like any other.
TEST_F(ImagingService, ADeletedTreeIsBuiltAgainWithItsItems)
{
    WiaClient client;
    ASSERT_TRUE(m_service.Connect(client));
    Json::Value request(Json::objectValue);
    request["device"] = "KVN0000";
    // Kept to compare with the rebuilt tree: the root, the flatbed and the feeder.
    const Json::Value before = client.Call("items", request)["items"];
    ASSERT_EQ(before.size(), 3u);
    client.Call("events"); // from an empty queue on
    Json::Value command = request;
    command["item"] = kRoot;
    command["command"] = "WIA_CMD_DELETE_DEVICE_TREE";
    ASSERT_EQ(client.Call("command", command)["hr"], "0x00000000");
    // With the tree gone the request still gets an answer, with an empty list.
    EXPECT_EQ(client.Call("items", request)["items"].size(), 0u);

    command["command"] = "WIA_CMD_BUILD_DEVICE_TREE";
    const Json::Value built = client.Call("command", command);
    EXPECT_TRUE(built["ok"].asBool()) << built.toStyledString();
    EXPECT_EQ(client.Call("items", request)["items"], before);
    const Json::Value events = client.Call("events")["events"];
    // The queue was emptied before the delete, so delete and build together leave exactly one
    // event, which names the root.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["event"], "WIA_EVENT_TREE_UPDATED");
    EXPECT_EQ(events[0]["device"], "KVN0000");
    EXPECT_EQ(events[0]["item"], kRoot);
    // The driver's own answer to a build over a tree.
    EXPECT_EQ(client.Call("command", command)["hr"], "0x80004005");

    // Without a tree only the root's name reaches the driver.
    command["command"] = "WIA_CMD_DELETE_DEVICE_TREE";
    ASSERT_TRUE(client.Call("command", command)["ok"].asBool());
    command["item"] = kFlatbed;
    command["command"] = "WIA_CMD_BUILD_DEVICE_TREE";
    // Here the refusal is an error text about the item's name, unlike the result code of the
    // second build above.
    EXPECT_EQ(client.Call("command", command)["error"], std::string("no such item: ") + kFlatbed);
    EXPECT_EQ(client.Call("items", request)["items"].size(), 0u);
}

TEST_F(ImagingService, TheDataSourceIsLoadedAtTheFirstCallThatNeedsIt)
{
    // Has to come before the first items request, since that request is what brings the library
    // in. The plugin is already mapped at this point, so the two checks together show that only
    // the data source is put off.
    EXPECT_FALSE(m_service.Maps("libKVNDataSource.so")) << "not when the driver is loaded";
    EXPECT_TRUE(m_service.Maps("libKVNWIA2Plugin.so"));
    WiaClient client;
    ASSERT_TRUE(m_service.Connect(client));
    Json::Value request(Json::objectValue);
    request["device"] = "KVN0000";
    ASSERT_TRUE(client.Call("items", request)["ok"].asBool());
    EXPECT_TRUE(m_service.Maps("libKVNDataSource.so")) << "the child items' initialisation loaded it";
}

#ifdef KVN_TEST_HAVE_SIMULATOR

TEST_F(ImagingService, WritesAreCheckedByTheAccessRulesAndKeptOrRefused)
{
    WiaClient client;
    ASSERT_TRUE(m_service.Connect(client));
    Json::Value read(Json::objectValue);
    read["device"] = "KVN0000";
    read["item"] = kFeeder;
    Json::Value properties = client.Call("read", read)["properties"];
    // The address written by ChooseServer comes back as a property of the feeder, which shows that
    // the service read the same configuration.
    ASSERT_EQ(Find(properties, 38915)["value"].asString(), "127.0.0.2");
    ASSERT_EQ(Find(properties, 4106)["valid"]["values"].size(), 2u);

    // The cases run in order on one client and one item, and accepted values stay for the checks
    // after the loop. 0x80070057 is E_INVALIDARG, expected for a wrong value, a wrong type or an
    // unknown id; 0x80070005 is E_ACCESSDENIED, expected for read-only properties.
    struct Case
    {
        const char* name;
        Json::Value value;
        bool ok;
        const char* hr;
    } cases[] = {
        {"format from the list", Value("VT_CLSID", "WiaImgFmt_EXIF", 4106), true, "0x00000000"},
        {"format not listed", Value("VT_CLSID", "WiaImgFmt_BMP", 4106), false, "0x80070057"},
        {"media type listed", Value("VT_I4", 2, 4108), true, "0x00000000"},
        {"media type not listed", Value("VT_I4", 5, 4108), false, "0x80070057"},
        {"compression as text", Value("VT_BSTR", "5", 4107), false, "0x80070057"},
        {"read-only category", Value("VT_CLSID", "WIA_CATEGORY_FLATBED", 4125), false, "0x80070005"},
        {"read-only flag", Value("VT_I4", 1, 4102), false, "0x80070005"},
        {"hand-over flag", Value("VT_I4", 1, 38914), true, "0x00000000"},
        {"job id as a number", Value("VT_I4", 42, 38918), true, "0x00000000"},
        {"unknown property", Value("VT_I4", 1, 99999), false, "0x80070057"},
    };
    for (const Case& c : cases)
    {
        Json::Value write(Json::objectValue);
        write["device"] = "KVN0000";
        write["item"] = kFeeder;
        // One value per request, so a refused case cannot take an accepted one down with it.
        write["values"].append(c.value);
        const Json::Value answer = client.Call("write", write);
        EXPECT_EQ(answer["ok"].asBool(), c.ok) << c.name;
        EXPECT_EQ(answer["hr"].asString(), c.hr) << c.name;
    }
    properties = client.Call("read", read)["properties"];
    // Written by name, read back as the GUID of WiaImgFmt_EXIF. The refused WiaImgFmt_BMP that
    // followed it has not replaced it.
    EXPECT_EQ(Find(properties, 4106)["value"].asString(), "{B96B3CB2-0728-11D3-9D7B-0000F81EF32E}");
    EXPECT_EQ(Find(properties, 38918)["type"].asString(), "VT_I4");
    EXPECT_EQ(Find(properties, 38918)["value"].asInt(), 42);

    // One bad value refuses the whole write: nothing of it is kept.
    Json::Value write(Json::objectValue);
    write["device"] = "KVN0000";
    write["item"] = kFeeder;
    // The table left 38914 at 1 and 4108 at 2. This request puts 0 for the first ahead of an
    // unlisted 77 for the second, so a service that stored values while checking them would leave
    // 38914 at 0.
    write["values"].append(Value("VT_I4", 0, 38914));
    write["values"].append(Value("VT_I4", 77, 4108));
    EXPECT_FALSE(client.Call("write", write)["ok"].asBool());
    properties = client.Call("read", read)["properties"];
    EXPECT_EQ(Find(properties, 38914)["value"].asInt(), 1);
    EXPECT_EQ(Find(properties, 4108)["value"].asInt(), 2);
}

TEST_F(ImagingService, FeederCommandsFollowTheFeederControl)
{
    WiaClient client;
    ASSERT_TRUE(m_service.Connect(client));
    Json::Value command(Json::objectValue);
    command["device"] = "KVN0000";
    command["item"] = kFlatbed;
    command["command"] = "WIA_CMD_START_FEEDER";
    Json::Value answer = client.Call("command", command);
    EXPECT_EQ(answer["hr"].asString(), "0x8021000B") << "not on the flatbed";
    // The same command on the feeder itself. Only the failure is checked here, not its code.
    command["item"] = kFeeder;
    answer = client.Call("command", command);
    // The feeder's control property comes with the feeder set; without it
    // the command fails reading it.
    EXPECT_FALSE(answer["ok"].asBool());
}

TEST_F(ImagingService, TheServiceNeverRewritesTheConfigurationFile)
{
    const std::string path = ConfigPath();
    const std::string before = kvntest::ReadFile(path);
    struct stat info;
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // Copied now, because the second stat call overwrites info.
    const auto mtime = info.st_mtim;
    {
        WiaClient client;
        ASSERT_TRUE(m_service.Connect(client));
        Json::Value request(Json::objectValue);
        request["device"] = "KVN0000";
        ASSERT_TRUE(client.Call("items", request)["ok"].asBool());
        // Makes sure the driver really got as far as the feeder's properties; otherwise an
        // untouched file would prove little.
        ASSERT_TRUE(m_service.TraceHas("IWiaMiniDrv::drvInitItemProperties called for Feeder.."));
    }
    // SIGTERM rather than Kill, so that the service goes through its own shutdown, where a
    // configuration could still be written. ExitStatus is then 0 only for a normal exit with code
    // 0.
    ASSERT_TRUE(m_service.Stop());
    EXPECT_EQ(m_service.ExitStatus(), 0);
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(kvntest::ReadFile(path), before);
    // Seconds and nanoseconds are both compared, so rewriting the file with the same contents
    // would show too.
    EXPECT_EQ(info.st_mtim.tv_sec, mtime.tv_sec);
    EXPECT_EQ(info.st_mtim.tv_nsec, mtime.tv_nsec);
}

#endif

TEST_F(ImagingService, AClientWaitingOnAServiceThatDiesGetsAnError)
{
    WiaClient client;
    ASSERT_TRUE(m_service.Connect(client));
    Json::Value request(Json::objectValue);
    // Far longer than any wait below, so an answer that arrives within them cannot be the ordinary
    // one.
    request["delayMs"] = 60000;
    // Call blocks until the answer comes, so it needs a thread of its own. The client is shared by
    // reference and is not used here again until the answer has been fetched.
    std::future<Json::Value> answer =
        std::async(std::launch::async, [&] { return client.Call("ping", request); });
    // Once the request is in (the service holds it), the service goes.
    ASSERT_TRUE(WaitFor([&] { return m_service.TraceHas("Ping, answering in 60000 ms"); }));
    ASSERT_EQ(answer.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout)
        << "still waiting";
    m_service.Kill();
    // 20 seconds are well short of the 60 the request asked for, so only the lost connection can
    // have ended the call.
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "no hang";
    const Json::Value result = answer.get();
    EXPECT_FALSE(result["ok"].asBool());
    EXPECT_EQ(result["error"].asString(), "the imaging service closed the connection");
    EXPECT_FALSE(client.IsConnected());

    std::string output;
    // A client that starts after the service has died must fail with a message as well, not only
    // one that was already waiting.
    EXPECT_EQ(m_service.App({"devices"}, output), 1);
    EXPECT_NE(output.find("cannot reach the imaging service"), std::string::npos) << output;
}

} // namespace
