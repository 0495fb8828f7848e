#pragma once

// The toolkit's side of the stop signals (platform/stopsignals.h): the event
// loop watches the signals' wake-up pipe and calls the program back there, in
// a dialog's modal loop too. The toolkit's own wake-up is called from the
// loop, never from a signal handler.

#include <functional>

namespace kvnplatform
{

// From now on the first stop signal calls onStop(signal) once, on the
// application's event loop (installs the stop signals' handler when that has
// not been done). Needs the toolkit's application object. A signal that came
// before calls it at the loop's next turn. False when the pipe cannot be
// watched.
bool CallOnStopFromEventLoop(std::function<void(int)> onStop);

// The loop is ending: from now on a stop signal is only noted.
void StopCallingFromEventLoop();

} // namespace kvnplatform
