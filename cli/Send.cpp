// korvan send: publishes messages addressed to a service, once the service's subscription has
// matched, and succeeds only when the service has acknowledged them all.
#include <string>

#include "Dump.hpp"
#include "Onlookers.hpp"
#include "Payload.hpp"
#include "Verbs.hpp"

namespace cli {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds kDefaultTimeout{5000};

struct SendOptions {
    BusOptions bus;
    std::string topic;
    MessageTexts texts;
    std::vector<std::uint8_t> payload;
    std::uint32_t count;
    std::optional<double> rate;
    // Given: wait for that many subscribers, whoever they are, and for all of them to
    // acknowledge, as for a fan-out to peers that take everything; otherwise for the addressee.
    std::optional<std::uint32_t> wait_peers;
    milliseconds timeout;
};

std::string default_type(const std::string& topic) {
    return topic == "Command" ? "command" : "telemetry";
}

std::vector<std::uint8_t> payload_from(const Arguments& arguments, const MessageTexts& texts) {
    const auto file = arguments.value("file");
    const auto text = arguments.value("text");
    if ((file ? 1 : 0) + (text ? 1 : 0) + (arguments.positionals().empty() ? 0 : 1) > 1) {
        throw UsageError("give the payload one way: as hex, with --file or with --text");
    }
    if (file) {
        return read_payload_file(*file, payload_limit(texts));
    }
    if (text) {
        check_payload_fits(texts, text->size());
        return {text->begin(), text->end()};
    }
    std::string hex;
    for (const std::string& part : arguments.positionals()) {
        hex += part + " ";
    }
    std::vector<std::uint8_t> payload = parse_hex_payload(hex);
    check_payload_fits(texts, payload.size());
    return payload;
}

SendOptions read_options(const Arguments& arguments) {
    SendOptions options;
    options.bus = bus_options(arguments);
    options.topic = checked_topic(arguments.value_or("topic", "Command"));
    options.texts.dest = parse_name("to", arguments.required("to"));
    options.texts.source = parse_name("from", arguments.value_or("from", "korvan-cli"));
    options.texts.type = arguments.value_or("type", default_type(options.topic));
    options.texts.extra1 = arguments.value_or("extra1", "");
    options.texts.extra2 = arguments.value_or("extra2", "");
    options.count = parse_unsigned("count", arguments.value_or("count", "1"), 1);
    if (const auto rate = arguments.value("rate")) {
        options.rate = parse_rate("rate", *rate);
    }
    if (const auto wait_peers = arguments.value("wait-peers")) {
        options.wait_peers = parse_unsigned("wait-peers", *wait_peers);
    }
    options.timeout = timeout_from(arguments).value_or(kDefaultTimeout);
    options.payload = payload_from(arguments, options.texts);
    return options;
}

std::string addressee(const SendOptions& options) {
    return dump::escape_text(options.texts.dest);
}

// True once the addressee's subscription, or --wait-peers subscribers, have matched; false on
// timeout or a stop signal. Any subscriber of the topic matches, spies and services addressed
// by other names too, so only the addressee's own says that a message will reach it.
bool wait_for_subscribers(korvan::Korvan& bus, const SendOptions& options,
                          korvan::Cancellation& stop) {
    const bool matched =
        options.wait_peers
            ? bus.wait_for_subscribers(options.topic, *options.wait_peers, options.timeout)
            : bus.wait_for_subscribers(options.topic, options.texts.dest, options.timeout);
    if (!matched && !stop.requested()) {
        write_stderr("korvan send: " +
                     (options.wait_peers
                          ? std::to_string(*options.wait_peers) + " subscriber(s) on " +
                                options.topic + " did not match"
                          : "the subscription of " + addressee(options) + " on " + options.topic +
                                " did not match") +
                     " within " + seconds_text(options.timeout) + "; nothing sent");
    }
    return matched;
}

void publish_one(korvan::Korvan& bus, const SendOptions& options) {
    const MessageTexts& texts = options.texts;
    bus.publish(options.topic, texts.source, texts.dest, texts.type, options.payload.data(),
                options.payload.size(), texts.extra1, texts.extra2);
}

// Sends the first at once, then the others on a fixed schedule from it, so a late send does not
// delay the later ones. (The first waits for discovery to settle, so the schedule starts when it
// is out.) Returns how many were sent before a stop signal, if one came.
std::uint32_t send_all(korvan::Korvan& bus, const SendOptions& options,
                       korvan::Cancellation& stop) {
    publish_one(bus, options);
    const auto first_sent = Clock::now();
    const std::chrono::duration<double> period(options.rate ? 1.0 / *options.rate : 0.0);
    for (std::uint32_t i = 1; i < options.count; ++i) {
        const auto due = first_sent + std::chrono::duration_cast<Clock::duration>(period * i);
        const bool stopped = options.rate ? stop.wait_until(due) : stop.requested();
        if (stopped) {
            return i;
        }
        publish_one(bus, options);
    }
    return options.count;
}

// True once the addressee has acknowledged all that was sent; false, with a line that says why,
// when its subscription went first, on timeout or on a stop signal. Leaving before then would
// end the repair of anything lost on the way.
bool wait_for_addressee(korvan::Korvan& bus, const SendOptions& options,
                        korvan::Cancellation& stop) {
    switch (bus.wait_for_delivery(options.topic, options.texts.dest, options.timeout)) {
        case korvan::Acknowledgement::acknowledged:
            return true;
        case korvan::Acknowledgement::no_addressee:
            write_stderr("korvan send: the subscription of " + addressee(options) +
                         " went before it acknowledged every message");
            return false;
        case korvan::Acknowledgement::timed_out:
            break;
    }
    if (!stop.requested()) {
        write_stderr("korvan send: " + addressee(options) +
                     " did not acknowledge every message within " + seconds_text(options.timeout));
    }
    return false;
}

// True once every subscriber has acknowledged all that was sent; false on timeout or a stop
// signal.
bool wait_for_acknowledgments(korvan::Korvan& bus, const SendOptions& options,
                              korvan::Cancellation& stop) {
    if (!options.wait_peers) {
        return wait_for_addressee(bus, options, stop);
    }
    const bool acknowledged = bus.wait_for_delivery(options.topic, options.timeout);
    if (!acknowledged && !stop.requested()) {
        write_stderr("korvan send: the subscribers did not acknowledge every message within " +
                     seconds_text(options.timeout));
    }
    return acknowledged;
}

std::string sent_line(const SendOptions& options) {
    return "sent " + std::to_string(options.count) +
           (options.count == 1 ? " message" : " messages") + " of " +
           std::to_string(options.payload.size()) + " bytes to " +
           dump::escape_text(options.texts.dest) + " on " + options.topic + "\n";
}

int run_send(const SendOptions& options, korvan::Cancellation& stop) {
    const auto joined = Clock::now();
    const auto bus = join_bus(options.bus, options.texts.source, stop);
    bus->create_pub(options.topic);
    if (!wait_for_subscribers(*bus, options, stop)) {
        return kTimedOut;
    }
    let_onlookers_match(*bus, options.topic, stop, joined);
    if (send_all(*bus, options, stop) < options.count) {
        return kDone;
    }
    // With no wait for subscribers, none may have matched by the time the messages went: every
    // one would count as acknowledged then, because nobody was there to take it.
    if (options.wait_peers == 0u && !bus->wait_for_subscribers(options.topic, 1, milliseconds(0))) {
        write_stderr("korvan send: no subscriber on " + options.topic +
                     " had matched; nothing was delivered");
        return kTimedOut;
    }
    if (!wait_for_acknowledgments(*bus, options, stop)) {
        return kTimedOut;
    }
    if (!options.wait_peers) {
        let_onlookers_acknowledge(*bus, options.topic);
    }
    dump::write_stdout(sent_line(options));
    return kDone;
}

PreparedVerb prepare_send(const Arguments& arguments) {
    return [options = read_options(arguments)](korvan::Cancellation& stop) {
        return run_send(options, stop);
    };
}

}  // namespace

Verb send_verb() {
    return {
        "send",
        "publish messages to a service",
        "--to NAME [FLAGS] [HEX BYTES ...]",
        "Publishes a message addressed to NAME, or --count of them, once NAME's subscription has\n"
        "matched (one whose filter is dest = 'NAME', or one taking everything in a participant\n"
        "named NAME), so that a one-shot message is not lost to discovery. Prints one line once\n"
        "NAME has acknowledged them all; fails with one line if it does not, or if its\n"
        "subscription goes first. With --wait-peers, waits for that many subscribers instead,\n"
        "whoever they are, and for all of them to acknowledge. So that a recorder or another\n"
        "subscriber already on the bus gets the messages too, the first waits until korvan has\n"
        "been on the bus 1.2 s and the subscribers discovery has shown have matched (2 s at\n"
        "most), and before it leaves it gives them up to 2 s more to acknowledge; neither\n"
        "changes what it reports. The payload is hex bytes\n"
        "(55 AA 55 AA, 55AA55AA or 0x55,0xAA), the bytes of a --text, raw bytes from --file, or\n"
        "none.",
        "  korvan send --to Gnss_Hardware_Service --from Gnss_Service 01 0A FF\n"
        "      a 3-byte command to the service, as if from the GNSS service\n"
        "  korvan send --to Gnss_Hardware_Service --topic Telemetry --text 'fix 3D'\n"
        "      telemetry whose payload is the 6 bytes of the text\n"
        "  head -c 1000 /dev/urandom | korvan send --to Gnss_Hardware_Service --file -\n"
        "      a command carrying what standard input holds\n",
        with_common_flags({
            {"to", "NAME", "the destination, as the receiver's filter names it (required)"},
            {"from", "NAME", "the source, and this participant's name (default korvan-cli)"},
            topic_flag("the topic (default Command)"),
            {"type", "TEXT", "the type text (default command on Command, telemetry on Telemetry)"},
            {"extra1", "TEXT", "the first extra text (default empty)"},
            {"extra2", "TEXT", "the second extra text (default empty)"},
            {"file", "PATH|-", "send the raw bytes of a file, or of standard input for -"},
            {"text", "STRING", "send the bytes of STRING as they are, without a terminating NUL"},
            {"count", "N", "send N messages (default 1)"},
            {"rate", "HZ", "send HZ messages a second (default: as fast as the bus takes them)"},
            {"wait-peers", "N",
             "wait for N subscribers of the topic, whoever they are, instead of NAME's (0: no "
             "wait, and exit 1 if none had matched), and for all of them to acknowledge"},
            {"timeout", "S",
             "wait at most S seconds for NAME's subscription to match, and after sending for it to "
             "acknowledge (default 5); exit 1 past it"},
        }),
        true,
        prepare_send,
    };
}

}  // namespace cli
