// SIGTERM (systemd's stop), SIGINT (Ctrl-C) and SIGHUP (the terminal or the session went), taken
// by one thread of the program rather than handled: they are blocked before the bus starts its
// threads, which inherit the mask, so no thread is ever interrupted by one, and that thread takes
// them from a signalfd together with wake-ups that other threads send. The service and the
// korvan tool take them on a StopWatcher's thread (StopWatcher.hpp).
#pragma once

#include <signal.h>

#include <chrono>

namespace stop {

using Clock = std::chrono::steady_clock;

enum class Wakeup { deadline, woken, stop_signal };

class StopSignals {
  public:
    // Blocks the stop signals in the calling thread and in every thread it starts later.
    StopSignals();
    ~StopSignals();

    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    // Returns at the first of: a stop signal, a wake (now or earlier), the deadline.
    Wakeup wait_until(Clock::time_point deadline);
    Wakeup wait_for(Clock::duration period) { return wait_until(Clock::now() + period); }
    // True once a stop signal has come; does not wait.
    bool stop_requested();

    // Safe from any thread. Stays in force: every later wait returns at once.
    void wake();

    // The stop signal that came, or 0.
    int received() const { return received_; }

  private:
    sigset_t signals_;
    int signal_fd_ = -1;
    int wake_fd_ = -1;
    int received_ = 0;
};

// Ends the process as that signal's default action does, so whoever started it (systemd, a
// shell, a script) sees that it was stopped and by which signal.
[[noreturn]] void end_by_signal(int signal_number);

}  // namespace stop
