// Control commands as the channel runs them: each command's effect on the
// servers and the errors of malformed requests.

#include "torvosim/control.h"
#include "torvosim/scenario.h"

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/writer.h>

namespace torvosim
{
namespace
{

// A malformed text fails the running test without ending it, because EXPECT does not return; the
// caller then gets whatever value was left.
Json::Value Parse(const std::string& text)
{
    Json::Value v;
    Json::CharReaderBuilder b;
    std::unique_ptr<Json::CharReader> r(b.newCharReader());
    std::string errors;
    EXPECT_TRUE(r->parse(text.data(), text.data() + text.size(), &v, &errors)) << text;
    return v;
}

// Calls the command handler directly on a World of its own per test, with no process or socket, so
// a test can run a command and then look at the servers through the World.
class ControlTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Server 0 has job 3 and server 1 has an address but no jobs; the ids, counts and error
        // texts in the tests rest on this.
        Scenario scenario;
        std::string error;
        ASSERT_TRUE(ScenarioFromText(R"({"servers":[{"mailboxes":[{"id":"Sales"}],"sessionMailbox":"Scans",
            "jobs":[{"id":3,"mailbox":"Sales","name":"Old"}]},{"address":"127.0.0.9"}]})",
                                     scenario, error));
        world = std::make_unique<World>(std::move(scenario));
    }

    Json::Value Run(const std::string& request)
    {
        return HandleControlCommand(*world, Parse(request), hooks);
    }

    std::unique_ptr<World> world;
    ControlHooks hooks;
};

TEST_F(ControlTest, JobCommandsChangeTheServer)
{
    Json::Value answer = Run(R"({"cmd":"addJob","job":{"mailbox":"Sales","name":"Invoice","pages":2}})");
    ASSERT_TRUE(answer["ok"].asBool()) << answer;
    const int id = answer["id"].asInt();
    EXPECT_EQ(4, id);

    // A change names only what changes.
    answer = Run(R"({"cmd":"changeJob","job":{"id":4,"pages":5}})");
    ASSERT_TRUE(answer["ok"].asBool()) << answer;
    // Job 3 comes first, then the new one, with its pages changed from 2 to 5 and the name left
    // alone.
    const auto jobs = world->Jobs(0);
    ASSERT_EQ(2u, jobs.size());
    EXPECT_EQ(5, jobs[1].pages);
    EXPECT_EQ("Invoice", jobs[1].name);

    EXPECT_TRUE(Run(R"({"cmd":"deleteJob","id":3})")["ok"].asBool());
    answer = Run(R"({"cmd":"jobs"})");
    ASSERT_EQ(1u, answer["jobs"].size());
    EXPECT_EQ(4, answer["jobs"][0]["id"].asInt());

    // Jobs on another server, named by address; an empty mailbox means the session mailbox.
    answer = Run(R"({"cmd":"addJob","server":"127.0.0.9","job":{"name":"There"}})");
    ASSERT_TRUE(answer["ok"].asBool()) << answer;
    EXPECT_EQ(1u, world->Jobs(1).size());
    answer = Run(R"({"cmd":"addJob","job":{"name":"Scan"}})");
    ASSERT_TRUE(answer["ok"].asBool()) << answer;
    // Without a server the command goes to server 0, whose session mailbox is Scans.
    EXPECT_EQ("Scans", world->Jobs(0).back().mailbox);
}

TEST_F(ControlTest, BadRequestsAreRefusedWithAReason)
{
    struct Case
    {
        const char* request;
        // A part of the expected message, found anywhere in it, so that the wording around it may
        // change.
        const char* error;
    };
    // The cases share one World and lean on its start state: indexes 0 and 1 are servers, so 7 is
    // refused, and job 3 exists, so adding it again clashes. A case that succeeded could alter
    // what the later ones find.
    const Case cases[] = {
        {R"([1,2])", "a command is an object"},
        {R"({"cmd":"launch"})", "unknown command \"launch\""},
        {R"({"cmd":"jobs","server":7})", "\"server\" must be a server index or address"},
        {R"({"cmd":"jobs","server":"127.0.0.50"})", "no server at 127.0.0.50"},
        {R"({"cmd":"addJob"})", "\"job\" is missing"},
        {R"({"cmd":"addJob","job":{"mailbox":"Nope"}})", "no mailbox \"Nope\""},
        {R"({"cmd":"addJob","job":{"id":3,"mailbox":"Sales"}})", "job id 3 is taken"},
        {R"({"cmd":"addJob","job":{"pages":-1}})", "job.pages: must be between"},
        {R"({"cmd":"changeJob","job":{"id":99}})", "no job 99"},
        {R"({"cmd":"changeJob","job":{"id":3,"colorMode":"X"}})", "job.colorMode"},
        {R"({"cmd":"deleteJob"})", "\"id\" is missing"},
        {R"({"cmd":"deleteJob","id":99})", "no job 99"},
        {R"({"cmd":"scanEvent"})", "\"type\" is missing"},
        {R"({"cmd":"scanEvent","type":"1"})", "\"type\" must be an integer"},
        {R"({"cmd":"fault","kind":"explode"})", "\"kind\" must be"},
        {R"({"cmd":"fault","kind":"refuse","call":""})", "\"call\" must not be empty"},
        {R"({"cmd":"fault","kind":"delay","delayMs":-5})", "\"delayMs\" must be an integer"},
        {R"({"cmd":"scanScript","scan":{"steps":[{"event":"boom"}]}})", "scan.steps[0].event"},
        {R"({"cmd":"saveState"})", "no state file"},
        {R"({"cmd":"jobs","event":"yes"})", "\"event\" must be true or false"},
    };
    for (const Case& c : cases)
    {
        const Json::Value answer = Run(c.request);
        EXPECT_FALSE(answer["ok"].asBool()) << c.request;
        EXPECT_NE(std::string::npos, answer["error"].asString().find(c.error))
            << c.request << "\n  gave: " << answer["error"].asString();
    }
}

TEST_F(ControlTest, FaultsAndCallLogThroughCommands)
{
    ASSERT_TRUE(
        Run(R"({"cmd":"fault","kind":"refuse","call":"SCAN_openSession","code":-9,"once":true})")["ok"]
            .asBool());
    // No code is given, to see the default; serverIndex 1 keeps it away from the calls on server 0
    // below.
    ASSERT_TRUE(Run(R"({"cmd":"fault","kind":"failRead","offset":100,"serverIndex":1})")["ok"].asBool());
    const Json::Value faults = Run(R"({"cmd":"faults"})")["faults"];
    ASSERT_EQ(2u, faults.size());
    EXPECT_EQ(code::ReadFailed, faults[1]["code"].asInt()); // the read failure's own default
    EXPECT_EQ(1, faults[1]["serverIndex"].asInt());

    // BeginCall both notes the call in the log and returns the fault's code.
    EXPECT_EQ(-9, world->BeginCall(0, 1, "SCAN_openSession", {"x"}).refuseCode);
    world->BeginCall(0, 1, "SERVER_getInfo", {});
    Json::Value log = Run(R"({"cmd":"callLog","name":"SCAN_openSession"})");
    ASSERT_EQ(1u, log["calls"].size());
    EXPECT_EQ("x", log["calls"][0]["args"][0].asString());
    // Marks the end of the whole log, not of the name-filtered answer: counted from the
    // SCAN_openSession call, the list below would hold two SERVER_getInfo calls, not one.
    const auto last = log["last"].asUInt64();
    world->BeginCall(0, 1, "SERVER_getInfo", {});
    log = Run(R"({"cmd":"callLog","after":)" + std::to_string(last) + "}");
    ASSERT_EQ(1u, log["calls"].size());
    EXPECT_EQ("SERVER_getInfo", log["calls"][0]["name"].asString());

    EXPECT_TRUE(Run(R"({"cmd":"clearFaults"})")["ok"].asBool());
    // The failRead fault has not been met by a read, so it is the command that removes it.
    EXPECT_TRUE(world->Faults().empty());
}

TEST_F(ControlTest, ScanScriptAndAttributesCommands)
{
    ASSERT_TRUE(Run(R"({"cmd":"scanScript","scan":{"busy":true}})")["ok"].asBool());
    int id = 0;
    // The script's busy refuses the scan although none is running.
    EXPECT_EQ(code::Busy, world->InitiateScan(0, 0, {}, id));
    ASSERT_TRUE(Run(R"({"cmd":"configChanged","scannerAttributes":[["SCAN_ENABLED","NO"]]})")["ok"].asBool());
    // The inner parentheses keep the comma in the braces from splitting the macro's arguments.
    EXPECT_EQ((Attributes{{"SCAN_ENABLED", "NO"}}), world->ScannerAttributes(0));
}

TEST_F(ControlTest, PingListsServersAndHookInfo)
{
    // Info set here before the command runs shows up at the top level of the ping answer, beside
    // servers.
    hooks.info["apiPort"] = 4242;
    const Json::Value answer = Run(R"({"cmd":"ping"})");
    EXPECT_EQ(4242, answer["apiPort"].asInt());
    ASSERT_EQ(2u, answer["servers"].size());
    EXPECT_EQ("127.0.0.9", answer["servers"][1]["address"].asString());
}

} // namespace
} // namespace torvosim
