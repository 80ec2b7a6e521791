// Order statistics of a run's timings.
#pragma once

#include <cstddef>
#include <vector>

namespace bench {

struct Summary {
    std::size_t count = 0;
    double median = 0;
    double p99 = 0;
    double mean = 0;
};

// Sorts `samples` in place; nearest-rank percentiles, so every figure is a measured value.
Summary summarize(std::vector<double>& samples);

}  // namespace bench
