// The toolkit for benchmarks that drive windows: started without a wxApp of
// their own, and an event loop run step by step until a condition holds.
#pragma once

#include "bench/support/timing.h"

#include <wx/app.h>
#include <wx/evtloop.h>
#include <wx/image.h>
#include <wx/init.h>

#include <cstdio>
#include <functional>

namespace kvnbench
{

// Starts the toolkit; the program's arguments are its own, not the toolkit's.
// False, with the reason on stderr, when there is no display.
inline bool StartGui(char** argv)
{
    wxApp::SetInstance(new wxApp);
    int wxArgc = 1;
    if (!wxEntryStart(wxArgc, argv))
    {
        std::fprintf(stderr, "wxWidgets did not start (is there a display?)\n");
        return false;
    }
    wxTheApp->CallOnInit();
    wxInitAllImageHandlers();
    return true;
}

// Runs one event-loop step at a time until done() or the deadline.
inline bool RunUntil(wxEventLoopBase& loop, const std::function<bool()>& done, Clock::duration limit)
{
    const auto deadline = Clock::now() + limit;
    while (!done() && Clock::now() < deadline)
    {
        loop.DispatchTimeout(1);
        wxTheApp->ProcessPendingEvents();
    }
    return done();
}

// Runs the loop for a while, so that what is queued on it is handled.
inline void RunFor(wxEventLoopBase& loop, Clock::duration time)
{
    RunUntil(
        loop, [] { return false; }, time);
}

} // namespace kvnbench
