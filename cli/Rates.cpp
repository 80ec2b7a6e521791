// korvan hz and korvan bw: once a second, the rate and spacing, or the bandwidth and sizes, of
// each stream of messages (topic, source, dest) over its last --window messages.
#include <string>

#include "Dump.hpp"
#include "Traffic.hpp"
#include "TrafficStats.hpp"

namespace cli {
namespace {

// Used both for parsing and in the flag's help text, so the two cannot drift apart.
constexpr std::uint32_t kDefaultWindow = 100;

struct RatesOptions {
    BusOptions bus;
    Selection selection;
    Ending ending;
    std::uint32_t window;
    bool json;
};

RatesOptions read_options(const Arguments& arguments) {
    // The default passes through the same parser as a given value. The last argument is the least
    // window allowed: spacing needs two messages, and a window of 2 holds exactly one interval.
    return {
        bus_options(arguments), selection_from(arguments), ending_from(arguments),
        parse_unsigned("window", arguments.value_or("window", std::to_string(kDefaultWindow)), 2),
        arguments.has("json")};
}

using LineOf = std::string (*)(const StreamFigures&, const std::string&);

// The whole of both verbs, which differ only in their name and in line_of. With --json line_of is
// not used, so hz and bw print the same figures.
int run_rates(const std::string& verb, LineOf line_of, const RatesOptions& options,
              korvan::Cancellation& stop) {
    // Shared by the two callbacks below through references: one feeds it for each message, the
    // other reads it. It lives on this stack frame, so neither callback may be kept past the
    // return of watch_traffic.
    TrafficStats stats(options.window);
    const auto print = [&] {
        // Taken once a round, so all lines of one round carry the same time and can be grouped by
        // it. This is wall-clock time for the reader; the figures are computed against
        // TrafficStats::Clock instead.
        const std::string time = utc_timestamp(std::chrono::system_clock::now());
        std::string lines;
        for (const StreamFigures& figures : stats.figures(TrafficStats::Clock::now())) {
            lines += options.json ? figures_json_line(figures, time) : line_of(figures, time);
        }
        if (!lines.empty()) {
            dump::write_stdout(lines);
        }
    };
    return watch_traffic(options.bus,
                         {verb, "korvan-" + verb, options.selection, options.ending,
                          [&stats](const SeenMessage& message) {
                              // Only the payload's size is counted, not its bytes or the texts
                              // beside it. The instant is read here, from the same clock that
                              // print hands to figures, so intervals and ages can be compared; it
                              // is the time of counting, not the writer's own.
                              stats.count(std::string(message.topic), std::string(message.source),
                                          std::string(message.dest), message.data.size(),
                                          TrafficStats::Clock::now());
                          },
                          print},
                         stop);
}

// One set for both verbs, so a command line for hz works for bw too. Each flag is moved out of the
// temporary vector, which the loop keeps alive until it ends.
std::vector<Flag> rates_flags() {
    std::vector<Flag> flags = selection_flags();
    for (Flag& flag : ending_flags(false)) {
        flags.push_back(std::move(flag));
    }
    flags.push_back({"window", "N",
                     "the figures are of each stream's last N messages (default " +
                         std::to_string(kDefaultWindow) + ", at least 2)"});
    flags.push_back({"json", "", "one JSON object a line, with every figure of hz and bw"});
    return with_common_flags(std::move(flags));
}

// Reads the options at once and runs later, like its twin for bw. The verb's name given here also
// forms the participant's name, korvan-hz.
PreparedVerb prepare_hz(const Arguments& arguments) {
    return [options = read_options(arguments)](korvan::Cancellation& stop) {
        return run_rates("hz", hz_line, options, stop);
    };
}

PreparedVerb prepare_bw(const Arguments& arguments) {
    return [options = read_options(arguments)](korvan::Cancellation& stop) {
        return run_rates("bw", bw_line, options, stop);
    };
}

// Ends the help of both verbs. They wrap their own text in std::string before adding this, since
// two character pointers cannot be added.
const char* const kStreams =
    "A stream is the messages of one topic from one source to one destination; one appears\n"
    "once it has two messages, and one that falls silent keeps its figures while its \"last\n"
    "... ago\" grows. --from, --to and --type keep only the messages with that source,\n"
    "destination or type. Runs until stopped, or --duration (exit 0) or --timeout (exit 1).";

}  // namespace

// The example's figures belong together: one message every 3 s is 1/3, or 0.333, messages a
// second.
Verb hz_verb() {
    return {
        "hz",
        "print the rate of each stream of messages, with the spacing's mean, min, max, jitter",
        "[FLAGS]",
        std::string("Once a second, a line per stream: the time, the stream, its rate in messages\n"
                    "a second over its last --window messages, and the mean, shortest, longest\n"
                    "and standard deviation (jitter) of the intervals between them.\n") +
            kStreams,
        "  korvan hz --from Gnss_Hardware_Service\n"
        "      the service's command rate: 0.333 msg/s, an interval of 3 s\n",
        rates_flags(),
        false,
        prepare_hz,
    };
}

// Counts payload bytes only, so its figures leave out the topic, the other texts and whatever the
// transport adds.
Verb bw_verb() {
    return {
        "bw",
        "print the bandwidth of each stream of messages, with the sizes' mean, min, max",
        "[FLAGS]",
        std::string("Once a second, a line per stream: the time, the stream, the payload bytes a\n"
                    "second over its last --window messages, and their mean, smallest and\n"
                    "largest payload size.\n") +
            kStreams,
        "  korvan bw --topic Telemetry --window 10\n"
        "      the telemetry's bandwidth over the last 10 messages of each stream\n",
        rates_flags(),
        false,
        prepare_bw,
    };
}

}  // namespace cli
