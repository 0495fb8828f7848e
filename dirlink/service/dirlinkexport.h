#pragma once

// The folder engine's entry points, called by the synchronisation service.
//
// Start runs the engine (its own event loop) in the calling thread and
// returns once Stop has ended it. Stop waits until Start has returned.
// Pause and Resume may be called from any thread, before or during a run.
// All four are safe in any order and may be repeated.

#include "dirlink/service/dirlinkapi.h"

DIRLINK_API void Start();
DIRLINK_API void Stop();
DIRLINK_API void Pause();
DIRLINK_API void Resume();
