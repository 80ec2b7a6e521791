// The one-line forms in which the command-line peer prints a message: a JSON object for
// programs, and spy's short summary for people. Texts from peers go through dump::escape_text,
// as in the dump, so neither form can be broken or forged by what a peer sends; JSON then only
// quotes that escaped text.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <korvan/Types.hpp>

namespace cli {

struct SeenMessage {
    std::string_view topic, source, dest, type, extra1, extra2;
    const std::vector<std::uint8_t>& data;
    std::chrono::system_clock::time_point received;
    // Its writer, the writer's clock and its sequence number, where the bus said them.
    std::optional<korvan::MessageOrigin> origin = std::nullopt;
};

// {"topic":..,"source":..,"dest":..,"type":..,"extra1":..,"extra2":..,"size":N,
//  "payload":"55AA55AA","received":"2026-01-02T03:04:05.678901Z"}, then with an origin
// "writer":"01.0f...|0.0.1.3","written":"2026-01-02T03:04:05.678000Z","sequence":N, and a
// newline.
std::string json_line(const SeenMessage& message);

// "Command Gnss_Hardware_Service -> Gnss_Service (command) 4 bytes: 55, AA, 55, AA" and a
// newline; past the first 16 bytes, ", ..." stands for the rest.
std::string spy_line(const SeenMessage& message);

// UTC with microseconds, ISO 8601.
std::string utc_timestamp(std::chrono::system_clock::time_point at);

// The text as a JSON string: escaped for the dump, then quoted.
std::string json_string(std::string_view text);

}  // namespace cli
