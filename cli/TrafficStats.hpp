// spy's per-second figures: messages and payload bytes per (topic, source, dest).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

namespace cli {

struct TrafficRate {
    std::string topic, source, dest;
    double messages_per_s;
    double bytes_per_s;
};

// Counted from the bus's threads, read from the main thread.
class TrafficStats {
  public:
    void count(const std::string& topic, const std::string& source, const std::string& dest,
               std::size_t bytes);

    // The rates over `elapsed` for every key seen so far, in key order, counting from zero again.
    // A key that fell silent stays, at 0, so its end shows.
    std::vector<TrafficRate> take_rates(std::chrono::duration<double> elapsed);

  private:
    struct Counts {
        std::uint64_t messages = 0;
        std::uint64_t bytes = 0;
    };
    using Key = std::tuple<std::string, std::string, std::string>;

    std::mutex mutex_;
    std::map<Key, Counts> counts_;
};

// "Command Gnss_Hardware_Service -> Gnss_Service: 1.0 msg/s, 4.0 B/s" and a newline.
std::string rate_line(const TrafficRate& rate);
// {"topic":..,"source":..,"dest":..,"messages_per_s":1.0,"bytes_per_s":4.0} and a newline.
std::string rate_json_line(const TrafficRate& rate);

}  // namespace cli
