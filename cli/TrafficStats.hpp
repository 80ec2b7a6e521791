// The figures of hz and bw: for each stream of messages, one (topic, source, dest), the rate, the
// spacing and the size of its last messages, over a sliding window of them.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

namespace cli {

struct StreamFigures {
    std::string topic, source, dest;
    std::size_t messages;  // in the window, at least 2
    double messages_per_s;
    // Between consecutive messages, in seconds; the jitter is their standard deviation.
    double interval_mean, interval_min, interval_max, interval_jitter;
    double bytes_per_s;
    double size_mean;
    std::size_t size_min, size_max;
    double silent_s;  // since the last message
};

// Counted from the bus's threads, read from the main thread.
class TrafficStats {
  public:
    using Clock = std::chrono::steady_clock;

    // Keeps the last `window` messages of each stream, at least 2.
    explicit TrafficStats(std::size_t window);

    void count(const std::string& topic, const std::string& source, const std::string& dest,
               std::size_t bytes, Clock::time_point at);

    // The figures of every stream with two messages or more, in (topic, source, dest) order. A
    // stream that fell silent keeps its last figures, and its silence grows.
    std::vector<StreamFigures> figures(Clock::time_point now);

  private:
    struct Arrival {
        Clock::time_point at;
        std::size_t bytes;
    };
    using Key = std::tuple<std::string, std::string, std::string>;

    std::size_t window_;
    std::mutex mutex_;
    std::map<Key, std::deque<Arrival>> streams_;
};

// "<time> Command A -> B: 0.333 msg/s over 4 messages, interval mean 3.000 s min 2.999 s max
// 3.001 s jitter 0.001 s, last 1.2 s ago" and a newline.
std::string hz_line(const StreamFigures& figures, const std::string& time);
// "<time> Command A -> B: 1.3 B/s over 4 messages, size mean 4 B min 4 B max 4 B, last 1.2 s ago"
// and a newline.
std::string bw_line(const StreamFigures& figures, const std::string& time);
// Every figure as one JSON object a line, the same for hz and bw.
std::string figures_json_line(const StreamFigures& figures, const std::string& time);

}  // namespace cli
