#pragma once

// The name of the user the process runs as, or of any user.

#include <string>

#include <sys/types.h>

namespace kvnplatform
{

// The account name of the process's effective user; empty when the system
// has no name for it. Narrow text in the local code page (UTF-8 here).
std::string GetUserNameA();

// The account name of a user; empty when the system has no name for it.
std::string UserNameOf(uid_t user);

// A user as messages name it: the account name, else the number.
std::string ShownUserName(uid_t user);

} // namespace kvnplatform
