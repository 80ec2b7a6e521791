// Bytes as hexadecimal digits and back: the one codec behind the dump, the capture files and the
// payloads typed on the command line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dump {

// "0123456789ABCDEF": the digits this system writes; it reads either case.
inline constexpr char kHexDigits[] = "0123456789ABCDEF";

// The value of one digit of either case, or -1.
int hex_value(char c);

// Two uppercase digits per byte, nothing between.
std::string hex_pairs(const std::uint8_t* bytes, std::size_t count);

// What hex_pairs wrote, in either case; nothing when the count is odd or a character is no digit.
std::optional<std::vector<std::uint8_t>> parse_hex_pairs(std::string_view digits);

}  // namespace dump
