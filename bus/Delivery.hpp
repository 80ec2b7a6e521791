// Serializes every call of a handler or of the log sink, whatever thread it comes from.
#pragma once

#include <mutex>
#include <string>
#include <utility>

#include "Korvan.hpp"

namespace korvan {

// Recursive, because a handler may publish, and a failed publish logs.
class Delivery {
  public:
    explicit Delivery(LogSink sink) : sink_(std::move(sink)) {}

    void log(const std::string& line) {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        if (sink_) {
            sink_(line);
        }
    }

    template <typename Call>
    void run(Call&& call) {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        call();
    }

  private:
    std::recursive_mutex mutex_;
    LogSink sink_;
};

}  // namespace korvan
