#pragma once

// A failed check of the toolkit's (an assert of wxWidgets) never stops a
// program of the suite with the toolkit's dialog, which would hold the
// program until someone answers it: the check is written to the log and to
// standard error, and the program goes on.

#include "kvnservices/kvnservicesapi.h"

namespace KVNLogger
{

// For the whole process, from now on. Called by each program where it starts
// the toolkit, and by a library that starts the toolkit itself.
KVNSERVICES_API void LogToolkitAsserts();

} // namespace KVNLogger
