/*
 * Looks up account names in the system's user database; GetUserNameA and ShownUserName both go
 * through UserNameOf.
 */
#include "platform/username.h"

#include <cerrno>
#include <pwd.h>
#include <unistd.h>
#include <vector>

namespace kvnplatform
{

std::string GetUserNameA()
{
    return UserNameOf(geteuid());
}

std::string UserNameOf(uid_t user)
{
    long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 1024);
    for (;;)
    {
        struct passwd entry
        {
        };
        struct passwd* result = nullptr;
        int rc = getpwuid_r(user, &entry, buffer.data(), buffer.size(), &result);
        // Doubles the buffer until the entry fits, from 1024 bytes when there is no hint; at 1 MiB
        // or more it gives up and returns empty.
        if (rc == ERANGE && buffer.size() < (1u << 20))
        {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (rc != 0 || result == nullptr || result->pw_name == nullptr)
            return std::string();
        // Copied because pw_name points into buffer.
        return std::string(result->pw_name);
    }
}

std::string ShownUserName(uid_t user)
{
    const std::string name = UserNameOf(user);
    return name.empty() ? std::to_string(user) : name;
}

} // namespace kvnplatform
