// The rate limit on relayed log lines, on a clock the test moves by hand.
#include <gtest/gtest.h>

#include "LineLimiter.hpp"

namespace {

using namespace std::chrono_literals;
using korvan::LineLimiter;
using Lines = std::vector<std::string>;

class LineLimiterTest : public ::testing::Test {
  protected:
    LineLimiter limiter{LineLimiter::Limits{10s, 3}};
    LineLimiter::Clock::time_point start{};

    Lines admit(const std::string& line, std::chrono::milliseconds at) {
        return limiter.admit(line, start + at);
    }
    Lines expire(std::chrono::milliseconds at) { return limiter.expire(start + at); }
};

TEST_F(LineLimiterTest, ALineRepeatedInItsWindowIsShownOnceThenCounted) {
    EXPECT_EQ(admit("junk", 0ms), Lines{"junk"});
    for (int i = 1; i <= 999; ++i) {
        EXPECT_EQ(admit("junk", std::chrono::milliseconds(i)), Lines{});
    }
    EXPECT_EQ(expire(9999ms), Lines{});
    EXPECT_EQ(expire(10s), Lines{"junk ... repeated 999 times in the last 10 s"});
    // Still flooding: a summary per window, never the line again.
    EXPECT_EQ(admit("junk", 12s), Lines{});
    EXPECT_EQ(admit("junk", 21s), Lines{"junk ... repeated 1 time in the last 11 s"});
    EXPECT_EQ(expire(31s), Lines{"junk ... repeated 1 time in the last 10 s"});
    // A whole quiet window: the next one is news.
    EXPECT_EQ(expire(41s), Lines{});
    EXPECT_EQ(admit("junk", 42s), Lines{"junk"});
}

TEST_F(LineLimiterTest, SummariesOfEndedWindowsComeBeforeTheLineThatFindsThem) {
    admit("a", 0ms);
    admit("a", 1s);
    EXPECT_EQ(admit("b", 10500ms), (Lines{"a ... repeated 1 time in the last 11 s", "b"}));
}

TEST_F(LineLimiterTest, LinesThatAlwaysDifferAreCappedPerWindow) {
    for (int i = 0; i < 100; ++i) {
        const auto shown = admit("datagram from port " + std::to_string(i), 0ms);
        EXPECT_EQ(shown.size(), i < 3 ? 1u : 0u) << i;
    }
    EXPECT_EQ(expire(10s), Lines{"... and 97 other lines not shown in the last 10 s"});
    // The three it showed were quiet, so room is back.
    EXPECT_EQ(admit("datagram from port 100", 11s), Lines{"datagram from port 100"});
}

TEST_F(LineLimiterTest, FlushTellsWhatWindowsStillHold) {
    admit("a", 0ms);
    admit("a", 1ms);
    admit("b", 2ms);
    for (int i = 0; i < 5; ++i) admit("c" + std::to_string(i), 3ms);
    EXPECT_EQ(limiter.flush(start + 2s),
              (Lines{"a ... repeated 1 time in the last 2 s",
                     "... and 4 other lines not shown in the last 2 s"}));
    EXPECT_EQ(limiter.flush(start + 3s), Lines{});
}

}  // namespace
