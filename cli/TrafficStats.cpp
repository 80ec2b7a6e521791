#include "TrafficStats.hpp"

#include <cstdio>

#include "Dump.hpp"
#include "MessageLines.hpp"

namespace cli {
namespace {

std::string one_decimal(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", value);
    return text;
}

}  // namespace

void TrafficStats::count(const std::string& topic, const std::string& source,
                         const std::string& dest, std::size_t bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    Counts& counts = counts_[Key{topic, source, dest}];
    ++counts.messages;
    counts.bytes += bytes;
}

std::vector<TrafficRate> TrafficStats::take_rates(std::chrono::duration<double> elapsed) {
    const double seconds = elapsed.count() > 0 ? elapsed.count() : 1.0;
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<TrafficRate> rates;
    rates.reserve(counts_.size());
    for (auto& [key, counts] : counts_) {
        rates.push_back({std::get<0>(key), std::get<1>(key), std::get<2>(key),
                         static_cast<double>(counts.messages) / seconds,
                         static_cast<double>(counts.bytes) / seconds});
        counts = Counts{};
    }
    return rates;
}

std::string rate_line(const TrafficRate& rate) {
    return dump::escape_text(rate.topic) + " " + dump::escape_text(rate.source) + " -> " +
           dump::escape_text(rate.dest) + ": " + one_decimal(rate.messages_per_s) + " msg/s, " +
           one_decimal(rate.bytes_per_s) + " B/s\n";
}

std::string rate_json_line(const TrafficRate& rate) {
    return "{\"topic\":" + json_string(rate.topic) + ",\"source\":" + json_string(rate.source) +
           ",\"dest\":" + json_string(rate.dest) +
           ",\"messages_per_s\":" + one_decimal(rate.messages_per_s) +
           ",\"bytes_per_s\":" + one_decimal(rate.bytes_per_s) + "}\n";
}

}  // namespace cli
