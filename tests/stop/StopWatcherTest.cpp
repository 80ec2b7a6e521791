// The stop signals taken on a thread of their own: what runs when one comes, and what finish()
// then tells.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "StopSignals.hpp"
#include "StopWatcher.hpp"

namespace {

using namespace std::chrono_literals;

// Waits only until the count leaves 0, then demands exactly 1, so a callback that has already run
// twice gives false.
bool becomes_one(const std::atomic<int>& runs, std::chrono::seconds within) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (runs == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    return runs == 1;
}

TEST(StopWatcher, AStopSignalRunsOnStopOnceAndFinishTellsIt) {
    stop::StopSignals signals;
    std::atomic<int> runs{0};
    stop::StopWatcher watcher(signals, [&] { ++runs; });
    // The signal goes to the test process itself. StopSignals is constructed first, since the
    // default action of SIGTERM would end the process.
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    ASSERT_TRUE(becomes_one(runs, 30s)) << "on_stop ran " << runs << " times after SIGTERM";
    EXPECT_EQ(watcher.finish(), SIGTERM);
    // A second call must give the same answer and not run the callback again.
    EXPECT_EQ(watcher.finish(), SIGTERM);
    EXPECT_EQ(runs, 1);
}

TEST(StopWatcher, AWakeRunsOnStopAndFinishTellsNoSignal) {
    stop::StopSignals signals;
    std::atomic<int> runs{0};
    stop::StopWatcher watcher(signals, [&] { ++runs; });
    signals.wake();
    ASSERT_TRUE(becomes_one(runs, 30s)) << "on_stop ran " << runs << " times after a wake";
    EXPECT_EQ(watcher.finish(), 0);
}

TEST(StopWatcher, FinishAloneEndsTheThread) {
    stop::StopSignals signals;
    std::atomic<int> runs{0};
    {
        // The inner scope destroys the watcher before the count is checked, so finish() and the
        // destructor together must have run the callback just once.
        stop::StopWatcher watcher(signals, [&] { ++runs; });
        EXPECT_EQ(watcher.finish(), 0);
    }
    EXPECT_EQ(runs, 1);
}

}  // namespace
