#pragma once

// Simulated servers for the scenes that connect: starts the simulator
// program that is built beside the host, on free loopback ports, and points
// the server-access client at it. Stopped when the host ends.

#include <string>

// scenarioJson: a simulator scenario. False when the program is missing or
// does not come up in time.
bool StartSimulatedServers(const std::string& scenarioJson);
