// The machine's 1-minute load average, printed beside each figure so that a
// reader can tell a slow run from a busy machine; -1 when it cannot be read.
#pragma once

#include <cstdio>

namespace kvnbench
{

inline double LoadAverage()
{
    double load = -1;
    if (FILE* f = std::fopen("/proc/loadavg", "r"))
    {
        if (std::fscanf(f, "%lf", &load) != 1)
            load = -1;
        std::fclose(f);
    }
    return load;
}

} // namespace kvnbench
