// Fuzz target: scenario files and control-channel lines are outside input.
// Each input is tried as a scenario and as one control request against a
// small fixed world.

#include "torvosim/control.h"
#include "torvosim/jsonparse.h"
#include "torvosim/scenario.h"

#include <json/reader.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    torvosim::Scenario scenario;
    std::string error;
    torvosim::ScenarioFromText(text, scenario, error);

    static const std::unique_ptr<torvosim::World> world = []
    {
        torvosim::Scenario s;
        std::string e;
        torvosim::ScenarioFromText(
            R"({"servers":[{"mailboxes":[{"id":"A"}],"jobs":[{"id":1,"mailbox":"A"}]},{}]})", s, e);
        return std::make_unique<torvosim::World>(std::move(s));
    }();
    Json::Value request;
    if (torvosim::ParseJson(Json::CharReaderBuilder(), text, request, error))
    {
        // Commands that end or block the process are not what is tested here.
        const std::string cmd =
            request.isObject() && request["cmd"].isString() ? request["cmd"].asString() : "";
        if (cmd != "shutdown" && cmd != "saveState")
            torvosim::HandleControlCommand(*world, request, {});
    }
    return 0;
}
