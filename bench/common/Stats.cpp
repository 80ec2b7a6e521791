/*
 * Reduces timings to a few figures; summarize sorts first because nearest_rank indexes by order.
 */
#include "Stats.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace bench {
namespace {

double nearest_rank(const std::vector<double>& sorted, double fraction) {
    // Ranks count from 1: for 10 samples, 0.5 gives index 4 and 0.99 gives index 9.
    const auto rank = static_cast<std::size_t>(std::ceil(fraction * sorted.size()));
    return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1];
}

}  // namespace

Summary summarize(std::vector<double>& samples) {
    Summary summary;
    // Without samples there is no rank to pick and the mean would divide by zero.
    if (samples.empty()) {
        return summary;
    }
    std::sort(samples.begin(), samples.end());
    summary.count = samples.size();
    summary.median = nearest_rank(samples, 0.5);
    summary.p99 = nearest_rank(samples, 0.99);
    summary.mean = std::accumulate(samples.begin(), samples.end(), 0.0) / samples.size();
    return summary;
}

}  // namespace bench
