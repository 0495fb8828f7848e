#pragma once

// Writing a whole buffer to a file descriptor: short writes go on where they
// stopped and interrupted ones are tried again.

#include <cstddef>

// True when every byte was written.
bool WriteAll(int fd, const void* data, size_t length);
