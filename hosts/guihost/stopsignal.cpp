/*
 * Forwards the host's stop-signal calls to the platform layer, which keeps all the state: one part
 * notes signals, the other brings them to the event loop.
 */
#include "hosts/guihost/stopsignal.h"

#include "platform/stopsignals.h"
#include "platform/stopsignalwatch.h"

namespace guihost
{

void NoteFirstStopSignal()
{
    stopsignals::Install();
}

void CallOnStopFromEventLoop(void (*onStop)(int))
{
    if (stopsignals::First())
        return;
    kvnplatform::CallOnStopFromEventLoop(onStop);
}

void StopCallingFromEventLoop()
{
    kvnplatform::StopCallingFromEventLoop();
}

int FirstStopSignal()
{
    return stopsignals::First();
}

int EndStopSignalHandling()
{
    // Event-loop delivery ends before the handlers are removed.
    kvnplatform::StopCallingFromEventLoop();
    return stopsignals::Uninstall();
}

} // namespace guihost
