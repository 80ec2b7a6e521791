/*
 * Keeps the arrival time and size of the latest messages of each stream, and works out rates,
 * spacing and sizes from them on request. TrafficStats::count adds to a stream's window, and
 * figures computes each result afresh from the whole window, both under one mutex. The
 * StreamFigures it returns are copies, so hz_line, bw_line and figures_json_line format them
 * without the lock.
 */
#include "TrafficStats.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "Dump.hpp"
#include "MessageLines.hpp"

namespace cli {
namespace {

std::string fixed(double value, int decimals) {
    char text[48];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

std::string stream_text(const StreamFigures& figures) {
    return dump::escape_text(figures.topic) + " " + dump::escape_text(figures.source) + " -> " +
           dump::escape_text(figures.dest);
}

std::string seconds(double value) {
    return fixed(value, 3) + " s";
}

}  // namespace

// An interval takes two messages: with a window of 1, figures would skip each stream for good.
TrafficStats::TrafficStats(std::size_t window) : window_(std::max<std::size_t>(window, 2)) {}

// Messages of one stream must be counted in the order of their `at`, since figures subtracts
// neighbours and takes the span from the first to the last.
void TrafficStats::count(const std::string& topic, const std::string& source,
                         const std::string& dest, std::size_t bytes, Clock::time_point at) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto& arrivals = streams_[Key{topic, source, dest}];
    arrivals.push_back({at, bytes});
    // One message enters per call, so dropping one is enough to keep the window within its limit.
    if (arrivals.size() > window_) {
        arrivals.pop_front();
    }
}

std::vector<StreamFigures> TrafficStats::figures(Clock::time_point now) {
    using Seconds = std::chrono::duration<double>;
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<StreamFigures> all;
    for (const auto& [key, arrivals] : streams_) {
        // This also keeps the divisions by `intervals` below from dividing by zero.
        if (arrivals.size() < 2) {
            continue;
        }
        StreamFigures f{};
        std::tie(f.topic, f.source, f.dest) = key;
        f.messages = arrivals.size();
        const double span = Seconds(arrivals.back().at - arrivals.front().at).count();
        const std::size_t intervals = arrivals.size() - 1;
        // The minimums start at the largest value and the maximums at zero, so the first interval
        // or size replaces them.
        f.interval_min = INFINITY;
        f.interval_max = 0;
        f.size_min = SIZE_MAX;
        f.size_max = 0;
        double total_bytes = 0, after_first_bytes = 0;
        for (std::size_t i = 0; i < arrivals.size(); ++i) {
            const std::size_t bytes = arrivals[i].bytes;
            total_bytes += static_cast<double>(bytes);
            f.size_min = std::min(f.size_min, bytes);
            f.size_max = std::max(f.size_max, bytes);
            // The first message has no predecessor, so it counts for the sizes but not for the
            // intervals.
            if (i == 0) {
                continue;
            }
            // What arrived over the span is what came after its first message.
            after_first_bytes += static_cast<double>(bytes);
            const double interval = Seconds(arrivals[i].at - arrivals[i - 1].at).count();
            f.interval_min = std::min(f.interval_min, interval);
            f.interval_max = std::max(f.interval_max, interval);
        }
        // The intervals add up to the span, so no sum is needed: arrivals at 0, 3, 6 and 9 s give
        // 9 / 3 = 3 s.
        f.interval_mean = span / static_cast<double>(intervals);
        // From the mean, in a second pass: intervals alike to the microsecond would lose their
        // differences in the square of a 3 s mean.
        double square_sum = 0;
        for (std::size_t i = 1; i < arrivals.size(); ++i) {
            const double off =
                Seconds(arrivals[i].at - arrivals[i - 1].at).count() - f.interval_mean;
            square_sum += off * off;
        }
        // Divided by the number of intervals, not one less, so a single interval has a jitter of
        // 0. Intervals of 2 s and 4 s have a mean of 3 s, squares adding up to 2, and a jitter of
        // 1 s.
        f.interval_jitter = std::sqrt(square_sum / static_cast<double>(intervals));
        // Messages that came at once have no rate to speak of; show them as 0 rather than inf.
        f.messages_per_s = span > 0 ? static_cast<double>(intervals) / span : 0.0;
        // Four messages of 4 B at 0, 3, 6 and 9 s make 12 B over 9 s, 1.3 B/s; with the first one
        // included it would be 16 B, or 1.8 B/s. The mean size below does include it.
        f.bytes_per_s = span > 0 ? after_first_bytes / span : 0.0;
        f.size_mean = total_bytes / static_cast<double>(arrivals.size());
        // A message may be stamped after the caller read `now` and before the lock was taken; its
        // negative silence is shown as 0.
        f.silent_s = std::max(0.0, Seconds(now - arrivals.back().at).count());
        all.push_back(std::move(f));
    }
    return all;
}

std::string hz_line(const StreamFigures& f, const std::string& time) {
    return time + " " + stream_text(f) + ": " + fixed(f.messages_per_s, 3) + " msg/s over " +
           std::to_string(f.messages) + " messages, interval mean " + seconds(f.interval_mean) +
           " min " + seconds(f.interval_min) + " max " + seconds(f.interval_max) + " jitter " +
           seconds(f.interval_jitter) + ", last " + fixed(f.silent_s, 1) + " s ago\n";
}

std::string bw_line(const StreamFigures& f, const std::string& time) {
    return time + " " + stream_text(f) + ": " + fixed(f.bytes_per_s, 1) + " B/s over " +
           std::to_string(f.messages) + " messages, size mean " + fixed(f.size_mean, 1) +
           " B min " + std::to_string(f.size_min) + " B max " + std::to_string(f.size_max) +
           " B, last " + fixed(f.silent_s, 1) + " s ago\n";
}

// The names go through json_string, which brings its own quotes, but `time` is put between quotes
// as it is and must hold nothing that JSON needs escaped. The numbers must be finite, since JSON
// has no infinity; figures sees to that by giving a rate of 0 for a span of 0.
std::string figures_json_line(const StreamFigures& f, const std::string& time) {
    return "{\"time\":\"" + time + "\",\"topic\":" + json_string(f.topic) +
           ",\"source\":" + json_string(f.source) + ",\"dest\":" + json_string(f.dest) +
           ",\"messages\":" + std::to_string(f.messages) +
           ",\"messages_per_s\":" + fixed(f.messages_per_s, 6) +
           ",\"interval_mean_s\":" + fixed(f.interval_mean, 6) +
           ",\"interval_min_s\":" + fixed(f.interval_min, 6) +
           ",\"interval_max_s\":" + fixed(f.interval_max, 6) +
           ",\"interval_jitter_s\":" + fixed(f.interval_jitter, 6) +
           ",\"bytes_per_s\":" + fixed(f.bytes_per_s, 3) +
           ",\"size_mean\":" + fixed(f.size_mean, 3) +
           ",\"size_min\":" + std::to_string(f.size_min) +
           ",\"size_max\":" + std::to_string(f.size_max) + ",\"silent_s\":" + fixed(f.silent_s, 3) +
           "}\n";
}

}  // namespace cli
