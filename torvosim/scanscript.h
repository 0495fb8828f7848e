// What a scan script means: the steps each phase of a scan runs, and the
// event each step sends. The World runs them; this says what they are.

#pragma once

#include "torvosim/world.h"

#include <string>
#include <vector>

namespace torvosim
{

// The steps of a phase ("initiate", "finish" or "cancel") in script order,
// taken from the default script (docs/torvosim.md) when the script has none.
// A cancel always sends at least the cancelled event.
std::vector<ScanStep> PhaseSteps(const ScanScript& script, const std::string& phase);

// The scan event a step's event name sends, and what it does to the scan.
struct StepEvent
{
    bool valid = false; // false: the name is no event (nothing is sent)
    int type = 0;
    bool countsPage = false; // "page"
    bool endsScan = false;   // created, cancelled, failed, timeout
    bool createsJob = false; // created
};
// Not for "alert", which sends an alert instead of a scan event.
StepEvent ReadStepEvent(const std::string& event);

} // namespace torvosim
