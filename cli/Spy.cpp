// korvan spy: every message on the bus, whatever its destination, one line each, or the traffic
// per second.
#include <string>

#include "Dump.hpp"
#include "MessageLines.hpp"
#include "TrafficStats.hpp"
#include "Verbs.hpp"

namespace cli {
namespace {

constexpr std::chrono::seconds kStatsPeriod{1};

struct SpyOptions {
    BusOptions bus;
    std::vector<std::string> topics;
    bool json;
    bool stats;
};

SpyOptions read_options(const Arguments& arguments) {
    return {bus_options(arguments), chosen_topics(arguments), arguments.has("json"),
            arguments.has("stats")};
}

MessageHandler line_printer(const std::string& topic, bool json) {
    return [topic, json](std::string source, std::string dest, std::string type, std::string extra1,
                         std::string extra2, const std::vector<std::uint8_t>& data) {
        const SeenMessage message{topic,  source, dest, type,
                                  extra1, extra2, data, std::chrono::system_clock::now()};
        dump::write_stdout(json ? json_line(message) : spy_line(message));
    };
}

MessageHandler counter(const std::string& topic, TrafficStats& stats) {
    return [topic, &stats](std::string source, std::string dest, std::string, std::string,
                           std::string, const std::vector<std::uint8_t>& data) {
        stats.count(topic, source, dest, data.size());
    };
}

// Writes the rates once a period, on a fixed schedule, until a stop signal or a failed output.
void print_rates_until_stopped(TrafficStats& stats, bool json, StopSignals& stop) {
    auto last = Clock::now();
    for (auto due = last + kStatsPeriod; stop.wait_until(due) == Wakeup::deadline;
         due += kStatsPeriod) {
        const auto now = Clock::now();
        std::string lines;
        for (const TrafficRate& rate : stats.take_rates(now - last)) {
            lines += json ? rate_json_line(rate) : rate_line(rate);
        }
        last = now;
        dump::write_stdout(lines);
    }
}

int run_spy(const SpyOptions& options, StopSignals& stop) {
    TrafficStats stats;
    const auto bus = join_bus(options.bus, "korvan-spy");
    for (const std::string& topic : options.topics) {
        // No filter: every message, to whatever name.
        bus->create_sub(topic,
                        options.stats ? counter(topic, stats) : line_printer(topic, options.json),
                        "", {});
    }
    if (options.stats) {
        print_rates_until_stopped(stats, options.json, stop);
    } else {
        stop.wait_until(Clock::time_point::max());
    }
    return kDone;
}

PreparedVerb prepare_spy(const Arguments& arguments) {
    return
        [options = read_options(arguments)](StopSignals& stop) { return run_spy(options, stop); };
}

}  // namespace

Verb spy_verb() {
    return {
        "spy",
        "print every message on the bus, whatever its destination",
        "[FLAGS]",
        "Subscribes without a filter and prints each message as one line: topic, source -> dest,\n"
        "(type), length and the first bytes; or as JSON, as listen --json does. With --stats,\n"
        "prints instead, every second, the messages and payload bytes per second of each\n"
        "(topic, source, dest) seen so far. Runs until stopped.",
        "  korvan spy\n      every message on both topics\n",
        with_common_flags({
            topic_flag("spy on this topic only (default both)"),
            {"json", "", "one JSON object a line"},
            {"stats", "", "a line per second for each (topic, source, dest): msg/s and B/s"},
        }),
        false,
        prepare_spy,
    };
}

}  // namespace cli
