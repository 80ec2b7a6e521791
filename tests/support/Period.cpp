#include "Period.hpp"

#include <gtest/gtest.h>

namespace test_support {

using namespace std::chrono_literals;

std::chrono::steady_clock::duration expect_three_second_period(
    const std::vector<std::chrono::steady_clock::time_point>& arrivals) {
    if (arrivals.size() < 3) {
        ADD_FAILURE() << "a period needs three arrivals, not " << arrivals.size();
        return {};
    }
    // A loaded machine delays any one arrival, but the period is the service's own clock and
    // holds on average.
    for (std::size_t i = 1; i < arrivals.size(); ++i) {
        const auto gap = arrivals[i] - arrivals[i - 1];
        EXPECT_GT(gap, 2500ms) << "gap " << i;
        EXPECT_LT(gap, 3500ms) << "gap " << i;
    }
    const auto mean = (arrivals.back() - arrivals[1]) / (arrivals.size() - 2);
    // The service waits the period after each send, so its sends are never closer; their
    // arrivals may be, by as much as the second took longer on its way than the last.
    EXPECT_GE(mean, 2990ms);
    EXPECT_LT(mean, 3200ms);
    return mean;
}

}  // namespace test_support
