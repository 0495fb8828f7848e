// Scenario files: the JSON that describes the simulated servers (format in
// docs/torvosim.md). The loader checks every value and names the first one it
// refuses by its path, e.g. "servers[0].jobs[2].pages: expected an integer".

#pragma once

#include "torvosim/world.h"

#include <json/value.h>

#include <string>

namespace torvosim
{

bool ScenarioFromJson(const Json::Value& root, Scenario& scenario, std::string& error);
bool ScenarioFromText(const std::string& text, Scenario& scenario, std::string& error);
bool ScenarioFromFile(const std::string& path, Scenario& scenario, std::string& error);

// The inverse of ScenarioFromJson: everything, including jobs added since and
// the next id, so that a saved state loads back to the same servers.
Json::Value ScenarioToJson(const Scenario& scenario);

// One job as the control channel and scenarios write it.
bool JobFromJson(const Json::Value& value, const std::string& path, Job& job, std::string& error);
Json::Value JobToJson(const Job& job);
bool StepsFromJson(const Json::Value& value, const std::string& path, std::vector<ScanStep>& steps,
                   std::string& error);
bool ScanScriptFromJson(const Json::Value& value, const std::string& path, ScanScript& script,
                        std::string& error);
bool AttributesFromJson(const Json::Value& value, const std::string& path, Attributes& attributes,
                        std::string& error);
Json::Value AttributesToJson(const Attributes& attributes);

// The scanner attributes a server has when its scenario names none.
Attributes DefaultScannerAttributes();

} // namespace torvosim
