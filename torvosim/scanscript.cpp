/*
 * Picks a phase's steps out of a script and turns a step's event name into a type and flags.
 * PhaseSteps uses the built-in script only when the given one has no steps at all, so a script
 * with a single step replaces the whole default. ReadStepEvent looks at the name alone and keeps
 * no state.
 */
#include "torvosim/scanscript.h"

namespace torvosim
{

namespace
{

std::vector<ScanStep> DefaultScript()
{
    std::vector<ScanStep> steps;
    steps.push_back({"initiate", 10, "scanning", 1, {}});
    steps.push_back({"initiate", 10, "page", 1, {}});
    // The server files the job by itself once the pages are scanned: a
    // client that does not wait for the scan never calls SCAN_finish.
    steps.push_back({"initiate", 10, "created", 1, {}});
    steps.push_back({"cancel", 0, "cancelled", 1, {}});
    return steps;
}

} // namespace

std::vector<ScanStep> PhaseSteps(const ScanScript& script, const std::string& phase)
{
    std::vector<ScanStep> steps;
    const std::vector<ScanStep> all = script.steps.empty() ? DefaultScript() : script.steps;
    for (const auto& s : all)
        if (s.when == phase)
            steps.push_back(s);
    // Reached when a script has steps but none for cancel, such as one with only an initiate step.
    // The other phases may come back empty.
    if (phase == "cancel" && steps.empty())
        steps.push_back({"cancel", 0, "cancelled", 1, {}});
    return steps;
}

StepEvent ReadStepEvent(const std::string& e)
{
    StepEvent event;
    event.valid = true;
    if (e == "scanning")
        event.type = scanevent::Scanning;
    else if (e == "page")
    {
        event.type = scanevent::Page;
        event.countsPage = true;
    }
    else if (e == "created")
    {
        event.type = scanevent::Created;
        event.endsScan = true;
        event.createsJob = true;
    }
    else if (e == "cancelled" || e == "failed" || e == "timeout")
    {
        event.type = e == "cancelled" ? scanevent::Cancelled
                     : e == "failed"  ? scanevent::Failed
                                      : scanevent::Timeout;
        event.endsScan = true;
    }
    else if (e == "deleted")
        event.type = scanevent::Deleted;
    else if (e == "config")
        event.type = scanevent::ConfigChanged;
    else if (e == "other")
        event.type = scanevent::Other;
    else
    {
        long long raw = 0;
        if (!ParseInt(e, raw))
            return StepEvent(); // the loader refuses these; nothing to send
        // A number sets the type alone. The three flags stay false, so "7" neither counts a page
        // nor ends the scan.
        event.type = static_cast<int>(raw);
    }
    return event;
}

} // namespace torvosim
