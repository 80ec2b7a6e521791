// korvan capture-info: what a capture holds, read through once without the bus.
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "Capture.hpp"
#include "Dump.hpp"
#include "MessageLines.hpp"
#include "Verbs.hpp"

namespace cli {
namespace {

using TimePoint = std::chrono::system_clock::time_point;

// One tally, used for the whole capture and for each topic, source and destination. The zero
// defaults matter: add creates map entries with operator[], and a new one must start from nothing.
struct Share {
    std::uint64_t messages = 0;
    std::uint64_t bytes = 0;
};

// The bounds start inverted, so the first sequence number seen replaces both. A last_sequence
// still at 0 is read by text_of and json_of as "no sequence range to show", so keep that default
// and their tests in step.
struct WriterShare {
    std::uint64_t messages = 0;
    std::uint64_t first_sequence = UINT64_MAX;
    std::uint64_t last_sequence = 0;
};

// Counts and bounds only, so that a capture of any length is read in the memory of one line.
struct Contents {
    Share all;
    // smallest keeps its huge starting value until a message is added; whoever prints it must
    // check all.messages first.
    std::uint64_t smallest = UINT64_MAX, largest = 0;
    // Set together in add, so a test of first also covers last.
    std::optional<TimePoint> first, last;
    std::uint64_t untimed = 0;
    // Keys are the unescaped texts, with one entry per distinct name rather than per message;
    // escaping waits until output. The maps' sorting gives the output its order.
    std::map<std::string, Share> topics, sources, dests;
    std::map<std::string, WriterShare> writers;
    std::optional<std::size_t> cut_line;

    void add(const CapturedMessage& message) {
        const std::uint64_t size = message.data.size();
        // A 10-byte Command message adds 1 and 10 to four tallies: the total, its topic, its
        // source and its dest. An empty source or dest is counted too, under the empty key.
        for (Share* share :
             {&all, &topics[message.topic], &sources[message.source], &dests[message.dest]}) {
            ++share->messages;
            share->bytes += size;
        }
        smallest = std::min(smallest, size);
        largest = std::max(largest, size);
        if (message.received) {
            // Earliest and latest by value, not by place in the file, so lines out of time order
            // still give a span that is not negative.
            first = first ? std::min(*first, *message.received) : *message.received;
            last = last ? std::max(*last, *message.received) : *message.received;
        } else {
            ++untimed;
        }
        // The writer is empty when the line names none; such a message counts in the totals but
        // gets no writer entry, and its sequence, if any, is not used.
        if (!message.writer.empty()) {
            WriterShare& writer = writers[message.writer];
            ++writer.messages;
            if (message.sequence) {
                writer.first_sequence = std::min(writer.first_sequence, *message.sequence);
                writer.last_sequence = std::max(writer.last_sequence, *message.sequence);
            }
        }
    }
};

double seconds_between(TimePoint from, TimePoint to) {
    return std::chrono::duration<double>(to - from).count();
}

std::string count_text(std::uint64_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// `name` comes from CaptureReader::name(), already quoted and escaped, so it is added as it is;
// the map keys still need escaping.
std::string text_of(const std::string& name, const Contents& c) {
    std::string out = name + ": " + count_text(c.all.messages, "message", "messages") + ", " +
                      count_text(c.all.bytes, "payload byte", "payload bytes");
    if (c.all.messages > 0) {
        out +=
            " (" + std::to_string(c.smallest) + " to " + std::to_string(c.largest) + " a message)";
    }
    out += "\n";
    if (c.first) {
        char span[32];
        std::snprintf(span, sizeof span, "%.3f s", seconds_between(*c.first, *c.last));
        out += "received " + utc_timestamp(*c.first) + " to " + utc_timestamp(*c.last) + " (" +
               span + ")\n";
    }
    if (c.untimed > 0) {
        out += count_text(c.untimed, "message has", "messages have") + " no receive time\n";
    }
    const auto shares = [&out](const char* what, const std::map<std::string, Share>& map) {
        for (const auto& [key, share] : map) {
            out += std::string(what) + " " + dump::escape_text(key) + ": " +
                   count_text(share.messages, "message", "messages") + ", " +
                   count_text(share.bytes, "payload byte", "payload bytes") + "\n";
        }
    };
    shares("topic", c.topics);
    shares("source", c.sources);
    shares("dest", c.dests);
    for (const auto& [guid, writer] : c.writers) {
        out += "writer " + dump::escape_text(guid) + ": " +
               count_text(writer.messages, "message", "messages");
        // Sequences 7, 9 and 12 print as "3 messages, sequence 7 to 12": the range spans six
        // numbers, so three are absent from the capture.
        if (writer.last_sequence > 0) {
            out += ", sequence " + std::to_string(writer.first_sequence) + " to " +
                   std::to_string(writer.last_sequence);
        }
        out += "\n";
    }
    // This line is not among the messages counted above.
    if (c.cut_line) {
        out += "skipped the last line, " + std::to_string(*c.cut_line) +
               " bytes cut short without a newline\n";
    }
    return out;
}

nlohmann::ordered_json shares_json(const std::map<std::string, Share>& map) {
    // Starting from object() makes an empty map print as {} rather than null.
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    for (const auto& [key, share] : map) {
        // unescape_text may have put raw bytes in a key, and nlohmann's dump() throws on text that
        // is not UTF-8, so the key goes out escaped.
        out[dump::escape_text(key)] = {{"messages", share.messages},
                                       {"payload_bytes", share.bytes}};
    }
    return out;
}

std::string json_of(const std::string& path, const Contents& c) {
    // Every member is present even for an empty capture: sizes become 0 and unknown times null, so
    // a script need not test for missing keys. "file" is the path as given, so standard input
    // shows as "-".
    nlohmann::ordered_json out = {
        {"file", dump::escape_text(path)},
        {"messages", c.all.messages},
        {"payload_bytes", c.all.bytes},
        {"smallest", c.all.messages > 0 ? c.smallest : 0},
        {"largest", c.largest},
        {"first_received", c.first ? nlohmann::ordered_json(utc_timestamp(*c.first)) : nullptr},
        {"last_received", c.last ? nlohmann::ordered_json(utc_timestamp(*c.last)) : nullptr},
        {"span_s", c.first ? nlohmann::ordered_json(seconds_between(*c.first, *c.last)) : nullptr},
        {"untimed", c.untimed},
        {"topics", shares_json(c.topics)},
        {"sources", shares_json(c.sources)},
        {"dests", shares_json(c.dests)},
    };
    nlohmann::ordered_json writers = nlohmann::ordered_json::object();
    for (const auto& [guid, writer] : c.writers) {
        writers[dump::escape_text(guid)] = {
            {"messages", writer.messages},
            {"first_sequence",
             writer.last_sequence > 0 ? nlohmann::ordered_json(writer.first_sequence) : nullptr},
            {"last_sequence",
             writer.last_sequence > 0 ? nlohmann::ordered_json(writer.last_sequence) : nullptr},
        };
    }
    out["writers"] = std::move(writers);
    out["cut_line_bytes"] = c.cut_line ? nlohmann::ordered_json(*c.cut_line) : nullptr;
    return out.dump() + "\n";
}

struct InfoOptions {
    std::string path;
    bool json;
};

// Nothing is printed until the reading is over, so a UsageError from a bad line leaves no partial
// report on stdout.
int run_capture_info(const InfoOptions& options, korvan::Cancellation& stop) {
    CaptureReader reader(options.path, [&stop] { return stop.requested(); });
    Contents contents;
    while (const auto message = reader.next()) {
        contents.add(*message);
    }
    // next() returns nothing both at the end and after a stop; without this test, a stopped read
    // would print partial totals as if they were the whole capture.
    if (stop.requested()) {
        return kDone;
    }
    // Asked only after the loop, since the reader learns of a cut line when it reaches the end.
    contents.cut_line = reader.cut_line();
    dump::write_stdout(options.json ? json_of(options.path, contents)
                                    : text_of(reader.name(), contents));
    return kDone;
}

PreparedVerb prepare_capture_info(const Arguments& arguments) {
    if (arguments.positionals().size() != 1) {
        throw UsageError("give one FILE, as record wrote it (- for standard input)");
    }
    const InfoOptions options{arguments.positionals()[0], arguments.has("json")};
    // The options are captured by value because the returned function runs later and must not
    // depend on `arguments` still existing.
    return [options](korvan::Cancellation& stop) { return run_capture_info(options, stop); };
}

}  // namespace

// "json" has an empty value name, which makes it a switch; prepare_capture_info looks it up by
// that same name, so the two must change together.
Verb capture_info_verb() {
    return {
        "capture-info",
        "say what a capture holds: messages, time span, topics, senders, sizes",
        "FILE [FLAGS]",
        "Reads FILE (- for standard input), JSON lines as record writes them, a line at a\n"
        "time, and prints how many messages and payload bytes it holds, the smallest and largest\n"
        "payload, the first and last receive time, and the messages and bytes per topic, source\n"
        "and destination; per writer (where the capture names them) the messages and the\n"
        "first and last sequence number: fewer messages than that span holds is what the record\n"
        "missed of that writer, or left out by its filters. A line that is not a message is bad\n"
        "input (exit 2); a last line cut short without a newline is skipped and said. It does\n"
        "not join the bus.",
        "  korvan capture-info capture.jsonl\n"
        "      what the capture holds\n"
        "  korvan capture-info capture.jsonl --json | jq .topics\n"
        "      the messages and bytes per topic, for a script\n",
        {{"json", "", "one JSON object instead of lines"},
         {"help", "", "show this text"},
         {"version", "", "show korvan's version"}},
        true,
        prepare_capture_info,
    };
}

}  // namespace cli
