#include "platform/ownfolder.h"

#include "platform/username.h"

#include <cerrno>
#include <cstdlib>

#include <sys/stat.h>
#include <unistd.h>

namespace kvnplatform
{

namespace
{

bool IsFolderOfItsOwn(const struct stat& info)
{
    if (!S_ISDIR(info.st_mode))
        return false;
    const uid_t self = ::geteuid();
    if (info.st_uid != self && info.st_uid != 0)
        return false;
    // Root does not go where others may put links and files in its way.
    return self != 0 || (info.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (info.st_mode & S_ISVTX) != 0;
}

} // namespace

bool IsPathOfItsOwn(const std::string& given, uid_t* otherUser)
{
    std::string path = given;
    if (path.empty() || path[0] != '/')
    {
        // Relative to the working folder, whose own path is looked at too.
        char* cwd = ::getcwd(nullptr, 0);
        if (cwd == nullptr)
            return false;
        path = std::string(cwd) + "/" + path;
        std::free(cwd);
    }
    for (size_t end = path.find('/', 1);; end = path.find('/', end + 1))
    {
        const std::string prefix = path.substr(0, end);
        if (prefix.back() != '/')
        {
            struct stat info;
            // Looked at without following a link: a link is no folder of its own.
            if (::lstat(prefix.c_str(), &info) != 0)
                return errno == ENOENT;
            if (!IsFolderOfItsOwn(info))
            {
                if (otherUser)
                    *otherUser = info.st_uid;
                return false;
            }
        }
        if (end == std::string::npos)
            return true;
    }
}

std::string NotItsOwnFolder(const std::string& path, uid_t otherUser)
{
    std::string name = UserNameOf(otherUser);
    if (name.empty())
        name = std::to_string(otherUser);
    return path + " is not a folder of this user's (it is in a folder of the user " + name +
           ", or behind a link)";
}

} // namespace kvnplatform
