/*
 * Gets a message's payload from hex text or from a file, and works out how large it may be. The
 * encoded message has a fixed maximum, so the room for the payload is what its five texts leave
 * over: payload_limit gives that number, read_payload_file stops reading once it is passed, and
 * check_payload_fits tests a size already known. Bad input of any kind ends in a UsageError with
 * the reason.
 */
#include "Payload.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <korvan/Korvan.hpp>

#include "Arguments.hpp"
#include "Dump.hpp"
#include "Hex.hpp"

namespace cli {
namespace {

// What a receiver takes, encoded: anything larger it drops on arrival.
const std::uint64_t kMostEncodedBytes = korvan::KorvanLimits{}.max_message_bytes;
constexpr std::size_t kReadChunk = 1 << 20;

bool is_separator(char c) {
    return c == ',' || c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

std::string quoted(std::string_view item) {
    return "'" + dump::escape_text(item) + "'";
}

// Accepts one digit ("5" or "0x5" gives 05), a prefixed byte ("0x55") or an unprefixed run of
// pairs ("55AA" gives 55, AA). "0x55AA" and "555" are refused. Bytes are added only after the item
// has passed its checks.
void append_item(std::string_view item, std::vector<std::uint8_t>& bytes) {
    const bool prefixed = item.size() >= 2 && item[0] == '0' && (item[1] == 'x' || item[1] == 'X');
    const std::string_view digits = prefixed ? item.substr(2) : item;
    // Checked before the pairs are parsed, so that a failure there can be reported as an odd
    // number of digits.
    for (char c : digits) {
        if (dump::hex_value(c) < 0) {
            throw UsageError("bad hex byte " + quoted(item) + " in the payload");
        }
    }
    if (digits.empty()) {
        throw UsageError("bad hex byte " + quoted(item) + " in the payload: no digits");
    }
    if (digits.size() == 1) {
        bytes.push_back(static_cast<std::uint8_t>(dump::hex_value(digits[0])));
        return;
    }
    if (prefixed && digits.size() > 2) {
        throw UsageError(quoted(item) +
                         " in the payload is more than one byte; write 0x55,0xAA "
                         "or 55AA for two");
    }
    const auto run = dump::parse_hex_pairs(digits);
    if (!run) {
        throw UsageError("odd number of hex digits in " + quoted(item) +
                         " in the payload; a run of bytes needs two digits for each");
    }
    bytes.insert(bytes.end(), run->begin(), run->end());
}

std::string too_large(std::uint64_t limit) {
    return "the payload is more than one message can carry (" + std::to_string(limit) +
           " bytes with these texts)";
}

// A file to read, or standard input, closed when done.
class Input {
  public:
    // "-" means standard input, which is borrowed and not closed. owned_ must stay declared before
    // name_, because members are initialised in that order and name_ is built from it.
    explicit Input(const std::string& path)
        : owned_(path != "-"), name_(owned_ ? quoted(path) : "standard input") {
        fd_ = owned_ ? open(path.c_str(), O_RDONLY | O_CLOEXEC) : STDIN_FILENO;
        if (fd_ < 0) {
            fail();
        }
    }
    ~Input() {
        if (owned_) close(fd_);
    }
    Input(const Input&) = delete;
    Input& operator=(const Input&) = delete;

    bool known_larger_than(std::uint64_t limit) const {
        struct stat status {};
        // Only a regular file's size says how much there is to read. For a pipe or terminal this
        // returns false, and the limit is enforced while reading.
        return fstat(fd_, &status) == 0 && S_ISREG(status.st_mode) &&
               static_cast<std::uint64_t>(status.st_size) > limit;
    }

    // Appends up to `count` bytes; 0 at the end of the input.
    std::size_t read_into(std::vector<std::uint8_t>& bytes, std::size_t count) {
        // Grows the buffer by count, then cuts it back to what arrived, so a short read leaves no
        // padding. A count of 0 would look like the end of the input, so callers must ask for at
        // least one byte.
        const std::size_t start = bytes.size();
        bytes.resize(start + count);
        ssize_t got;
        do {
            // A signal that interrupts the read before any data came is no error, and the read is
            // repeated.
            got = read(fd_, bytes.data() + start, count);
        } while (got < 0 && errno == EINTR);
        if (got < 0) {
            fail();
        }
        bytes.resize(start + static_cast<std::size_t>(got));
        return static_cast<std::size_t>(got);
    }

  private:
    // Uses errno, so it must directly follow the failed call.
    [[noreturn]] void fail() const {
        throw UsageError("cannot read " + name_ + ": " + std::strerror(errno));
    }

    bool owned_;
    std::string name_;
    int fd_ = -1;
};

}  // namespace

std::vector<std::uint8_t> parse_hex_payload(std::string_view text) {
    std::vector<std::uint8_t> bytes;
    std::size_t at = 0;
    while (at < text.size()) {
        if (is_separator(text[at])) {
            ++at;
            continue;
        }
        std::size_t end = at;
        while (end < text.size() && !is_separator(text[end])) {
            ++end;
        }
        append_item(text.substr(at, end - at), bytes);
        at = end;
    }
    return bytes;
}

std::vector<std::uint8_t> read_payload_file(const std::string& path, std::uint64_t limit) {
    Input input(path);
    if (input.known_larger_than(limit)) {
        throw UsageError(too_large(limit));
    }
    // One byte past the limit tells that it is too much, so no more than that is ever held, and
    // the buffer grows by doubling only up to it.
    const std::uint64_t most = limit + 1;
    // Declared outside the try so that the handler below can still say how much had been read.
    std::vector<std::uint8_t> bytes;
    try {
        for (;;) {
            // At this point bytes.size() is at most limit, so the chunk is at least 1 and a result
            // of 0 really means the end of the input.
            const std::size_t chunk =
                static_cast<std::size_t>(std::min<std::uint64_t>(kReadChunk, most - bytes.size()));
            if (bytes.capacity() < bytes.size() + chunk) {
                // With a limit of 3 MiB and full reads the capacity goes 1 MiB, 2 MiB, then 3 MiB
                // + 1 byte instead of 4 MiB. The cap never falls short of the need, since size
                // plus chunk is at most that same maximum.
                bytes.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(
                    std::max<std::uint64_t>(2 * bytes.capacity(), bytes.size() + chunk), most)));
            }
            if (input.read_into(bytes, chunk) == 0) {
                return bytes;
            }
            if (bytes.size() > limit) {
                throw UsageError(too_large(limit));
            }
        }
    } catch (const std::bad_alloc&) {
        throw UsageError("the payload does not fit in memory: " + std::to_string(bytes.size()) +
                         " bytes read, and there is more");
    }
}

std::uint64_t payload_limit(const MessageTexts& texts) {
    const std::uint64_t overhead =
        korvan::encoding_overhead(texts.source, texts.dest, texts.type, texts.extra1, texts.extra2);
    // The subtraction is unsigned and would wrap to a huge limit if the texts alone exceeded the
    // maximum, so that case gives 0.
    return overhead >= kMostEncodedBytes ? 0 : kMostEncodedBytes - overhead;
}

void check_payload_fits(const MessageTexts& texts, std::uint64_t size) {
    const std::uint64_t limit = payload_limit(texts);
    if (size > limit) {
        throw UsageError(too_large(limit));
    }
}

}  // namespace cli
