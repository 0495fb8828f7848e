#pragma once

// A free file name beside a wanted one: "<folder>/<name>.<ext>" when no such
// file exists, else "<name> (2).<ext>", "<name> (3).<ext>", ... The name is
// only free when it is looked at: create the file exclusively and try the
// next name when another process took it meanwhile.

#include "platform/com/comtypes.h"

#include <string>

// unique: MAX_PATH characters. shortName and fileSpec are accepted and not
// used. FALSE when path is empty, every candidate up to (9999) exists, or
// the result does not fit.
BOOL PathYetAnotherMakeUniqueName(LPWSTR unique, LPCWSTR path, LPCWSTR shortName, LPCWSTR fileSpec);
// The same, counting from "<name> (first)"; first < 2 starts with path itself.
std::string MakeUniquePathFrom(const std::string& path, int first);
// Gives the whole file at part the name path, or the next free variant of
// it: an existing file is never replaced, also not one another process makes
// meanwhile (a no-replace rename, or a hard link and the part's removal where
// the file system has no such rename, or, where it has neither, an empty file
// made exclusively at the name and replaced by the part). The name used;
// empty with errno set when none could be taken, and part is then still
// there, whole: the caller keeps it and says where it is.
std::string ClaimFreeName(const std::string& part, const std::string& path);
