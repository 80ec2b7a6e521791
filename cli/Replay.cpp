// korvan replay: sends again what record wrote, with its original spacing or at a rate, reading
// the capture as it goes.
#include <map>
#include <set>
#include <string>

#include "Capture.hpp"
#include "Dump.hpp"
#include "Onlookers.hpp"
#include "Verbs.hpp"

namespace cli {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds kDefaultTimeout{5000};

struct ReplayOptions {
    BusOptions bus;
    std::string path;
    std::optional<std::string> dest;
    std::optional<double> rate;
    double speed = 1;
    // The capture's first so long is left out.
    Clock::duration start{0};
    bool loop = false;
    std::uint32_t wait_peers;
    milliseconds timeout;
    // The topics of a file, read through once before the bus; none for standard input, whose
    // topics are known as they come.
    std::set<std::string> topics;
};

bool spaced_by_time(const ReplayOptions& options) {
    return !options.rate || options.start > Clock::duration(0);
}

// A message without a receive time has nothing to be spaced by, nor to be left out by.
void check_received(const ReplayOptions& options, const CapturedMessage& message,
                    std::size_t number) {
    if (spaced_by_time(options) && !message.received) {
        throw UsageError("message " + std::to_string(number) + " has no \"received\" time to " +
                         (options.rate ? "take --start from" : "space it by; give --rate"));
    }
}

// Where each message falls in the capture and when it is due: as far after the first sent as it
// was received after it (divided by --speed), or at --rate. A message received earlier than the
// one before it (the clock was set back) goes right after that one. Each pass of a loop starts
// where the one before ended.
class Schedule {
  public:
    explicit Schedule(const ReplayOptions& options) : options_(options) {}

    // False for a message before --start, which is left out.
    bool take(const CapturedMessage& message) {
        if (spaced_by_time(options_)) {
            if (!pass_begun_) {
                first_received_ = *message.received;
                pass_begun_ = true;
            }
            capture_ = std::max(capture_, std::chrono::duration_cast<Clock::duration>(
                                              *message.received - first_received_));
            if (capture_ < options_.start) {
                return false;
            }
        }
        if (options_.rate) {
            offset_ = std::chrono::duration_cast<Clock::duration>(
                std::chrono::duration<double>(static_cast<double>(sent_) / *options_.rate));
            return true;
        }
        if (!pass_first_) {
            pass_first_ = capture_;
        }
        offset_ = pass_start_ + scaled(capture_ - *pass_first_);
        ++pass_messages_;
        return true;
    }

    // When the message taken is due; the first goes at once, since it waits for discovery to
    // settle and the schedule starts once it is out.
    std::optional<Clock::time_point> due() const {
        if (!first_sent_) {
            return std::nullopt;
        }
        return *first_sent_ + offset_;
    }

    void sent() {
        last_sent_ = Clock::now();
        if (!first_sent_) {
            first_sent_ = last_sent_;
        }
        ++sent_;
    }

    // The next pass begins as long after the last message as the messages were apart on
    // average, a second for a single one: a loop of one message must not flood the bus.
    void next_pass() {
        if (!options_.rate) {
            const Clock::duration span = pass_first_ ? capture_ - *pass_first_ : Clock::duration(0);
            pass_start_ = offset_ + (pass_messages_ > 1 ? scaled(span / (pass_messages_ - 1))
                                                        : scaled(std::chrono::seconds(1)));
        }
        pass_begun_ = false;
        capture_ = Clock::duration(0);
        pass_first_.reset();
        pass_messages_ = 0;
    }

    // From the first sent to the last.
    Clock::duration took() const {
        return first_sent_ ? last_sent_ - *first_sent_ : Clock::duration(0);
    }

  private:
    Clock::duration scaled(Clock::duration capture) const {
        return std::chrono::duration_cast<Clock::duration>(capture / options_.speed);
    }

    const ReplayOptions& options_;
    std::uint64_t pass_messages_ = 0;
    bool pass_begun_ = false;
    std::chrono::system_clock::time_point first_received_{};
    Clock::duration capture_{0};
    std::optional<Clock::duration> pass_first_;
    Clock::duration pass_start_{0};
    Clock::duration offset_{0};
    std::optional<Clock::time_point> first_sent_;
    Clock::time_point last_sent_;
    std::uint64_t sent_ = 0;
};

// The file read through once before the bus, so that a line that is not a message is bad input
// before anything is sent, and so that its topics are known from the start.
void scan(ReplayOptions& options) {
    CaptureReader reader(options.path);
    Schedule schedule(options);
    std::size_t number = 0, after_start = 0;
    while (const auto message = reader.next()) {
        check_received(options, *message, ++number);
        options.topics.insert(message->topic);
        after_start += schedule.take(*message) ? 1 : 0;
    }
    if (number == 0) {
        throw UsageError(reader.name() + " holds no messages");
    }
    if (after_start == 0) {
        throw UsageError(reader.name() + " holds no messages from --start on");
    }
}

Clock::duration start_from(const Arguments& arguments) {
    const auto start = arguments.value("start");
    if (!start || *start == "0") {
        return Clock::duration(0);
    }
    return parse_seconds("start", *start);
}

ReplayOptions read_options(const Arguments& arguments) {
    ReplayOptions options;
    options.bus = bus_options(arguments);
    if (arguments.positionals().size() != 1) {
        throw UsageError("give one FILE to replay, as record wrote it (- for standard input)");
    }
    options.path = arguments.positionals()[0];
    if (const auto dest = arguments.value("to")) {
        options.dest = parse_name("to", *dest);
    }
    if (const auto rate = arguments.value("rate")) {
        options.rate = parse_rate("rate", *rate);
    }
    if (const auto speed = arguments.value("speed")) {
        if (options.rate) {
            throw UsageError("give --rate or --speed, not both");
        }
        options.speed = parse_positive("speed", *speed);
    }
    options.start = start_from(arguments);
    options.loop = arguments.has("loop");
    if (options.loop && options.path == "-") {
        throw UsageError("--loop reads the file again, which standard input cannot be");
    }
    options.wait_peers = parse_unsigned("wait-peers", arguments.value_or("wait-peers", "1"));
    options.timeout = timeout_from(arguments).value_or(kDefaultTimeout);
    if (options.path != "-") {
        scan(options);
    }
    return options;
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

// The publishers, each made, and its subscribers waited for, before its topic's first message.
class Publishers {
  public:
    Publishers(korvan::Korvan& bus, const ReplayOptions& options, korvan::Cancellation& stop)
        : bus_(bus), options_(options), stop_(stop), joined_(Clock::now()) {}

    bool ready(const std::set<std::string>& topics) {
        std::set<std::string> added;
        for (const std::string& topic : topics) {
            if (ready_.insert(topic).second) {
                bus_.create_pub(topic);
                added.insert(topic);
            }
        }
        if (added.empty()) {
            return true;
        }
        const bool matched = wait_on_topics(
            added, options_, stop_,
            [&](const std::string& topic, milliseconds left) {
                return bus_.wait_for_subscribers(topic, options_.wait_peers, left);
            },
            "too few subscribers matched");
        for (const std::string& topic : added) {
            if (matched) {
                let_onlookers_match(bus_, topic, stop_, joined_);
            }
        }
        return matched;
    }

    const std::set<std::string>& topics() const { return ready_; }

  private:
    korvan::Korvan& bus_;
    const ReplayOptions& options_;
    korvan::Cancellation& stop_;
    const Clock::time_point joined_;
    std::set<std::string> ready_;
};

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

// What was sent, for the summary.
struct Tally {
    std::map<std::string, std::size_t> per_topic;
    std::uint64_t bytes = 0;
    std::size_t count = 0;
    std::size_t passes = 1;

    void add(const CapturedMessage& message) {
        ++per_topic[message.topic];
        bytes += message.data.size();
        ++count;
    }
};

std::string summary(const char* verb, const Tally& tally, const ReplayOptions& options,
                    Clock::duration took) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f s", std::chrono::duration<double>(took).count());
    std::string text = verb + (" " + std::to_string(tally.count)) +
                       (tally.count == 1 ? " message" : " messages") + " (" +
                       std::to_string(tally.bytes) + " payload bytes) in " + seconds;
    if (options.loop) {
        text += " over " + std::to_string(tally.passes) + (tally.passes == 1 ? " pass" : " passes");
    }
    text += ":";
    const char* separator = " ";
    for (const auto& [topic, n] : tally.per_topic) {
        text += separator + std::to_string(n) + " on " + topic;
        separator = ", ";
    }
    if (options.dest) {
        text += ", all to " + dump::escape_text(*options.dest);
    }
    return text;
}

// A loop ends only when stopped: it says what went out, which nobody has been waited for.
int stopped(const Tally& tally, const ReplayOptions& options, const Schedule& schedule) {
    if (options.loop) {
        dump::write_stdout(summary("sent", tally, options, schedule.took()) +
                           "; stopped before their acknowledgement\n");
    }
    return kDone;
}

void say_cut_line(const CaptureReader& reader) {
    if (const auto bytes = reader.cut_line()) {
        write_stderr("korvan replay: skipped the last line of " + reader.name() + ", " +
                     std::to_string(*bytes) + " bytes cut short without a newline");
    }
}

int run_replay(const ReplayOptions& options, korvan::Cancellation& stop) {
    CaptureReader reader(options.path, [&stop] { return stop.requested(); });
    const auto bus = join_bus(options.bus, "korvan-replay", stop);
    Publishers publishers(*bus, options, stop);
    Schedule schedule(options);
    Tally tally;
    if (!publishers.ready(options.topics)) {
        return stop.requested() ? kDone : kTimedOut;
    }
    for (std::size_t number = 1;; ++number) {
        const auto m = reader.next();
        if (!m) {
            if (!options.loop || stop.requested() || !reader.rewind()) {
                break;
            }
            schedule.next_pass();
            ++tally.passes;
            continue;
        }
        check_received(options, *m, number);
        if (!schedule.take(*m)) {
            continue;
        }
        if (!publishers.ready({m->topic})) {
            return stop.requested() ? kDone : kTimedOut;
        }
        if (const auto due = schedule.due(); due && stop.wait_until(*due)) {
            return stopped(tally, options, schedule);
        }
        bus->publish(m->topic, m->source, options.dest.value_or(m->dest), m->type, m->data.data(),
                     m->data.size(), m->extra1, m->extra2);
        schedule.sent();
        tally.add(*m);
    }
    if (stop.requested()) {
        return stopped(tally, options, schedule);
    }
    const auto took = schedule.took();
    say_cut_line(reader);
    if (tally.count == 0) {
        write_stderr("korvan replay: " + reader.name() + " held no messages" +
                     (options.start > Clock::duration(0) ? " from --start on" : ""));
        return kBadInput;
    }
    if (options.wait_peers == 0u && !someone_matched_each(*bus, publishers.topics())) {
        return kTimedOut;
    }
    if (!wait_on_topics(
            publishers.topics(), options, stop,
            [&](const std::string& topic, milliseconds left) {
                return bus->wait_for_delivery(topic, left);
            },
            "the subscribers did not acknowledge every message")) {
        return stop.requested() ? kDone : kTimedOut;
    }
    dump::write_stdout(summary("replayed", tally, options, took) + "\n");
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
        "Reads FILE (- for standard input), JSON lines as record and listen --json write them,\n"
        "and publishes each message again with every field as recorded, as participant\n"
        "korvan-replay: the first once --wait-peers subscribers of each topic in the file have\n"
        "matched, the others as far after it as they were received after the first (sooner\n"
        "by --speed), or at --rate. The file is read as it is sent, a line at a time. Prints a\n"
        "summary once every subscriber has acknowledged them all. A file with a line that is\n"
        "not such a message is bad input, and nothing is sent; but a last line cut short\n"
        "without a newline, as a record that could not write leaves it, is skipped with a line\n"
        "on standard error. Standard input is read only once: a line there that is not a\n"
        "message ends the replay (exit 2) after what came before it, and each topic's\n"
        "subscribers are waited for when its first message comes.",
        "  korvan replay capture.jsonl\n"
        "      the capture again, with its original spacing\n"
        "  korvan replay capture.jsonl --to Gnss_Hardware_Service --rate 100\n"
        "      every message of it to the service, 100 a second\n"
        "  korvan replay capture.jsonl --start 60 --speed 10 --loop\n"
        "      from its 60th second on, ten times as fast, again and again until Ctrl-C\n"
        "  korvan record - --duration 5 | korvan replay - --domain 7\n"
        "      5 s of one domain's traffic into another as it comes\n",
        with_common_flags({
            {"to", "NAME", "send every message to NAME instead of its recorded destination"},
            {"rate", "HZ", "send HZ messages a second instead of the original spacing"},
            {"speed", "F", "play the original spacing F times as fast (0.5: half as fast)"},
            {"start", "S", "leave out the messages received in the capture's first S seconds"},
            {"loop", "",
             "play FILE again from its start (or --start) each time it ends, as long after its "
             "last message as its messages were apart on average (1 s for one), until stopped; "
             "then say what was sent"},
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
