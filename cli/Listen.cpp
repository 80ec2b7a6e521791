// korvan listen: receives what is addressed to a name, through the same filter as the service
// uses, and prints it as the service's dump does, or as JSON.
#include <atomic>
#include <string>

#include "Dump.hpp"
#include "MessageLines.hpp"
#include "Verbs.hpp"

namespace cli {
namespace {

// What the command line asked for, already parsed. An empty count, timeout or duration sets no
// such bound; with all three empty, only a requested stop is left to end the listening.
struct ListenOptions {
    BusOptions bus;
    std::string name;
    std::vector<std::string> topics;
    std::optional<std::uint32_t> count;
    std::optional<std::chrono::milliseconds> timeout;
    std::optional<std::chrono::milliseconds> duration;
    bool json;
};

// Throws UsageError for a name with a quote, and prepare_listen calls it before any bus is joined.
ListenOptions read_options(const Arguments& arguments) {
    ListenOptions options;
    options.bus = bus_options(arguments);
    options.name = parse_name("as", arguments.required("as"));
    // The filter's literal has no escapes, so a quote could not be matched.
    if (options.name.find('\'') != std::string::npos) {
        throw UsageError("--as wants a name without a quote (')");
    }
    options.topics = chosen_topics(arguments);
    if (const auto count = arguments.value("count")) {
        // The printer relies on a count of at least 1: with 0 its handler would return on the
        // first check each time and never request the stop.
        options.count = parse_unsigned("count", *count, 1);
    }
    options.timeout = timeout_from(arguments);
    options.duration = duration_from(arguments);
    options.json = arguments.has("json");
    return options;
}

// Prints each message the bus hands it, until it has printed `count`; then wakes the main thread.
class Printer {
  public:
    // Keeps references to both arguments, so the options and the cancellation must outlive the
    // printer.
    Printer(const ListenOptions& options, korvan::Cancellation& stop)
        : options_(options), stop_(stop) {}

    // The topic is captured by copy, because the handler is called long after this returns. The
    // printer is captured by pointer, so it must outlive every subscription that holds one of its
    // handlers.
    korvan::TracedMessageHandler handler_for(const std::string& topic) {
        return [this, topic](std::string source, std::string dest, std::string type,
                             std::string extra1, std::string extra2,
                             const std::vector<std::uint8_t>& data,
                             const korvan::MessageOrigin& origin) {
            // Messages can still arrive between the stop request and the end of the subscriptions.
            // With --count 2 a third one is dropped here, so the output never exceeds the count.
            if (options_.count && printed_ >= *options_.count) {
                return;
            }
            // The message holds views and a reference into the handler's arguments, so it must not
            // be kept beyond this call. The time of receipt is taken here, when the handler runs.
            const SeenMessage message{topic,  source, dest, type,
                                      extra1, extra2, data, std::chrono::system_clock::now(),
                                      origin};
            dump::write_stdout(options_.json ? json_line(message)
                                             : dump::format_message(topic, source, dest, type,
                                                                    data.data(), data.size()));
            // Counted after the write, so the number covers messages already handed to standard
            // output. An empty optional never equals a number: without --count this never requests
            // a stop. With --count 1 the first message makes it 1 == 1 and wakes the main thread.
            if (++printed_ == options_.count) {
                stop_.request();
            }
        };
    }

    std::uint32_t printed() const { return printed_; }

  private:
    const ListenOptions& options_;
    korvan::Cancellation& stop_;
    // Handlers never overlap, but the main thread reads it too.
    std::atomic<std::uint32_t> printed_{0};
};

int run_listen(const ListenOptions& options, korvan::Cancellation& stop) {
    // Declared before the bus so that it is destroyed after it: the handlers point into this
    // printer.
    Printer printer(options, stop);
    // Set before joining, so the time the join takes counts too. When both are given, the timeout
    // decides and the duration is not used.
    const auto deadline = deadline_after(options.timeout ? options.timeout : options.duration);
    const auto bus = join_bus(options.bus, options.name, stop);
    // All topics share one printer and therefore one count: --count 3 on two topics ends after
    // three messages in total, not three on each.
    for (const std::string& topic : options.topics) {
        // The name is pasted between the quotes unchanged, giving dest = 'Gnss_Service' for --as
        // Gnss_Service; read_options has refused names that would end the literal early.
        bus->create_traced_sub(topic, printer.handler_for(topic), "dest = '" + options.name + "'",
                               {});
    }
    // True means stopped, by the printer's count or from outside, and that is a normal end. False
    // means the deadline passed, which is a failure with --timeout but the expected end with
    // --duration alone.
    if (!stop.wait_until(deadline) && options.timeout) {
        write_stderr("korvan listen: timed out after " + seconds_text(*options.timeout) + " with " +
                     std::to_string(printer.printed()) + " message(s)");
        return kTimedOut;
    }
    return kDone;
}

PreparedVerb prepare_listen(const Arguments& arguments) {
    // The options are read while the closure is built, not when it runs, so usage errors surface
    // at preparation. The closure owns them, which keeps the printer's reference valid during the
    // run.
    return [options = read_options(arguments)](korvan::Cancellation& stop) {
        return run_listen(options, stop);
    };
}

}  // namespace

// The flag names listed here are the ones read_options asks for, so a rename must be made in both
// places.
Verb listen_verb() {
    return {
        "listen",
        "print the messages addressed to a name, in the service's dump format",
        "--as NAME [FLAGS]",
        "Subscribes with the filter dest = 'NAME', as the service does for its own name, and\n"
        "prints each message in the service's three-line dump format, or as one JSON object a\n"
        "line. Ends after --count messages (exit 0), at --timeout (exit 1), after --duration\n"
        "(exit 0), or when stopped.",
        "  korvan listen --as Gnss_Service --count 1\n"
        "      wait for the service's next command to Gnss_Service and dump it\n"
        "  korvan listen --as Gnss_Hardware_Service --duration 10 --json\n"
        "      what reaches the service in 10 s, as JSON lines\n",
        with_common_flags({
            {"as", "NAME", "receive what is addressed to NAME, as participant NAME (required)"},
            topic_flag("listen on this topic only (default both)"),
            {"count", "N", "end after N messages"},
            {"timeout", "S", "end after S seconds unless --count messages came first, exit 1"},
            {"duration", "S", "listen for S seconds, then end, exit 0"},
            {"json", "",
             "one JSON object a line: topic, source, dest, type, extra1, extra2, "
             "size, payload (hex), received (UTC), and the writer's GUID, its clock when it wrote "
             "(written, UTC) and its sequence number"},
        }),
        false,
        prepare_listen,
    };
}

}  // namespace cli
