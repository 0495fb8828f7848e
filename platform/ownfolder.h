#pragma once

// Whether a folder lies where this process may make and write files as in a
// place of its own, so that no other user decides where they go or what
// they are written through.

#include <string>

#include <sys/types.h>

namespace kvnplatform
{

// True when every folder on the path (a relative one is taken from the
// working folder) that is there (the last ones
// may be missing: they would be made inside the last that is) is a folder
// of this process's own: no link, of its user's or root's, and, for root,
// one that no other user may write (unless it is sticky). Otherwise false,
// with the owner of the first folder or link that is not its own in
// otherUser (when given).
bool IsPathOfItsOwn(const std::string& path, uid_t* otherUser = nullptr);

// What a program says of a path for which IsPathOfItsOwn was false, with the
// otherUser it gave: "PATH is not a folder of this user's (it is in a folder
// of the user NAME, or behind a link)".
std::string NotItsOwnFolder(const std::string& path, uid_t otherUser);

} // namespace kvnplatform
