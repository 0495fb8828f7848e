// The simulated server a benchmark runs against, started in a process of its
// own and ready for connections when this returns true.
#pragma once

#include "tests/support/torvofixture.h"

#include <cstdio>
#include <string>

namespace kvnbench
{

inline bool StartSimulator(kvntest::TorvoSim& sim, const std::string& scenarioJson, bool discovery = true)
{
    kvntest::TorvoSim::Options options;
    options.scenarioJson = scenarioJson;
    options.discovery = discovery;
    std::string error;
    if (sim.Start(options, error))
        return true;
    std::fprintf(stderr, "simulator: %s\n", error.c_str());
    return false;
}

} // namespace kvnbench
