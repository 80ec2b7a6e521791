#include "StopWatcher.hpp"

#include <pthread.h>

#include <exception>
#include <utility>

namespace stop {

StopWatcher::StopWatcher(StopSignals& signals, std::function<void()> on_stop)
    : signals_(signals), thread_([&signals, on_stop = std::move(on_stop)] {
          pthread_setname_np(pthread_self(), "stop-watcher");
          try {
              signals.wait_until(Clock::time_point::max());
          } catch (const std::exception&) {
              // A wait that failed stops the program rather than leave it deaf to its stop.
          }
          on_stop();
      }) {}

StopWatcher::~StopWatcher() {
    finish();
}

int StopWatcher::finish() {
    if (thread_.joinable()) {
        signals_.wake();
        thread_.join();
    }
    return signals_.received();
}

}  // namespace stop
