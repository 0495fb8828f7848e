#pragma once

// The name of the user the process runs as.

#include <string>

namespace kvnplatform
{

// The account name of the process's effective user; empty when the system
// has no name for it. Narrow text in the local code page (UTF-8 here).
std::string GetUserNameA();

} // namespace kvnplatform
