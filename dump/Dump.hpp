// The text forms in which this system shows bus traffic: the three-line message dump and the
// escaping that keeps every text from a peer on one printable line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Where the dumps go: dump::write_stdout.
#include "Output.hpp"

namespace dump {

// Every byte outside printable ASCII becomes \xHH and a backslash becomes \\, so a peer cannot
// forge lines or send terminal control sequences; plain names come out unchanged.
std::string escape_text(std::string_view text);

// The payload as uppercase hexadecimal bytes without leading zeros, separated by ", ".
void append_hex_bytes(std::string& out, const std::uint8_t* bytes, std::size_t count);

// "<heading> received from S to D", "Type: T", "Data (N bytes): ..." , each ended by a newline.
std::string format_message(std::string_view heading, std::string_view source, std::string_view dest,
                           std::string_view type, const std::uint8_t* payload, std::size_t size);

}  // namespace dump
