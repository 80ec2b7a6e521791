/*
 * Turns a message of five strings and a byte payload into a flat CDR sample and back. Writing
 * takes two passes that must agree on every padding byte: encoded_size works out the length for
 * the caller's buffer, then encode fills it. Reading goes through Reader, a cursor that checks
 * each length against the bytes left before it moves. decode walks all six members and copies them
 * out, while read_field stops at the one string asked for and returns a view into the sample.
 */
#include "WireFormat.hpp"

#include <array>
#include <cstring>

namespace korvan::wire {
namespace {

constexpr std::size_t kHeaderSize = 4;
// Indexed by the numeric value of Field, so the order here has to match the enum's: field_named
// casts the index straight to a Field.
constexpr std::array<std::string_view, 5> kFieldNames = {"source", "dest", "type", "extra1",
                                                         "extra2"};

// Rounds up to a multiple of 4: 5 becomes 8, and 8 stays 8.
std::size_t align4(std::size_t offset) {
    return (offset + 3) & ~std::size_t{3};
}

void put_u32_le(std::uint8_t* out, std::uint32_t value) {
    out[0] = static_cast<std::uint8_t>(value);
    out[1] = static_cast<std::uint8_t>(value >> 8);
    out[2] = static_cast<std::uint8_t>(value >> 16);
    out[3] = static_cast<std::uint8_t>(value >> 24);
}

// Walks the members of one encoded sample. Offsets are relative to the end of the
// encapsulation header, as CDR alignment is.
class Reader {
  public:
    // A sample too short for the header, or of another encoding, leaves valid_ false, and every
    // later read then fails without touching the bytes.
    Reader(const std::uint8_t* bytes, std::size_t length) {
        if (length < kHeaderSize || bytes[0] != 0) {
            return;
        }
        // 0/1: XCDR1 big/little endian; 6/7: plain XCDR2, which lays out this type the same.
        switch (bytes[1]) {
            case 0x00:
            case 0x06:
                little_endian_ = false;
                break;
            case 0x01:
            case 0x07:
                little_endian_ = true;
                break;
            default:
                return;
        }
        body_ = bytes + kHeaderSize;
        size_ = length - kHeaderSize;
        valid_ = true;
    }

    // The view points into the sample, so it lives no longer than the caller's bytes.
    bool next_string(std::string_view& out) {
        std::uint32_t length = 0;
        // offset_ never passes size_, so the subtraction cannot wrap; comparing offset_ + length
        // instead could overflow where size_t is 32 bits.
        if (!next_length(length) || length > size_ - offset_) {
            return fail();
        }
        const char* text = reinterpret_cast<const char*>(body_ + offset_);
        offset_ += length;
        // The length counts the terminating NUL; tolerate a writer that leaves it out.
        if (length > 0 && text[length - 1] == '\0') {
            --length;
        }
        out = std::string_view(text, length);
        return true;
    }

    bool next_bytes(const std::uint8_t*& data, std::size_t& count) {
        std::uint32_t length = 0;
        if (!next_length(length) || length > size_ - offset_) {
            return fail();
        }
        data = body_ + offset_;
        count = length;
        offset_ += length;
        return true;
    }

    bool skip_strings(unsigned count) {
        std::string_view ignored;
        for (unsigned i = 0; i < count; ++i) {
            if (!next_string(ignored)) {
                return false;
            }
        }
        return true;
    }

  private:
    bool next_length(std::uint32_t& out) {
        if (!valid_) {
            return false;
        }
        const std::size_t at = align4(offset_);
        // Alignment can step past the end, so that is tested first: with size_ 6 and offset_ 5, at
        // is 8 and size_ - at would wrap to a huge number.
        if (at > size_ || size_ - at < 4) {
            return fail();
        }
        const std::uint8_t* p = body_ + at;
        out = little_endian_ ? (std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 |
                                std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24)
                             : (std::uint32_t{p[3]} | std::uint32_t{p[2]} << 8 |
                                std::uint32_t{p[1]} << 16 | std::uint32_t{p[0]} << 24);
        offset_ = at + 4;
        return true;
    }

    // Failure is final: with valid_ cleared, next_length refuses all further reads.
    bool fail() {
        valid_ = false;
        return false;
    }

    const std::uint8_t* body_ = nullptr;
    std::size_t size_ = 0;
    std::size_t offset_ = 0;
    bool little_endian_ = true;
    bool valid_ = false;
};

// Returns the unaligned end, leaving the padding to whatever is written next. "ab" at offset 0
// takes a length of 3, two letters and a NUL, and returns 7; the next length goes to 8, with byte
// 7 zeroed so that no old buffer contents are sent.
std::size_t put_string(std::uint8_t* body, std::size_t offset, std::string_view text) {
    std::size_t at = align4(offset);
    std::memset(body + offset, 0, at - offset);
    put_u32_le(body + at, static_cast<std::uint32_t>(text.size() + 1));
    at += 4;
    // An empty view may have no data at all, and memcpy must not be given a null pointer.
    if (!text.empty()) {
        std::memcpy(body + at, text.data(), text.size());
    }
    at += text.size();
    body[at++] = 0;
    return at;
}

}  // namespace

std::optional<Field> field_named(std::string_view name) {
    for (unsigned i = 0; i < kFieldNames.size(); ++i) {
        if (kFieldNames[i] == name) {
            return static_cast<Field>(i);
        }
    }
    return std::nullopt;
}

// Repeats put_string's arithmetic without writing. With five empty strings and no payload, offset
// runs 5, 13, 21, 29, 37, is aligned to 40, and the two 4-byte headers bring the total to 48.
std::size_t encoded_size(const MessageView& message) {
    std::size_t offset = 0;
    for (std::string_view text :
         {message.source, message.dest, message.type, message.extra1, message.extra2}) {
        offset = align4(offset) + 4 + text.size() + 1;
    }
    return kHeaderSize + align4(offset) + 4 + message.size;
}

void encode(const MessageView& message, std::uint8_t* out) {
    const std::uint8_t header[kHeaderSize] = {0x00, 0x01, 0x00, 0x00};
    std::memcpy(out, header, kHeaderSize);
    std::uint8_t* body = out + kHeaderSize;
    std::size_t offset = 0;
    for (std::string_view text :
         {message.source, message.dest, message.type, message.extra1, message.extra2}) {
        offset = put_string(body, offset, text);
    }
    const std::size_t at = align4(offset);
    std::memset(body + offset, 0, at - offset);
    put_u32_le(body + at, static_cast<std::uint32_t>(message.size));
    if (message.size > 0) {
        std::memcpy(body + at + 4, message.data, message.size);
    }
}

bool decode(const std::uint8_t* bytes, std::size_t length, Message& out) {
    Reader reader(bytes, length);
    std::string_view texts[5];
    for (std::string_view& text : texts) {
        if (!reader.next_string(text)) {
            return false;
        }
    }
    const std::uint8_t* data = nullptr;
    std::size_t count = 0;
    if (!reader.next_bytes(data, count)) {
        return false;
    }
    // Copied only once every member has been read, so a refused sample leaves out as it was. count
    // is already bounded by the sample's length, which bounds the allocation too.
    out.source.assign(texts[0]);
    out.dest.assign(texts[1]);
    out.type.assign(texts[2]);
    out.extra1.assign(texts[3]);
    out.extra2.assign(texts[4]);
    out.data.assign(data, data + count);
    return true;
}

std::optional<std::string_view> read_field(const std::uint8_t* bytes, std::size_t length,
                                           Field field) {
    Reader reader(bytes, length);
    std::string_view text;
    // The enum value is also the number of strings that stand before the field: type is 2, so
    // source and dest are skipped.
    if (!reader.skip_strings(static_cast<unsigned>(field)) || !reader.next_string(text)) {
        return std::nullopt;
    }
    return text;
}

}  // namespace korvan::wire
