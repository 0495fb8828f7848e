#pragma once

// Writing whole buffers and replacing a file's contents as a whole.

#include <cstddef>
#include <string>

#include <sys/types.h>

namespace kvnplatform
{

// Writes the whole buffer to a file descriptor: short writes go on where they
// stopped and interrupted ones are tried again. False (errno set) when not
// every byte was written.
bool WriteAll(int fd, const void* data, std::size_t length);

// Writes bytes into a new file beside path and renames it over path, so that
// a reader sees the old contents or the new ones, never a part. The new file
// gets a name of its own (the process, a counter and a random part), is
// created exclusively and never through a link, and is flushed to the disk
// before the rename; a link at path is replaced, not followed. mode is the
// new file's mode (less the umask). With exclusive, path gets the file only
// when nothing is there yet (fails with EEXIST otherwise).
// False on failure, with errno telling why: the old file is then kept and no
// temporary file is left behind.
bool WriteFileReplacing(const std::string& path, const std::string& bytes, mode_t mode = 0666,
                        bool exclusive = false);

} // namespace kvnplatform
