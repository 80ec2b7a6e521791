// A program's request that the bus stop waiting on its behalf. A participant made with one gives
// up its waits once it is requested: a first message that waits for its addressee goes to the
// subscribers there are, and a wait for subscribers or for acknowledgements returns false (one
// for a destination, Acknowledgement::timed_out). A write, and leaving, are not cut short, so
// nothing already handed to the bus is lost. The program waits on it too, between what it does;
// the service and korvan request theirs at a stop signal (see stop/StopWatcher.hpp).
//
// Copies share one request, which stays in force. Every member is safe from any thread, but not
// from a signal handler.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace korvan {

struct CancellationState;

class Cancellation {
  public:
    using Clock = std::chrono::steady_clock;

    Cancellation();

    void request();
    bool requested() const;

    // True at the request, false when the deadline comes first.
    bool wait_until(Clock::time_point deadline) const;
    bool wait_for(Clock::duration period) const { return wait_until(Clock::now() + period); }

    // Calls `wake` at the request, on the requesting thread (at once if it came already), for as
    // long as the Watch lives: for a wait on a condition of its own, which `wake` must not block.
    class Watch {
      public:
        Watch() = default;
        ~Watch();
        Watch(Watch&& other) noexcept;
        Watch& operator=(Watch&& other) noexcept;

      private:
        friend class Cancellation;
        std::shared_ptr<CancellationState> state_;
        std::uint64_t id_ = 0;
    };
    Watch watch(std::function<void()> wake) const;

  private:
    std::shared_ptr<CancellationState> state_;
};

}  // namespace korvan
