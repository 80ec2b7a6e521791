#include "MessageLines.hpp"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "Dump.hpp"
#include "Hex.hpp"

namespace cli {
namespace {

constexpr std::size_t kSpyBytes = 16;

}  // namespace

std::string json_string(std::string_view text) {
    // escape_text leaves only printable ASCII, so the backslash and the quote are all that JSON
    // still needs escaped.
    const std::string escaped = dump::escape_text(text);
    std::string out;
    out.reserve(escaped.size() + 2);
    out.push_back('"');
    for (char c : escaped) {
        if (c == '"' || c == '\\') {
            out.push_back('\\');
        }
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

std::string utc_timestamp(std::chrono::system_clock::time_point at) {
    using namespace std::chrono;
    const auto since_epoch = duration_cast<microseconds>(at.time_since_epoch());
    const auto whole = duration_cast<seconds>(since_epoch);
    const std::time_t seconds_since_epoch = static_cast<std::time_t>(whole.count());
    std::tm utc{};
    gmtime_r(&seconds_since_epoch, &utc);
    char text[40];
    const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    char fraction[32];
    std::snprintf(fraction, sizeof fraction, ".%06lldZ",
                  static_cast<long long>((since_epoch - whole).count()));
    return std::string(text, length) + fraction;
}

std::string json_line(const SeenMessage& message) {
    std::string out = "{\"topic\":" + json_string(message.topic);
    out += ",\"source\":" + json_string(message.source);
    out += ",\"dest\":" + json_string(message.dest);
    out += ",\"type\":" + json_string(message.type);
    out += ",\"extra1\":" + json_string(message.extra1);
    out += ",\"extra2\":" + json_string(message.extra2);
    out += ",\"size\":" + std::to_string(message.data.size());
    out += ",\"payload\":\"" + dump::hex_pairs(message.data.data(), message.data.size()) + "\"";
    out += ",\"received\":\"" + utc_timestamp(message.received) + "\"}\n";
    return out;
}

std::string spy_line(const SeenMessage& message) {
    std::string out = dump::escape_text(message.topic) + " " + dump::escape_text(message.source) +
                      " -> " + dump::escape_text(message.dest) + " (" +
                      dump::escape_text(message.type) + ") " + std::to_string(message.data.size()) +
                      " bytes";
    if (!message.data.empty()) {
        out += ": ";
        dump::append_hex_bytes(out, message.data.data(), std::min(message.data.size(), kSpyBytes));
        if (message.data.size() > kSpyBytes) {
            out += ", ...";
        }
    }
    out += "\n";
    return out;
}

}  // namespace cli
