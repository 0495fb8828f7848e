#pragma once

// Whether a folder lies where this process may make and write files as in a
// place of its own, so that no other user decides where they go or what
// they are written through. The way to it is walked through descriptors
// (platform/folderwalk.h): a link of root's or of this user's, such as a
// home reached through /home -> /var/home, is the user's own way.

#include <string>

#include <sys/types.h>

namespace kvnplatform
{

// True when the folder at path (a relative one is taken from the working
// folder), or the last folder on its way that is there (the rest would be
// made inside it), is reached by a way that no user but root and this
// process's user decides, and is theirs. Otherwise false, with what a
// program says of it in why: "PATH is not a folder of this user's (CAUSE)",
// the cause naming the part of the way and its real owner, or the error.
bool IsPathOfItsOwn(const std::string& path, std::string* why = nullptr);

// As IsPathOfItsOwn, making the folders that are missing (with mode, less
// the umask), each through the
// descriptor of the folder above it: no one may put a link of theirs in the
// place of a folder between the check and its making. Once made, no one but
// root and this user may change any part of the way, which names the same
// folder from then on.
bool MakePathOfItsOwn(const std::string& path, std::string* why = nullptr, mode_t mode = 0755);

} // namespace kvnplatform
