// Durations as the benchmarks print them.
#pragma once

#include <chrono>

namespace kvnbench
{

using Clock = std::chrono::steady_clock;

inline double Ms(Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

inline double Seconds(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

} // namespace kvnbench
