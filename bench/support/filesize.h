// The size of a file a benchmark wrote, or -1 when there is none.
#pragma once

#include <string>
#include <sys/stat.h>

namespace kvnbench
{

inline long FileSize(const std::string& path)
{
    struct stat info;
    return ::stat(path.c_str(), &info) == 0 ? static_cast<long>(info.st_size) : -1;
}

} // namespace kvnbench
