// Min, median and max of a benchmark's wall-clock samples.
#pragma once

#include <algorithm>
#include <vector>

struct BenchFigures {
    double min = 0;
    double median = 0;
    double max = 0;
};

inline BenchFigures Summary(std::vector<double> v)
{
    if (v.empty())
        return {};
    std::sort(v.begin(), v.end());
    return {v.front(), v[v.size() / 2], v.back()};
}
