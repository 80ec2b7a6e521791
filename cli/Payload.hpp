// The payload of a message to send: hex bytes from the command line, or the raw bytes of a file
// or of standard input, never more than one message can carry.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace cli {

// Items are separated by white space or commas. An item is one byte of one or two hex digits,
// with or without 0x ("5", "55", "0x5", "0x55"), or a run of digit pairs without 0x ("55AA55AA"),
// so the dump's own "Data" line reads back as the same bytes. Throws UsageError naming the
// item that is none of these.
std::vector<std::uint8_t> parse_hex_payload(std::string_view text);

// All bytes of `path`, or of standard input for "-". More than `limit` bytes is a UsageError,
// raised before reading for a file whose size is known.
std::vector<std::uint8_t> read_payload_file(const std::string& path, std::uint64_t limit);

struct MessageTexts {
    std::string source, dest, type, extra1, extra2;
};

// The most payload bytes that one message with these texts can carry: what a receiver with the
// bus layer's default limits takes.
std::uint64_t payload_limit(const MessageTexts& texts);

// Throws UsageError when `size` bytes do not fit in one message with these texts.
void check_payload_fits(const MessageTexts& texts, std::uint64_t size);

}  // namespace cli
