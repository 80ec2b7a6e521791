// The request that ends a participant's waits: what a wait on it sees, and what its watches do.
// The waits of the bus itself, on a real domain, are in BusTest.
#include <gtest/gtest.h>

#include <thread>

#include <korvan/Cancellation.hpp>

namespace {

using namespace std::chrono_literals;
using Clock = korvan::Cancellation::Clock;

TEST(Cancellation, AWaitEndsAtTheRequestOrAtItsDeadlineAndTheRequestStays) {
    korvan::Cancellation stop;
    EXPECT_FALSE(stop.requested());
    EXPECT_FALSE(stop.wait_for(10ms));

    std::thread requester([copy = stop]() mutable {
        std::this_thread::sleep_for(100ms);
        copy.request();
    });
    const auto started = Clock::now();
    EXPECT_TRUE(stop.wait_until(Clock::time_point::max()));
    requester.join();
    EXPECT_LT(Clock::now() - started, 30s);
    EXPECT_TRUE(stop.requested());
    EXPECT_TRUE(stop.wait_for(0ms));
}

TEST(Cancellation, AWatchIsWokenOnceAtTheRequestAndNeverOnceItIsGone) {
    korvan::Cancellation stop;
    int kept = 0, gone = 0;
    const auto keep = stop.watch([&] { ++kept; });
    {
        const auto dropped = stop.watch([&] { ++gone; });
    }
    stop.request();
    stop.request();
    EXPECT_EQ(kept, 1);
    EXPECT_EQ(gone, 0);

    int late = 0;
    const auto after = stop.watch([&] { ++late; });
    EXPECT_EQ(late, 1) << "a watch made after the request is woken at once";
}

}  // namespace
