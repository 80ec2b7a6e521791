// Reading back what record wrote: JSON lines as listen --json prints them, each a message with
// its texts in the dump's escaped form, its payload in hex and its receive time.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cli {

struct CapturedMessage {
    std::string topic, source, dest, type, extra1, extra2;
    std::vector<std::uint8_t> data;
    std::optional<std::chrono::system_clock::time_point> received;
};

// One line: a JSON object with "topic", "source", "dest", "type" and "payload", and optionally
// "extra1" and "extra2" (empty when missing), "size" (which must agree with the payload) and
// "received"; other members are ignored. A line that is not strict JSON (nlohmann's reading), a
// member given twice, a text that is no JSON string or a time that is not on the calendar is
// refused: throws UsageError saying what is wrong.
CapturedMessage parse_capture_line(std::string_view line);

// Every line of the file; blank lines are skipped. Errors name the line.
std::vector<CapturedMessage> read_capture(const std::string& path);

// The text that dump::escape_text turned into `escaped`: \\ and \xHH back to their bytes.
std::string unescape_text(std::string_view escaped);

// What utc_timestamp wrote: "2026-01-02T03:04:05.678901Z", the fraction optional.
std::chrono::system_clock::time_point parse_utc_timestamp(std::string_view text);

}  // namespace cli
