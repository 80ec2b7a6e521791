#include "Capture.hpp"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>

#include "Arguments.hpp"
#include "Dump.hpp"
#include "Hex.hpp"
#include "Payload.hpp"

namespace cli {
namespace {

void append_utf8(std::string& out, std::uint32_t code) {
    if (code < 0x80) {
        out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (code >> 6)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (code >> 12)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (code >> 18)));
        out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
}

// A JSON object of plain members: strings, numbers, true, false and null; nothing nested, which
// record never writes. Values are kept as their text (strings decoded).
class ObjectReader {
  public:
    explicit ObjectReader(std::string_view text) : text_(text) {}

    std::map<std::string, std::string> read() {
        std::map<std::string, std::string> members;
        expect('{');
        if (peek() == '}') {
            ++at_;
        } else {
            for (;;) {
                std::string name = string_value();
                expect(':');
                std::string value = peek() == '"' ? string_value() : bare_value();
                if (!members.emplace(name, std::move(value)).second) {
                    throw UsageError("\"" + dump::escape_text(name) + "\" given twice");
                }
                if (peek() == ',') {
                    ++at_;
                    continue;
                }
                expect('}');
                break;
            }
        }
        if (peek() != '\0') {
            throw UsageError("more after the object");
        }
        return members;
    }

  private:
    char peek() {
        while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t' ||
                                      text_[at_] == '\r' || text_[at_] == '\n')) {
            ++at_;
        }
        return at_ < text_.size() ? text_[at_] : '\0';
    }

    void expect(char c) {
        if (peek() != c) {
            throw UsageError(std::string("not a JSON object of plain members: expected '") + c +
                             "' at column " + std::to_string(at_ + 1));
        }
        ++at_;
    }

    std::uint32_t four_hex() {
        if (at_ + 4 > text_.size()) {
            throw UsageError("a \\u escape is cut short");
        }
        std::uint32_t code = 0;
        for (int i = 0; i < 4; ++i) {
            const int digit = dump::hex_value(text_[at_++]);
            if (digit < 0) {
                throw UsageError("a \\u escape is not hex");
            }
            code = code * 16 + static_cast<std::uint32_t>(digit);
        }
        return code;
    }

    std::string string_value() {
        expect('"');
        std::string out;
        for (;;) {
            if (at_ >= text_.size()) {
                throw UsageError("a string is not closed");
            }
            const char c = text_[at_++];
            if (c == '"') {
                return out;
            }
            if (c != '\\') {
                out.push_back(c);
                continue;
            }
            if (at_ >= text_.size()) {
                throw UsageError("a string is not closed");
            }
            const char e = text_[at_++];
            switch (e) {
                case '"':
                    out.push_back('"');
                    break;
                case '\\':
                    out.push_back('\\');
                    break;
                case '/':
                    out.push_back('/');
                    break;
                case 'b':
                    out.push_back('\b');
                    break;
                case 'f':
                    out.push_back('\f');
                    break;
                case 'n':
                    out.push_back('\n');
                    break;
                case 'r':
                    out.push_back('\r');
                    break;
                case 't':
                    out.push_back('\t');
                    break;
                case 'u': {
                    std::uint32_t code = four_hex();
                    if (code >= 0xD800 && code < 0xDC00 && at_ + 1 < text_.size() &&
                        text_[at_] == '\\' && text_[at_ + 1] == 'u') {
                        at_ += 2;
                        const std::uint32_t low = four_hex();
                        code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                    }
                    append_utf8(out, code);
                    break;
                }
                default:
                    throw UsageError("a string has the unknown escape \\" +
                                     dump::escape_text(std::string(1, e)));
            }
        }
    }

    std::string bare_value() {
        const std::size_t start = at_;
        while (at_ < text_.size() && text_[at_] != ',' && text_[at_] != '}' && text_[at_] != ' ' &&
               text_[at_] != '\t') {
            ++at_;
        }
        std::string value(text_.substr(start, at_ - start));
        char* end = nullptr;
        const bool number =
            !value.empty() &&
            (std::isdigit(static_cast<unsigned char>(value[0])) || value[0] == '-') &&
            (std::strtod(value.c_str(), &end), *end == '\0');
        if (!number && value != "true" && value != "false" && value != "null") {
            throw UsageError(
                "a member's value is neither a string, a number, true, false nor null, at "
                "column " +
                std::to_string(start + 1));
        }
        return value;
    }

    std::string_view text_;
    std::size_t at_ = 0;
};

std::string member(const std::map<std::string, std::string>& members, const std::string& name,
                   const std::optional<std::string>& fallback = std::nullopt) {
    const auto found = members.find(name);
    if (found != members.end()) {
        return found->second;
    }
    if (fallback) {
        return *fallback;
    }
    throw UsageError("no \"" + name + "\"");
}

std::vector<std::uint8_t> payload_of(const std::string& hex) {
    if (hex.size() % 2 != 0) {
        throw UsageError("\"payload\" has an odd number of hex digits");
    }
    auto bytes = dump::parse_hex_pairs(hex);
    if (!bytes) {
        throw UsageError("\"payload\" is not hex digits");
    }
    return std::move(*bytes);
}

}  // namespace

std::string unescape_text(std::string_view escaped) {
    std::string out;
    out.reserve(escaped.size());
    for (std::size_t i = 0; i < escaped.size(); ++i) {
        if (escaped[i] != '\\') {
            out.push_back(escaped[i]);
            continue;
        }
        if (i + 1 < escaped.size() && escaped[i + 1] == '\\') {
            out.push_back('\\');
            ++i;
            continue;
        }
        if (i + 3 < escaped.size() && escaped[i + 1] == 'x' &&
            dump::hex_value(escaped[i + 2]) >= 0 && dump::hex_value(escaped[i + 3]) >= 0) {
            out.push_back(static_cast<char>(dump::hex_value(escaped[i + 2]) * 16 +
                                            dump::hex_value(escaped[i + 3])));
            i += 3;
            continue;
        }
        throw UsageError("a text has a backslash that is neither \\\\ nor \\xHH");
    }
    return out;
}

std::chrono::system_clock::time_point parse_utc_timestamp(std::string_view text) {
    const auto refuse = [&]() -> UsageError {
        return UsageError("\"received\" is not a UTC time such as 2026-01-02T03:04:05.678901Z: '" +
                          dump::escape_text(text) + "'");
    };
    std::tm utc{};
    char rest[32] = {};
    const std::string whole(text);
    if (whole.size() > 40 ||
        std::sscanf(whole.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%31s", &utc.tm_year, &utc.tm_mon,
                    &utc.tm_mday, &utc.tm_hour, &utc.tm_min, &utc.tm_sec, rest) != 7) {
        throw refuse();
    }
    long long micros = 0;
    std::string fraction = rest;
    if (fraction.empty() || fraction.back() != 'Z') {
        throw refuse();
    }
    fraction.pop_back();
    if (!fraction.empty()) {
        if (fraction[0] != '.' || fraction.size() < 2 || fraction.size() > 10 ||
            fraction.find_first_not_of("0123456789", 1) != std::string::npos) {
            throw refuse();
        }
        fraction.resize(7, '0');
        micros = std::stoll(fraction.substr(1, 6));
    }
    utc.tm_year -= 1900;
    utc.tm_mon -= 1;
    const std::time_t seconds = timegm(&utc);
    return std::chrono::system_clock::time_point(std::chrono::seconds(seconds) +
                                                 std::chrono::microseconds(micros));
}

CapturedMessage parse_capture_line(std::string_view line) {
    const auto members = ObjectReader(line).read();
    CapturedMessage message;
    message.topic = member(members, "topic");
    if (message.topic != "Command" && message.topic != "Telemetry") {
        throw UsageError("\"topic\" is neither Command nor Telemetry");
    }
    message.source = unescape_text(member(members, "source"));
    message.dest = unescape_text(member(members, "dest"));
    message.type = unescape_text(member(members, "type"));
    message.extra1 = unescape_text(member(members, "extra1", ""));
    message.extra2 = unescape_text(member(members, "extra2", ""));
    message.data = payload_of(member(members, "payload"));
    if (const auto size = members.find("size"); size != members.end()) {
        if (size->second != std::to_string(message.data.size())) {
            throw UsageError("\"size\" is " + dump::escape_text(size->second) +
                             " but \"payload\" has " + std::to_string(message.data.size()) +
                             " bytes");
        }
    }
    if (const auto received = members.find("received"); received != members.end()) {
        message.received = parse_utc_timestamp(received->second);
    }
    check_payload_fits({message.source, message.dest, message.type, message.extra1, message.extra2},
                       message.data.size());
    return message;
}

std::vector<CapturedMessage> read_capture(const std::string& path) {
    const std::string name = "'" + dump::escape_text(path) + "'";
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        throw UsageError("cannot read " + name + ": " + std::strerror(errno));
    }
    std::vector<CapturedMessage> messages;
    std::string line;
    for (std::size_t number = 1; std::getline(file, line); ++number) {
        if (line.find_first_not_of(" \t\r") == std::string::npos) {
            continue;
        }
        try {
            messages.push_back(parse_capture_line(line));
        } catch (const UsageError& error) {
            throw UsageError("line " + std::to_string(number) + " of " + name + ": " +
                             error.what());
        }
    }
    if (file.bad()) {
        throw UsageError("cannot read " + name + ": " + std::strerror(errno));
    }
    return messages;
}

}  // namespace cli
