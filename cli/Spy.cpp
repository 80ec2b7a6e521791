// korvan spy: every message on the bus, whatever its destination, one line each.
#include <string>

#include "Dump.hpp"
#include "MessageLines.hpp"
#include "Traffic.hpp"

namespace cli {
namespace {

// Parses the command line into a SpyOptions and hands it to watch_traffic, with a callback that
// writes one line for each message it is given. The work has two stages: prepare_spy reads the
// flags and returns a closure, and the bus is watched only when that closure runs. spy_verb ties
// both to the help text and the flag list.
struct SpyOptions {
    BusOptions bus;
    Selection selection;
    Ending ending;
    bool json;
};

SpyOptions read_options(const Arguments& arguments) {
    return {bus_options(arguments), selection_from(arguments), ending_from(arguments),
            arguments.has("json")};
}

int run_spy(const SpyOptions& options, korvan::Cancellation& stop) {
    // A local copy lets the callback capture one bool by value, so it holds no reference to
    // options.
    const bool json = options.json;
    // The exit code is whatever watch_traffic returns; nothing here maps it.
    return watch_traffic(options.bus,
                         {"spy",
                          "korvan-spy",
                          options.selection,
                          options.ending,
                          [json](const SeenMessage& message) {
                              dump::write_stdout(json ? json_line(message) : spy_line(message));
                          },
                          {},
                          true},
                         stop);
}

PreparedVerb prepare_spy(const Arguments& arguments) {
    // The initializer runs when the closure is made, so a UsageError from parsing comes before any
    // run. The closure owns the options and does not need arguments afterwards.
    return [options = read_options(arguments)](korvan::Cancellation& stop) {
        return run_spy(options, stop);
    };
}

std::vector<Flag> spy_flags() {
    std::vector<Flag> flags = selection_flags();
    // The loop variable is a non-const reference so that each flag can be moved out instead of
    // copied.
    for (Flag& flag : ending_flags(true)) {
        flags.push_back(std::move(flag));
    }
    flags.push_back({"json", "", "one JSON object a line, as listen --json prints"});
    return with_common_flags(std::move(flags));
}

}  // namespace

Verb spy_verb() {
    return {
        "spy",
        "print every message on the bus, whatever its destination",
        "[FLAGS]",
        "Subscribes without a filter and prints each message as one line: topic, source -> dest,\n"
        "(type), length and the first bytes; or as JSON, as listen --json does. --from, --to\n"
        "and --type keep only the messages with that source, destination or type. Ends after\n"
        "--count messages (exit 0), at --timeout (exit 1), after --duration (exit 0), or when\n"
        "stopped. It reads as an observer, so a slow or stuck reader of its output never holds\n"
        "back any writer: what it could not keep up with it misses, and says how many on\n"
        "standard error as it ends. record reads every message instead. For rates and sizes,\n"
        "see korvan hz and korvan bw.",
        "  korvan spy\n      every message on both topics\n"
        "  korvan spy --to Gnss_Service --count 1 --json\n"
        "      the next message to Gnss_Service, as JSON, whoever sends it\n",
        spy_flags(),
        false,
        prepare_spy,
    };
}

}  // namespace cli
