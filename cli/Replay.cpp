// korvan replay: sends again what record wrote, with its original spacing or at a rate.
#include <map>
#include <set>
#include <string>

#include "Capture.hpp"
#include "Dump.hpp"
#include "Verbs.hpp"

namespace cli {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds kDefaultTimeout{5000};

struct ReplayOptions {
    BusOptions bus;
    std::string path;
    std::vector<CapturedMessage> messages;
    std::optional<std::string> dest;
    std::optional<double> rate;
    std::uint32_t wait_peers;
    milliseconds timeout;
};

ReplayOptions read_options(const Arguments& arguments) {
    ReplayOptions options;
    options.bus = bus_options(arguments);
    if (arguments.positionals().size() != 1) {
        throw UsageError("give one FILE to replay, as record wrote it");
    }
    options.path = arguments.positionals()[0];
    if (const auto dest = arguments.value("to")) {
        options.dest = parse_name("to", *dest);
    }
    if (const auto rate = arguments.value("rate")) {
        options.rate = parse_rate("rate", *rate);
    }
    options.wait_peers = parse_unsigned("wait-peers", arguments.value_or("wait-peers", "1"));
    options.timeout = timeout_from(arguments).value_or(kDefaultTimeout);
    options.messages = read_capture(options.path);
    if (options.messages.empty()) {
        throw UsageError("'" + dump::escape_text(options.path) + "' holds no messages");
    }
    for (std::size_t i = 0; i < options.messages.size(); ++i) {
        if (!options.rate && !options.messages[i].received) {
            throw UsageError("message " + std::to_string(i + 1) +
                             " has no \"received\" time to space it by; give --rate");
        }
    }
    return options;
}

std::set<std::string> topics_of(const ReplayOptions& options) {
    std::set<std::string> topics;
    for (const CapturedMessage& message : options.messages) {
        topics.insert(message.topic);
    }
    return topics;
}

// When message `i` is due, from the moment the first went out: as far after it as it was
// received after the first, or i periods of the rate. A message received earlier than the one
// before it (the clock was set back) goes right after that one.
Clock::duration offset_of(const ReplayOptions& options, std::size_t i, Clock::duration previous) {
    if (options.rate) {
        return std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(static_cast<double>(i) / *options.rate));
    }
    const auto since_first = std::chrono::duration_cast<Clock::duration>(
        *options.messages[i].received - *options.messages[0].received);
    return std::max(since_first, previous);
}

// Until every topic has enough subscribers, or for all that have, until they acknowledged
// everything; false on timeout (said on standard error) or a stop signal.
template <typename Check>
bool wait_on_topics(const std::set<std::string>& topics, const ReplayOptions& options,
                    korvan::Cancellation& stop, Check&& check, const std::string& failure) {
    const auto deadline = Clock::now() + options.timeout;
    for (const std::string& topic : topics) {
        const auto left = std::max(
            milliseconds(0), std::chrono::duration_cast<milliseconds>(deadline - Clock::now()));
        if (check(topic, left)) {
            continue;
        }
        if (!stop.requested()) {
            write_stderr("korvan replay: " + failure + " on " + topic + " within " +
                         seconds_text(options.timeout) + "; " + std::to_string(options.wait_peers) +
                         " subscriber(s) wanted");
        }
        return false;
    }
    return true;
}

// With no wait for subscribers, none may have matched a topic by the time its messages went:
// each would count as acknowledged then, because nobody was there to take it.
bool someone_matched_each(korvan::Korvan& bus, const std::set<std::string>& topics) {
    for (const std::string& topic : topics) {
        if (!bus.wait_for_subscribers(topic, 1, milliseconds(0))) {
            write_stderr("korvan replay: no subscriber on " + topic +
                         " had matched; nothing was delivered");
            return false;
        }
    }
    return true;
}

std::string summary(const ReplayOptions& options, Clock::duration took) {
    std::map<std::string, std::size_t> per_topic;
    std::uint64_t bytes = 0;
    for (const CapturedMessage& message : options.messages) {
        ++per_topic[message.topic];
        bytes += message.data.size();
    }
    const std::size_t count = options.messages.size();
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f s", std::chrono::duration<double>(took).count());
    std::string text = "replayed " + std::to_string(count) +
                       (count == 1 ? " message" : " messages") + " (" + std::to_string(bytes) +
                       " payload bytes) in " + seconds + ":";
    const char* separator = " ";
    for (const auto& [topic, n] : per_topic) {
        text += separator + std::to_string(n) + " on " + topic;
        separator = ", ";
    }
    if (options.dest) {
        text += ", all to " + dump::escape_text(*options.dest);
    }
    return text + "\n";
}

int run_replay(const ReplayOptions& options, korvan::Cancellation& stop) {
    const std::set<std::string> topics = topics_of(options);
    const auto bus = join_bus(options.bus, "korvan-replay", stop);
    for (const std::string& topic : topics) {
        bus->create_pub(topic);
    }
    if (!wait_on_topics(
            topics, options, stop,
            [&](const std::string& topic, milliseconds left) {
                return bus->wait_for_subscribers(topic, options.wait_peers, left);
            },
            "too few subscribers matched")) {
        return stop.requested() ? kDone : kTimedOut;
    }
    Clock::time_point first_sent;
    Clock::duration previous{0};
    for (std::size_t i = 0; i < options.messages.size(); ++i) {
        const CapturedMessage& m = options.messages[i];
        if (i > 0) {
            previous = offset_of(options, i, previous);
            if (stop.wait_until(first_sent + previous)) {
                return kDone;
            }
        }
        bus->publish(m.topic, m.source, options.dest.value_or(m.dest), m.type, m.data.data(),
                     m.data.size(), m.extra1, m.extra2);
        if (i == 0) {
            // The first waits for discovery to settle, so the schedule starts once it is out.
            first_sent = Clock::now();
        }
    }
    const auto took = Clock::now() - first_sent;
    if (options.wait_peers == 0u && !someone_matched_each(*bus, topics)) {
        return kTimedOut;
    }
    if (!wait_on_topics(
            topics, options, stop,
            [&](const std::string& topic, milliseconds left) {
                return bus->wait_for_delivery(topic, left);
            },
            "the subscribers did not acknowledge every message")) {
        return stop.requested() ? kDone : kTimedOut;
    }
    dump::write_stdout(summary(options, took));
    return kDone;
}

PreparedVerb prepare_replay(const Arguments& arguments) {
    return [options = read_options(arguments)](korvan::Cancellation& stop) {
        return run_replay(options, stop);
    };
}

}  // namespace

Verb replay_verb() {
    return {
        "replay",
        "send again what record wrote, with its original spacing or at a rate",
        "FILE [FLAGS]",
        "Reads FILE, JSON lines as record and listen --json write them, and publishes each\n"
        "message again with every field as recorded, as participant korvan-replay: the first\n"
        "once --wait-peers subscribers of each topic in the file have matched, the others as far\n"
        "after it as they were received after the first, or at --rate. Prints a summary once\n"
        "every subscriber has acknowledged them all. A file with a line that is not such a\n"
        "message is bad input, and nothing is sent.",
        "  korvan replay capture.jsonl\n"
        "      the capture again, with its original spacing\n"
        "  korvan replay capture.jsonl --to Gnss_Hardware_Service --rate 100\n"
        "      every message of it to the service, 100 a second\n",
        with_common_flags({
            {"to", "NAME", "send every message to NAME instead of its recorded destination"},
            {"rate", "HZ", "send HZ messages a second instead of the original spacing"},
            {"wait-peers", "N",
             "first wait until N subscribers of each topic have matched (default 1; 0: no "
             "wait, and exit 1 if none of a topic had matched)"},
            {"timeout", "S",
             "wait at most S seconds for subscribers to match, and after sending for them to "
             "acknowledge (default 5); exit 1 past it"},
        }),
        true,
        prepare_replay,
    };
}

}  // namespace cli
