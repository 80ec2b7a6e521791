// What the watchdog reads of Fast DDS's receiving threads: how long one has been inside with a
// datagram, each thread marking its own way in and out.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include "ReassemblyGuard.hpp"

namespace {

using namespace std::chrono_literals;
using korvan::transports::ReceivingThreads;

TEST(ReceivingThreads, TheLongestInsideIsTheOldestThreadStillThereAndNoneOnceAllLeft) {
    ReceivingThreads threads;
    const auto before = ReceivingThreads::Clock::now();
    EXPECT_EQ(threads.longest_inside(before), ReceivingThreads::Clock::duration::zero())
        << "before any thread received";

    std::optional<ReceivingThreads::Inside> held(std::in_place, threads);
    std::thread([&] { const ReceivingThreads::Inside passing(threads); }).join();
    std::thread([&] {
        const ReceivingThreads::Inside still(threads);
        // The held thread went in first: it is the longest inside, whatever this one does.
        const auto later = ReceivingThreads::Clock::now() + 10s;
        EXPECT_GE(threads.longest_inside(later), 10s);
        EXPECT_LE(threads.longest_inside(later), later - before);
    }).join();

    held.reset();
    EXPECT_EQ(threads.longest_inside(ReceivingThreads::Clock::now() + 10s),
              ReceivingThreads::Clock::duration::zero())
        << "every thread has left";
}

}  // namespace
