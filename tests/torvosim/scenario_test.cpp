// Scenario files: what loads, what is refused and with which message, and
// that a saved state loads back to the same servers.

#include "torvosim/scenario.h"

#include <gtest/gtest.h>
#include <json/writer.h>

namespace torvosim
{
namespace
{

// Feeds JSON text to ScenarioFromText and checks either the servers that come out or the message
// that refuses them. Load is the path for input that must be accepted; its check is not fatal, so
// a failed load is recorded and the test goes on with whatever was parsed. The refusal tests call
// the parser directly because they need the error text. The round trip sends a parsed scenario
// through ScenarioToJson and back, and the closing test, built only when a scenario folder is
// defined, reads real files from it.
Scenario Load(const std::string& text)
{
    Scenario scenario;
    std::string error;
    EXPECT_TRUE(ScenarioFromText(text, scenario, error)) << error;
    return scenario;
}

TEST(ScenarioTest, MinimalServerGetsDefaults)
{
    // Two empty servers show that default addresses are handed out in list order, since two
    // servers may not share one.
    const Scenario s = Load(R"({"servers":[{}, {}]})");
    ASSERT_EQ(2u, s.servers.size());
    EXPECT_EQ("127.0.0.2", s.servers[0].address);
    EXPECT_EQ("127.0.0.3", s.servers[1].address);
    EXPECT_EQ("12", s.servers[0].dictionaries.at("QM5_SYSTEM").at("ZLCSYSVERNUM"));
    EXPECT_NE(nullptr, FindAttribute(s.servers[0].scannerAttributes, "SCAN_ENABLED"));
    EXPECT_EQ("", s.servers[0].users.at("guest"));
}

// A given dictionary is taken whole and not merged with the default one, so a scenario can
// describe a server that lacks an entry.
TEST(ScenarioTest, GivenDictionaryReplacesTheDefaultSoEntriesCanBeMissing)
{
    const Scenario s = Load(R"({"servers":[{"dictionaries":{"QM5_SYSTEM":{"ZLCSYSVER":"9.1"}}}]})");
    const auto& dict = s.servers[0].dictionaries.at("QM5_SYSTEM");
    // The minimal server has this entry by default. Asking for its count lets the test check its
    // absence, where at() would throw.
    EXPECT_EQ(0u, dict.count("ZLCSYSVERNUM"));
    EXPECT_EQ("9.1", dict.at("ZLCSYSVER"));
}

TEST(ScenarioTest, AttributeArraysKeepOrderAndDuplicates)
{
    // The repeated "Z" is the point: a JSON object could not carry both values, so the pairs come
    // as arrays and must stay in the order given.
    const Scenario s = Load(R"({"servers":[{"features":[["Z","1"],["A","2"],["Z","3"]]}]})");
    const Attributes expected{{"Z", "1"}, {"A", "2"}, {"Z", "3"}};
    EXPECT_EQ(expected, s.servers[0].features);
}

TEST(ScenarioTest, JobsWithoutIdGetTheNextFreeOnes)
{
    const Scenario s = Load(R"({"servers":[{"mailboxes":[{"id":"A"}],
        "jobs":[{"mailbox":"A"},{"id":7,"mailbox":"A"},{"mailbox":"A"}]}]})");
    const auto& jobs = s.servers[0].jobs;
    ASSERT_EQ(3u, jobs.size());
    // The highest given id is 7, so the jobs without one get 8 and 9 in list order and the next
    // new job would get 10. The first job stands before the 7 and still gets 8, so given ids count
    // wherever they appear.
    EXPECT_EQ(8, jobs[0].id);
    EXPECT_EQ(7, jobs[1].id);
    EXPECT_EQ(9, jobs[2].id);
    EXPECT_EQ(10, s.servers[0].nextJobId);
}

TEST(ScenarioTest, RefusedScenariosNameTheValue)
{
    struct Case
    {
        std::string json;
        // A fragment that must occur somewhere in the message, so a case can pin the path, the
        // reason or both without the full wording.
        const char* error;
    };
    // The misspelt "adress" is deliberate: an unknown key is refused, not ignored. Several jobs
    // name no mailbox and must still be refused for their own bad value, so that error has to be
    // the one reported. The last case repeats a key within one object, which counts as invalid
    // JSON.
    const Case cases[] = {
        {"", "not valid JSON"},
        // The JSON reader gives up past 1,000 levels.
        {std::string(2000, '[') + std::string(2000, ']'), "not valid JSON"},
        {"{\"servers\":[{\"name\":" + std::string(1001, '[') + std::string(1001, ']') + "}]}",
         "not valid JSON"},
        {"{\"servers\":[]}", "servers: expected a non-empty array"},
        {"{\"servers\":[{\"adress\":\"127.0.0.2\"}]}", "servers[0].adress: unknown key"},
        {"{\"servers\":[{\"address\":\"10.0.0.5\"}]}", "servers[0].address: \"10.0.0.5\" is not a loopback"},
        {"{\"servers\":[{\"address\":\"127.0.0.300\"}]}", "is not a loopback"},
        {"{\"servers\":[{},{\"address\":\"127.0.0.2\"}]}",
         "servers[1].address: address 127.0.0.2 used by two"},
        {"{\"servers\":[{\"name\":5}]}", "servers[0].name: expected a string"},
        {"{\"servers\":[{\"jobs\":[{\"pages\":0}]}]}", "servers[0].jobs[0].pages: must be between 1 and"},
        {"{\"servers\":[{\"jobs\":[{\"pages\":\"2\"}]}]}", "servers[0].jobs[0].pages: expected an integer"},
        {"{\"servers\":[{\"jobs\":[{\"mailbox\":\"Nope\"}]}]}",
         "servers[0].jobs[0].mailbox: no mailbox \"Nope\""},
        {"{\"servers\":[{\"mailboxes\":[{\"id\":\"A\"}],\"jobs\":[{\"id\":3,\"mailbox\":\"A\"},{\"id\":3,"
         "\"mailbox\":\"A\"}]}]}",
         "servers[0].jobs[1].id: job id 3 used twice"},
        {"{\"servers\":[{\"mailboxes\":[{\"id\":\"A\"},{\"id\":\"A\"}]}]}", "mailbox \"A\" listed twice"},
        {"{\"servers\":[{\"jobs\":[{\"colorMode\":\"SEPIA\"}]}]}",
         "colorMode: expected COLOR, GRAY or BLACK_WHITE"},
        {"{\"servers\":[{\"jobs\":[{\"width\":20000}]}]}", "jobs[0].width: must be between"},
        {"{\"servers\":[{\"features\":[[\"A\"]]}]}",
         "servers[0].features[0]: expected [\"NAME\", \"value\"]"},
        {"{\"servers\":[{\"scan\":{\"steps\":[{\"event\":\"explode\"}]}}]}",
         "servers[0].scan.steps[0].event: unknown event \"explode\""},
        {"{\"servers\":[{\"scan\":{\"steps\":[{\"when\":\"later\",\"event\":\"page\"}]}}]}",
         "steps[0].when: expected initiate, finish or cancel"},
        {"{\"servers\":[{\"name\":\"a\",\"name\":\"b\"}]}", "not valid JSON"},
    };
    for (const Case& c : cases)
    {
        // A fresh scenario and message for each case keep one refusal from showing up in the next.
        // The checks are not fatal, so the remaining cases still run after a failure.
        Scenario scenario;
        std::string error;
        EXPECT_FALSE(ScenarioFromText(c.json, scenario, error)) << c.json;
        EXPECT_NE(std::string::npos, error.find(c.error)) << c.json << "\n  gave: " << error;
    }
}

TEST(ScenarioTest, MissingFileIsNamed)
{
    Scenario scenario;
    std::string error;
    EXPECT_FALSE(ScenarioFromFile("/nonexistent/scenario.json", scenario, error));
    EXPECT_NE(std::string::npos, error.find("/nonexistent/scenario.json"));
}

TEST(ScenarioTest, SavedStateLoadsBackTheSame)
{
    const Scenario original = Load(R"({"servers":[{
        "name":"Front desk","timeZone":"(UTC+05:30) +0530",
        "dictionaries":{"QM5_SYSTEM":{"ZLCSYSVER":"10.2.0"}},
        "features":[["UTF8_VERSION","2"],["TorvoDrovel","0"]],
        "application":{"key":"00112233445566778899aabbccddeeff"},
        "users":{"guest":"","admin":"pw"},
        "texts":{"ja":{"A4":"A4 ja"}},
        "mailboxes":[{"id":"Sales","password":"1234"}],
        "authIds":[{"domain":"CORP","user":"alice","authId":"Sales"}],
        "engineBox":[{"user":"bob","password":"x","boxes":["Sales"]}],
        "sessionMailbox":"Sales",
        "jobs":[{"id":4,"mailbox":"Sales","name":"Bericht \u00e4","pages":3,"formats":["PDF","pdf"],
                 "finishTime":1700000000,"colorMode":"GRAY","sizeField":-1,
                 "attributes":[["N_PAGES","abc"]],"removeAttributes":["FILESIZE"]}],
        "scan":{"busy":true,"scanId":-1,"steps":[{"when":"finish","delayMs":5,"event":"timeout"}],
                "job":{"formats":["JPEG"],"pages":2}}}]})");
    Scenario reloaded;
    std::string error;
    // One writer formats both sides, so a difference in the text comes from the data.
    Json::StreamWriterBuilder writer;
    ASSERT_TRUE(ScenarioFromText(Json::writeString(writer, ScenarioToJson(original)), reloaded, error))
        << error;
    // Compared through their JSON form, which covers every field.
    EXPECT_EQ(Json::writeString(writer, ScenarioToJson(original)),
              Json::writeString(writer, ScenarioToJson(reloaded)));
    // A field that ScenarioToJson left out would be missing from both texts and go unnoticed
    // above, so some values are also checked directly.
    EXPECT_EQ("00112233445566778899aabbccddeeff", reloaded.servers[0].applicationKey);
    // The size field can be unset, so its presence is asserted before it is read. Here -1 is a
    // given value, not a sign that it is absent.
    ASSERT_TRUE(reloaded.servers[0].jobs[0].sizeField);
    EXPECT_EQ(-1, *reloaded.servers[0].jobs[0].sizeField);
    // The next id is not in the input; it follows from the highest job id, 4.
    EXPECT_EQ(5, reloaded.servers[0].nextJobId);
}

} // namespace
} // namespace torvosim

#if defined(TORVOSIM_SCENARIO_DIR)
#include <filesystem>

namespace torvosim
{
namespace
{

TEST(ScenarioTest, ShippedScenariosLoad)
{
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(TORVOSIM_SCENARIO_DIR))
    {
        // Other files may lie in the folder. The iterator does not go into subfolders, so
        // scenarios there are not covered.
        if (entry.path().extension() != ".json")
            continue;
        Scenario scenario;
        std::string error;
        EXPECT_TRUE(ScenarioFromFile(entry.path().string(), scenario, error)) << error;
        ++count;
    }
    // Without this check a folder with no scenarios would pass, having tested nothing.
    EXPECT_GT(count, 0) << "no scenarios in " << TORVOSIM_SCENARIO_DIR;
}

} // namespace
} // namespace torvosim
#endif
