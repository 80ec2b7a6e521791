// The service's command period as a subscriber sees it, checked with the margins a loaded
// two-core machine needs.
#pragma once

#include <chrono>
#include <vector>

namespace test_support {

// Expects (gtest) each gap between arrivals within 2.5 to 3.5 s, and their mean, the first gap
// left out since the first arrival may wait for the match, within 2.99 to 3.2 s. Needs at least
// three arrivals; returns the mean.
std::chrono::steady_clock::duration expect_three_second_period(
    const std::vector<std::chrono::steady_clock::time_point>& arrivals);

}  // namespace test_support
