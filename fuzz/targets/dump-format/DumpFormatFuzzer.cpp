// Any source, destination, type and payload: the dump must be three lines of printable ASCII
// that give back exactly the texts and bytes it was made from.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "Dump.hpp"

namespace {

void check(bool holds) {
    if (!holds) std::abort();
}

// Lowercase is refused, unlike in dump::hex_value, so a dump that switched case would abort here.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The inverse of dump::escape_text; aborts on text it could not have written.
std::string unescape(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out.push_back(text[i]);
            continue;
        }
        check(i + 1 < text.size());
        if (text[i + 1] == '\\') {
            out.push_back('\\');
            i += 1;
            continue;
        }
        // All four characters must be there: for "\x0A" at i = 0 the last index is 3, so the size
        // must be at least 4.
        check(text[i + 1] == 'x' && i + 3 < text.size());
        const int high = hex_digit(text[i + 2]), low = hex_digit(text[i + 3]);
        check(high >= 0 && low >= 0);
        // Where char is signed, bytes from 0x80 up turn negative and fail the lower bound below;
        // where it is unsigned, they fail the upper one. Either way they count as rightly escaped.
        const char byte = static_cast<char>(high * 16 + low);
        // A byte that prints as itself is never escaped.
        check(!(byte >= 0x20 && byte < 0x7f && byte != '\\'));
        out.push_back(byte);
        i += 3;
    }
    return out;
}

// The inverse of dump::append_hex_bytes; an empty text gives no bytes.
std::vector<std::uint8_t> parse_hex_bytes(std::string_view text) {
    std::vector<std::uint8_t> bytes;
    while (!text.empty()) {
        const std::size_t comma = text.find(", ");
        const std::string_view token = text.substr(0, comma);
        // A lone "0" passes as the byte zero, while "0A" aborts for its leading zero.
        check(!token.empty() && token.size() <= 2 && !(token.size() == 2 && token[0] == '0'));
        int value = 0;
        for (char c : token) {
            check(hex_digit(c) >= 0);
            value = value * 16 + hex_digit(c);
        }
        bytes.push_back(static_cast<std::uint8_t>(value));
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 2);
        // A separator must have another byte after it, so a trailing ", " aborts.
        check(!text.empty());
    }
    return bytes;
}

// Takes a piece whose length the next input byte gives.
std::string_view take(std::string_view& input) {
    if (input.empty()) return {};
    // The remainder is below the input's size, so the length byte and the piece always fit. With
    // five bytes left and a first byte of 7, the piece is 7 % 5 = 2 bytes long and two bytes
    // remain.
    const std::size_t length = static_cast<unsigned char>(input[0]) % input.size();
    const std::string_view piece = input.substr(1, length);
    input.remove_prefix(1 + piece.size());
    return piece;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    // The declarators are evaluated from left to right, each take shortening the input; what is
    // left after the third is the payload.
    const std::string_view source = take(input), dest = take(input), type = take(input);
    const auto* payload = reinterpret_cast<const std::uint8_t*>(input.data());
    const std::string text =
        dump::format_message("Command", source, dest, type, payload, input.size());

    std::vector<std::string_view> lines;
    std::string_view rest(text);
    for (std::size_t end; (end = rest.find('\n')) != std::string_view::npos;) {
        lines.push_back(rest.substr(0, end));
        rest.remove_prefix(end + 1);
    }
    // An empty rest means the text ended with a newline, and exactly three lines means no newline
    // from the input got through unescaped.
    check(rest.empty() && lines.size() == 3);
    for (char c : text) check(c == '\n' || (c >= 0x20 && c < 0x7f));

    const std::string heading = "Command received from " + dump::escape_text(source) + " to ";
    check(lines[0] == heading + dump::escape_text(dest));
    check(unescape(dump::escape_text(source)) == source);
    check(unescape(dump::escape_text(dest)) == dest);
    check(lines[1] == "Type: " + dump::escape_text(type));
    // Skips the six characters of "Type: ", which the check before has already matched.
    check(unescape(lines[1].substr(6)) == type);

    const std::string data_heading = "Data (" + std::to_string(input.size()) + " bytes): ";
    check(lines[2].substr(0, data_heading.size()) == data_heading);
    // Parsed back to bytes instead of compared with a second formatting, so the expected value
    // does not depend on the code under test.
    const auto bytes = parse_hex_bytes(lines[2].substr(data_heading.size()));
    check(bytes == std::vector<std::uint8_t>(payload, payload + input.size()));
    return 0;
}
