#pragma once

// The stop signals of the GUI host (platform/stopsignals.h): SIGHUP, SIGINT
// and SIGTERM end it by the first of them, however many come at once and on
// whatever thread. The event loop learns of the first once; a signal that
// comes while the program is busy is not lost. A signal ignored at the start
// stays ignored.

namespace guihost
{

// From now on the first stop signal is noted (the toolkit need not run).
void NoteFirstStopSignal();

// From now on the first stop signal also calls onStop(signal) once on the
// application's event loop, a dialog's modal loop included. Needs the
// toolkit's application object. One that came before calls nothing: ask
// FirstStopSignal() afterwards.
void CallOnStopFromEventLoop(void (*onStop)(int));

// The event loop is ending: from now on a stop signal is only noted.
void StopCallingFromEventLoop();

// The first stop signal that came; 0 while none has.
int FirstStopSignal();

// Gives the stop signals their default action back, so that one that comes
// from now on ends the program at once, and returns the first that came
// before (0: none), which is forgotten.
int EndStopSignalHandling();

} // namespace guihost
