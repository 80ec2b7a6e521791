// The stop signals taken on a thread of their own ("stop-watcher"), for a program whose main
// thread may be held up in a call that waits, such as a publish waiting for its addressee: at the
// first stop signal, or at a wake of the StopSignals, the thread runs `on_stop` once and ends.
// `on_stop` requests what the program's waits watch (a korvan::Cancellation); from then on only
// this thread reads the StopSignals, until finish().
#pragma once

#include <functional>
#include <thread>

#include "StopSignals.hpp"

namespace stop {

class StopWatcher {
  public:
    // `signals` must have been made before any other thread, and must outlive this.
    StopWatcher(StopSignals& signals, std::function<void()> on_stop);
    // As finish().
    ~StopWatcher();

    StopWatcher(const StopWatcher&) = delete;
    StopWatcher& operator=(const StopWatcher&) = delete;

    // Ends the thread (waking it, if no stop came, after which `on_stop` has run too) and tells
    // the stop signal that came, or 0.
    int finish();

  private:
    StopSignals& signals_;
    std::thread thread_;
};

}  // namespace stop
