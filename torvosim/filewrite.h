// Files the simulator writes whole (its state, the ready file): written
// beside their place and renamed over it.

#pragma once

#include <string>
#include <sys/types.h>

namespace torvosim
{

// Writes text to a new file beside path (mode before the umask), flushes it to
// disk and renames it over path, so a reader or a crash sees the old file or
// the new one, never half of one (kvnplatform::WriteFileReplacing). On failure
// error says why and path is untouched.
bool WriteFileReplacing(const std::string& path, const std::string& text, mode_t mode, std::string& error);

} // namespace torvosim
