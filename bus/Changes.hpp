// Tells the calls that wait on a participant's publishers (for subscribers, for an addressee, for
// discovery to settle) that what they wait on may have changed: a match, a discovery, a request
// to stop. A waiter looks at its condition again at each notice, so it neither polls nor misses
// one that came while it looked. Its lock is held only to count the notices.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace korvan {

class Changes {
  public:
    using Clock = std::chrono::steady_clock;

    // From any thread, never waiting.
    void notify();

    // Returns once `ready()` holds (true) or the deadline passes first (false). `ready` is
    // called without this object's lock, so it may take others.
    template <typename Ready>
    bool wait_until(Clock::time_point deadline, Ready&& ready) {
        for (;;) {
            const std::uint64_t seen = count();
            if (ready()) {
                return true;
            }
            if (!wait_past(seen, deadline)) {
                return ready();
            }
        }
    }

    // The notices so far; and a wait until there are more than `seen`, false at the deadline.
    std::uint64_t count();
    bool wait_past(std::uint64_t seen, Clock::time_point deadline);

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t count_ = 0;
};

}  // namespace korvan
