// Summaries of a benchmark's samples.
#pragma once

#include <algorithm>
#include <vector>

namespace kvnbench
{

// The sample at the given percent of the sorted samples (50: the median);
// none when there are no samples.
template <typename T>
T Percentile(std::vector<T> values, int percent, T none = T())
{
    if (values.empty())
        return none;
    std::sort(values.begin(), values.end());
    return values[values.size() * static_cast<std::size_t>(percent) / 100];
}

template <typename T>
T Median(std::vector<T> values, T none = T())
{
    return Percentile(std::move(values), 50, none);
}

} // namespace kvnbench
