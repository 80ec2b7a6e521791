/*
 * Builds the text of a message dump in one string. format_message writes the fixed words itself,
 * passes source, destination and type through escape_text, and has append_hex_bytes add the
 * payload to the same string. The hex digits come from a table computed at compile time, so each
 * payload byte costs one lookup. No function here keeps state between calls.
 */
#include "Dump.hpp"

#include <array>

#include "Hex.hpp"

namespace dump {
namespace {

bool is_plain(unsigned char c) {
    return c >= 0x20 && c < 0x7F && c != '\\';
}

// One table entry per byte value: up to two digits, no leading zero, and their count.
struct HexByte {
    char digits[2];
    std::uint8_t length;
};

constexpr std::array<HexByte, 256> make_hex_table() {
    std::array<HexByte, 256> table{};
    for (unsigned v = 0; v < 256; ++v) {
        if (v < 0x10) {
            table[v] = {{kHexDigits[v], 0}, 1};
        } else {
            table[v] = {{kHexDigits[v >> 4], kHexDigits[v & 0xF]}, 2};
        }
    }
    return table;
}

constexpr std::array<HexByte, 256> kHexTable = make_hex_table();

}  // namespace

std::string escape_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // Taken as unsigned char, because a negative char would index kHexDigits out of range; byte
    // 0x0A comes out as \x0A.
    for (unsigned char c : text) {
        if (is_plain(c)) {
            out.push_back(static_cast<char>(c));
        } else if (c == '\\') {
            out += "\\\\";
        } else {
            const char escaped[] = {'\\', 'x', kHexDigits[c >> 4], kHexDigits[c & 0xF]};
            out.append(escaped, sizeof escaped);
        }
    }
    return out;
}

void append_hex_bytes(std::string& out, const std::uint8_t* bytes, std::size_t count) {
    // Without this return, the final trim would cut two characters the caller had already written.
    if (count == 0) {
        return;
    }
    const std::size_t start = out.size();
    // Four characters is the most a byte needs, separator included. Bytes 0A FF fill seven of
    // eight as "A, FF, ", and the last resize leaves "A, FF".
    out.resize(start + count * 4);
    char* p = &out[start];
    for (std::size_t i = 0; i < count; ++i) {
        const HexByte& hex = kHexTable[bytes[i]];
        p[0] = hex.digits[0];
        p[1] = hex.digits[1];
        p += hex.length;
        p[0] = ',';
        p[1] = ' ';
        p += 2;
    }
    out.resize(static_cast<std::size_t>(p - out.data()) - 2);
}

std::string format_message(std::string_view heading, std::string_view source, std::string_view dest,
                           std::string_view type, const std::uint8_t* payload, std::size_t size) {
    std::string out;
    out.reserve(64 + source.size() + dest.size() + type.size() + size * 4);
    out.append(heading).append(" received from ").append(escape_text(source));
    out.append(" to ").append(escape_text(dest)).append("\n");
    out.append("Type: ").append(escape_text(type)).append("\n");
    out.append("Data (").append(std::to_string(size)).append(" bytes): ");
    append_hex_bytes(out, payload, size);
    out.append("\n");
    return out;
}

}  // namespace dump
