/*
 * Turns a received message into one line of text, either a JSON object or a short summary, and
 * supplies the timestamp and quoting helpers for such lines. Every text field is passed through
 * dump::escape_text first and the payload is written as hex, so a line break in the output comes
 * only from the newline added at the end.
 */
#include "MessageLines.hpp"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include <korvan/Korvan.hpp>
#include <nlohmann/json.hpp>

#include "Dump.hpp"
#include "Hex.hpp"

namespace cli {
namespace {

constexpr std::size_t kSpyBytes = 16;

}  // namespace

std::string json_string(std::string_view text) {
    return nlohmann::json(dump::escape_text(text)).dump();
}

std::string utc_timestamp(std::chrono::system_clock::time_point at) {
    using namespace std::chrono;
    // Split into whole seconds for strftime and a remainder for the fraction: 1.5 s after the
    // epoch gives 1 and 500000, printed as 1970-01-01T00:00:01.500000Z.
    const auto since_epoch = duration_cast<microseconds>(at.time_since_epoch());
    const auto whole = duration_cast<seconds>(since_epoch);
    const std::time_t seconds_since_epoch = static_cast<std::time_t>(whole.count());
    std::tm utc{};
    // gmtime_r fills the caller's own struct, whereas gmtime's shared one could be overwritten by
    // another thread.
    gmtime_r(&seconds_since_epoch, &utc);
    char text[40];
    const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    char fraction[32];
    std::snprintf(fraction, sizeof fraction, ".%06lldZ",
                  static_cast<long long>((since_epoch - whole).count()));
    return std::string(text, length) + fraction;
}

std::string json_line(const SeenMessage& message) {
    // In the order people read them; the texts escaped for the dump, as every line shows them.
    nlohmann::ordered_json line = {
        {"topic", dump::escape_text(message.topic)},
        {"source", dump::escape_text(message.source)},
        {"dest", dump::escape_text(message.dest)},
        {"type", dump::escape_text(message.type)},
        {"extra1", dump::escape_text(message.extra1)},
        {"extra2", dump::escape_text(message.extra2)},
        {"size", message.data.size()},
        {"payload", dump::hex_pairs(message.data.data(), message.data.size())},
        {"received", utc_timestamp(message.received)},
    };
    // Without an origin the three keys are left out, not set to null.
    if (message.origin) {
        line["writer"] = korvan::writer_text(*message.origin);
        line["written"] = utc_timestamp(message.origin->written);
        line["sequence"] = message.origin->sequence;
    }
    return line.dump() + "\n";
}

std::string spy_line(const SeenMessage& message) {
    std::string out = dump::escape_text(message.topic) + " " + dump::escape_text(message.source) +
                      " -> " + dump::escape_text(message.dest) + " (" +
                      dump::escape_text(message.type) + ") " + std::to_string(message.data.size()) +
                      " bytes";
    if (!message.data.empty()) {
        out += ": ";
        dump::append_hex_bytes(out, message.data.data(), std::min(message.data.size(), kSpyBytes));
        // The size printed before is the full one. A payload of 16 bytes appears whole; one of 17
        // shows 16 and then the dots.
        if (message.data.size() > kSpyBytes) {
            out += ", ...";
        }
    }
    out += "\n";
    return out;
}

}  // namespace cli
