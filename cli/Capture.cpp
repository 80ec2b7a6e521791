#include "Capture.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <set>

#include <nlohmann/json.hpp>

#include "Arguments.hpp"
#include "Dump.hpp"
#include "Hex.hpp"
#include "Payload.hpp"

namespace cli {
namespace {

using Json = nlohmann::json;

// What nlohmann says of a line that is not JSON, from the column on; escaped, since it quotes
// what it last read.
std::string not_json(const Json::parse_error& error) {
    std::string what = error.what();
    if (const auto reason = what.find(" - "); reason != std::string::npos) {
        what.erase(0, reason + 3);
    }
    return "not JSON at column " + std::to_string(error.byte) + ": " + dump::escape_text(what);
}

// The line as one JSON object; a member named twice is refused, since which of the two counts
// would be a guess.
Json object_of(std::string_view line) {
    std::set<std::string> names;
    std::string twice;
    const Json::parser_callback_t note_names = [&](int depth, Json::parse_event_t event,
                                                   Json& parsed) {
        if (depth == 1 && event == Json::parse_event_t::key && twice.empty() &&
            !names.insert(parsed.get<std::string>()).second) {
            twice = parsed.get<std::string>();
        }
        return true;
    };
    Json object;
    try {
        object = Json::parse(line.begin(), line.end(), note_names);
    } catch (const Json::parse_error& error) {
        throw UsageError(not_json(error));
    }
    if (!object.is_object()) {
        throw UsageError("not a JSON object");
    }
    if (!twice.empty()) {
        throw UsageError("\"" + dump::escape_text(twice) + "\" given twice");
    }
    return object;
}

const Json* find_member(const Json& object, const char* name) {
    const auto found = object.find(name);
    return found == object.end() ? nullptr : &*found;
}

std::string string_member(const Json& object, const char* name, bool optional = false) {
    const Json* value = find_member(object, name);
    if (value == nullptr) {
        if (optional) {
            return "";
        }
        throw UsageError(std::string("no \"") + name + "\"");
    }
    if (!value->is_string()) {
        throw UsageError(std::string("\"") + name + "\" is not a string");
    }
    return value->get<std::string>();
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

void check_size(const Json& object, std::size_t payload_size) {
    const Json* size = find_member(object, "size");
    if (size == nullptr) {
        return;
    }
    if (!size->is_number_unsigned()) {
        throw UsageError("\"size\" is not a whole number: " + dump::escape_text(size->dump()));
    }
    if (size->get<std::uint64_t>() != payload_size) {
        throw UsageError("\"size\" is " + size->dump() + " but \"payload\" has " +
                         std::to_string(payload_size) + " bytes");
    }
}

// The number of `count` digits at `at`, or -1 when any is not a digit.
int digits_at(std::string_view text, std::size_t at, std::size_t count) {
    if (at + count > text.size()) {
        return -1;
    }
    int value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return -1;
        }
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

// What a recorder's bus said of where the message came from; a capture older than these, or
// written by a script, has none of them.
void read_origin(const Json& object, CapturedMessage& message) {
    message.writer = string_member(object, "writer", true);
    if (find_member(object, "written") != nullptr) {
        message.written = parse_utc_timestamp(string_member(object, "written"), "written");
    }
    if (const Json* sequence = find_member(object, "sequence")) {
        if (!sequence->is_number_unsigned()) {
            throw UsageError("\"sequence\" is not a whole number: " +
                             dump::escape_text(sequence->dump()));
        }
        message.sequence = sequence->get<std::uint64_t>();
    }
}

bool blank(const std::string& line) {
    return line.find_first_not_of(" \t\r") == std::string::npos;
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

std::chrono::system_clock::time_point parse_utc_timestamp(std::string_view text,
                                                          std::string_view field) {
    const auto refuse = [&]() -> UsageError {
        return UsageError("\"" + std::string(field) +
                          "\" is not a UTC time such as 2026-01-02T03:04:05.678901Z: '" +
                          dump::escape_text(text) + "'");
    };
    // YYYY-MM-DDTHH:MM:SS, then a fraction of one to nine digits or none, then Z.
    static constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:dd";
    if (text.size() < kShape.size() + 1 || text.back() != 'Z') {
        throw refuse();
    }
    for (std::size_t i = 0; i < kShape.size(); ++i) {
        const bool digit = text[i] >= '0' && text[i] <= '9';
        if (kShape[i] == 'd' ? !digit : text[i] != kShape[i]) {
            throw refuse();
        }
    }
    const std::string_view fraction = text.substr(kShape.size(), text.size() - kShape.size() - 1);
    long long micros = 0;
    if (!fraction.empty()) {
        if (fraction.size() < 2 || fraction.size() > 10 || fraction[0] != '.' ||
            digits_at(fraction, 1, fraction.size() - 1) < 0) {
            throw refuse();
        }
        std::string six(fraction.substr(1, 6));
        six.resize(6, '0');
        micros = std::stoll(six);
    }
    std::tm utc{};
    utc.tm_year = digits_at(text, 0, 4) - 1900;
    utc.tm_mon = digits_at(text, 5, 2) - 1;
    utc.tm_mday = digits_at(text, 8, 2);
    utc.tm_hour = digits_at(text, 11, 2);
    utc.tm_min = digits_at(text, 14, 2);
    utc.tm_sec = digits_at(text, 17, 2);
    const std::tm asked = utc;
    const std::time_t seconds = timegm(&utc);
    // timegm carries month 13 or 25 o'clock into the next year or day: what it changed was no
    // time on the calendar.
    if (utc.tm_year != asked.tm_year || utc.tm_mon != asked.tm_mon ||
        utc.tm_mday != asked.tm_mday || utc.tm_hour != asked.tm_hour ||
        utc.tm_min != asked.tm_min || utc.tm_sec != asked.tm_sec) {
        throw refuse();
    }
    return std::chrono::system_clock::time_point(std::chrono::seconds(seconds) +
                                                 std::chrono::microseconds(micros));
}

CapturedMessage parse_capture_line(std::string_view line) {
    const Json object = object_of(line);
    CapturedMessage message;
    message.topic = string_member(object, "topic");
    if (message.topic != "Command" && message.topic != "Telemetry") {
        throw UsageError("\"topic\" is neither Command nor Telemetry");
    }
    message.source = unescape_text(string_member(object, "source"));
    message.dest = unescape_text(string_member(object, "dest"));
    message.type = unescape_text(string_member(object, "type"));
    message.extra1 = unescape_text(string_member(object, "extra1", true));
    message.extra2 = unescape_text(string_member(object, "extra2", true));
    message.data = payload_of(string_member(object, "payload"));
    check_size(object, message.data.size());
    if (find_member(object, "received") != nullptr) {
        message.received = parse_utc_timestamp(string_member(object, "received"));
    }
    read_origin(object, message);
    check_payload_fits({message.source, message.dest, message.type, message.extra1, message.extra2},
                       message.data.size());
    return message;
}

CaptureReader::CaptureReader(const std::string& path, std::function<bool()> stopped)
    : fd_(path == "-" ? STDIN_FILENO : open(path.c_str(), O_RDONLY | O_CLOEXEC)),
      own_fd_(path != "-"),
      name_(path == "-" ? "standard input" : "'" + dump::escape_text(path) + "'"),
      stopped_(std::move(stopped)) {
    if (fd_ < 0) {
        throw UsageError("cannot read " + name_ + ": " + std::strerror(errno));
    }
}

CaptureReader::~CaptureReader() {
    if (own_fd_) {
        close(fd_);
    }
}

bool CaptureReader::rewind() {
    if (!own_fd_ || lseek(fd_, 0, SEEK_SET) != 0) {
        return false;
    }
    buffer_.clear();
    at_ = 0;
    end_ = false;
    number_ = 0;
    cut_line_.reset();
    return true;
}

// More bytes into the buffer; false at the end of the input or once stopped.
bool CaptureReader::fill() {
    static constexpr std::size_t kChunk = 1 << 16;
    for (;;) {
        if (stopped_) {
            // A file is always ready; a terminal or a pipe may keep it waiting, and a stop must end
            // that wait.
            pollfd ready{fd_, POLLIN, 0};
            const int polled = poll(&ready, 1, 100);
            if (polled < 0 && errno != EINTR) {
                throw UsageError("cannot read " + name_ + ": " + std::strerror(errno));
            }
            if (stopped_()) {
                return false;
            }
            if (polled <= 0) {
                continue;
            }
        }
        // What was read is dropped first, so the buffer holds one line and a chunk at most.
        buffer_.erase(0, at_);
        at_ = 0;
        const std::size_t had = buffer_.size();
        buffer_.resize(had + kChunk);
        const ssize_t got = read(fd_, buffer_.data() + had, kChunk);
        buffer_.resize(had + static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            throw UsageError("cannot read " + name_ + ": " + std::strerror(errno));
        }
        return got > 0;
    }
}

// The next line without its newline; false when there is none. At the end, a line without a
// newline leaves end_ set.
bool CaptureReader::read_line(std::string& line) {
    // From at_, the bytes already searched for a newline (fill moves at_ to 0).
    std::size_t searched = 0;
    for (;;) {
        const std::size_t newline = buffer_.find('\n', at_ + searched);
        if (newline != std::string::npos) {
            line.assign(buffer_, at_, newline - at_);
            at_ = newline + 1;
            return true;
        }
        searched = buffer_.size() - at_;
        if (end_ || !fill()) {
            end_ = true;
            if (at_ == buffer_.size()) {
                return false;
            }
            line.assign(buffer_, at_, std::string::npos);
            at_ = buffer_.size();
            return true;
        }
    }
}

std::optional<CapturedMessage> CaptureReader::next() {
    std::string line;
    while (read_line(line)) {
        ++number_;
        if (blank(line)) {
            continue;
        }
        try {
            return parse_capture_line(line);
        } catch (const UsageError& error) {
            // The last line, with no newline: what a record cut short by a failed write left.
            if (end_) {
                cut_line_ = line.size();
                return std::nullopt;
            }
            throw UsageError("line " + std::to_string(number_) + " of " + name_ + ": " +
                             error.what());
        }
    }
    return std::nullopt;
}

std::vector<CapturedMessage> read_capture(const std::string& path) {
    CaptureReader reader(path);
    std::vector<CapturedMessage> messages;
    while (auto message = reader.next()) {
        messages.push_back(std::move(*message));
    }
    return messages;
}

}  // namespace cli
