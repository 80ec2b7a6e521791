/*
 * Finds a participant announcement in a raw RTPS datagram and extracts the sender's GUID prefix,
 * entity name and certificate subject. announced_identity walks the submessages to the first DATA
 * whose writerId is kSpdpWriter; from_data then steps over that DATA's header and inline QoS and
 * reads the parameter list in its payload. Fields are read through a Reader, which compares the
 * bytes left with the bytes wanted before it moves, so a length that overruns makes the read fail.
 * Byte order is settled twice: by the submessage flag for the header and inline QoS, by the
 * encapsulation for the payload.
 */
#include "Announcements.hpp"

#include <cstring>

#include "Rtps.hpp"

namespace korvan::rtps {
namespace {

// RTPS 2.3, sections 9.4.5.3 and 9.6.2.2; DDS Security 1.1, 7.4.1.3.
// DATA: extraFlags, octetsToInlineQos, readerId, writerId, writerSN.
constexpr std::size_t kDataWriterId = 8;
// The fields above take 2 + 2 + 4 + 4 + 8 bytes. A DATA at least this long holds its whole
// writerId, bytes 8 to 11.
constexpr std::size_t kDataMinLength = 20;
constexpr std::uint16_t kPidEntityName = 0x0062;
constexpr std::uint16_t kPidIdentityToken = 0x1001;

// Reads CDR from [at, end) with 4-byte alignment counted from `origin`.
class Reader {
  public:
    Reader(const std::uint8_t* origin, const std::uint8_t* at, const std::uint8_t* end, bool little)
        : origin_(origin), at_(at), end_(end), little_(little) {}

    bool u16(std::uint16_t& value) {
        if (end_ - at_ < 2) {
            return false;
        }
        value = static_cast<std::uint16_t>(little_ ? at_[0] | at_[1] << 8 : at_[1] | at_[0] << 8);
        at_ += 2;
        return true;
    }
    bool u32(std::uint32_t& value) {
        align4();
        if (end_ - at_ < 4) {
            return false;
        }
        value = 0;
        for (int i = 0; i < 4; ++i) {
            // Bytes 00 00 00 05 give 5 in big endian, where bit group i comes from at_[3 - i].
            value |= std::uint32_t{at_[little_ ? i : 3 - i]} << (8 * i);
        }
        at_ += 4;
        return true;
    }
    bool text(std::string& value) {
        std::uint32_t length = 0;
        if (!u32(length) || length == 0 || static_cast<std::size_t>(end_ - at_) < length) {
            return false;
        }
        // The length counts the terminating NUL, which is dropped: "abc" travels as length 4 and
        // three characters are kept. Length 0 was refused above, so the subtraction cannot wrap.
        value.assign(reinterpret_cast<const char*>(at_), length - 1);
        at_ += length;
        return true;
    }
    bool skip(std::size_t bytes) {
        if (static_cast<std::size_t>(end_ - at_) < bytes) {
            return false;
        }
        at_ += bytes;
        return true;
    }
    const std::uint8_t* at() const { return at_; }

  private:
    void align4() {
        const auto offset = static_cast<std::size_t>(at_ - origin_);
        // Offset 6 moves on by 2, offset 8 by 0. Padding can lead past the end, so the position is
        // clamped: a negative end_ - at_ would become a huge size in the casts of text and skip.
        at_ += (4 - offset % 4) % 4;
        if (at_ > end_) {
            at_ = end_;
        }
    }

    const std::uint8_t* origin_;
    const std::uint8_t* at_;
    const std::uint8_t* end_;
    bool little_;
};

// The dds.cert.sn property of an identity token (class id, properties, binary properties).
std::optional<std::string> certificate_subject(const std::uint8_t* token, std::size_t length,
                                               bool little) {
    Reader in(token, token, token + length, little);
    std::string class_id;
    std::uint32_t count = 0;
    if (!in.text(class_id) || !in.u32(count)) {
        return std::nullopt;
    }
    // The count comes from the datagram, but nothing is allocated from it: one that is too large
    // ends at the first text that runs out of bytes.
    for (std::uint32_t i = 0; i < count; ++i) {
        std::string name;
        std::string value;
        if (!in.text(name) || !in.text(value)) {
            return std::nullopt;
        }
        if (name == "dds.cert.sn") {
            return value;
        }
    }
    return std::string();
}

// Walks a parameter list to its sentinel, calling `on_parameter(pid, value, length)`; false
// when the list is cut short.
template <typename OnParameter>
bool for_each_parameter(Reader& in, OnParameter on_parameter) {
    for (;;) {
        std::uint16_t pid = 0;
        std::uint16_t length = 0;
        if (!in.u16(pid) || !in.u16(length)) {
            return false;
        }
        if (pid == kPidSentinel) {
            return true;
        }
        // Taken before skip moves on. The callback runs only once skip has shown that all `length`
        // bytes are there, so it may read that many without checking.
        const std::uint8_t* value = in.at();
        if (!in.skip(length)) {
            return false;
        }
        on_parameter(pid, value, length);
    }
}

std::optional<AnnouncedIdentity> from_data(const std::uint8_t* body, std::size_t length,
                                           std::uint8_t flags) {
    const bool little = (flags & kLittleEndianFlag) != 0;
    Reader header(body, body, body + length, little);
    std::uint16_t extra_flags = 0;
    std::uint16_t to_inline_qos = 0;
    // The offset counts from just after its own field: 16 steps over readerId, writerId and
    // writerSN (4 + 4 + 8).
    if (!header.u16(extra_flags) || !header.u16(to_inline_qos) || !header.skip(to_inline_qos)) {
        return std::nullopt;
    }
    if ((flags & kInlineQosFlag) != 0) {
        Reader inline_qos(header.at(), header.at(), body + length, little);
        if (!for_each_parameter(inline_qos,
                                [](std::uint16_t, const std::uint8_t*, std::size_t) {})) {
            return std::nullopt;
        }
        // The walk stopped just after the sentinel, which is where the payload begins.
        header = inline_qos;
    }
    const std::uint8_t* payload = header.at();
    const std::uint8_t* end = body + length;
    if (end - payload < 4) {
        return std::nullopt;
    }
    // The encapsulation: PL_CDR_BE (0x0002) or PL_CDR_LE (0x0003), then two bytes of options.
    const bool payload_little = payload[0] == 0x00 && payload[1] == 0x03;
    if (!(payload[0] == 0x00 && (payload[1] == 0x02 || payload[1] == 0x03))) {
        return std::nullopt;
    }
    // Alignment inside the payload counts from after the four encapsulation bytes, hence the new
    // origin.
    Reader in(payload + 4, payload + 4, end, payload_little);
    AnnouncedIdentity identity;
    bool has_guid = false;
    std::optional<std::string> subject;  // nullopt without a token, or with one it cannot read
    const bool whole = for_each_parameter(
        in, [&](std::uint16_t pid, const std::uint8_t* value, std::size_t value_length) {
            // The GUID prefix is the first 12 bytes of the value. A shorter value is ignored, and
            // a repeated parameter overwrites the earlier one.
            if (pid == kPidParticipantGuid && value_length >= identity.participant.size()) {
                std::memcpy(identity.participant.data(), value, identity.participant.size());
                has_guid = true;
            } else if (pid == kPidEntityName) {
                Reader name(value, value, value + value_length, payload_little);
                name.text(identity.name);
            } else if (pid == kPidIdentityToken) {
                subject = certificate_subject(value, value_length, payload_little);
            }
        });
    // A list without its sentinel is refused even if the GUID was already read; a missing name or
    // token is not a reason to refuse.
    if (!whole || !has_guid) {
        return std::nullopt;
    }
    identity.certificate_subject = subject.value_or(std::string());
    return identity;
}

}  // namespace

std::optional<AnnouncedIdentity> announced_identity(const std::uint8_t* message, std::size_t size) {
    if (size < kHeaderSize || std::memcmp(message, "RTPS", 4) != 0) {
        return std::nullopt;
    }
    std::size_t at = kHeaderSize;
    while (at + kSubmessageHeaderSize <= size) {
        const std::uint8_t id = message[at];
        const std::uint8_t flags = message[at + 1];
        const bool little = (flags & kLittleEndianFlag) != 0;
        std::size_t length = little ? message[at + 2] | message[at + 3] << 8
                                    : message[at + 3] | message[at + 2] << 8;
        const std::size_t body = at + kSubmessageHeaderSize;
        // Checked before the body is touched. The loop condition already ensures body <= size, so
        // the subtraction below cannot wrap.
        if (body + length > size) {
            return std::nullopt;
        }
        // Zero means "to the end of the message", except for these two.
        if (length == 0 && id != kPad && id != kInfoTimestamp) {
            length = size - body;
        }
        if (id == kData && (flags & kDataFlag) != 0 && length >= kDataMinLength &&
            std::memcmp(message + body + kDataWriterId, kSpdpWriter, 4) == 0) {
            // The first matching DATA decides: if it cannot be read, later submessages are not
            // tried.
            return from_data(message + body, length, flags);
        }
        // Submessages start on multiples of 4, so a length of 5 advances by 8. This may pass the
        // end of the message, which the loop condition catches.
        at = body + ((length + 3) & ~std::size_t{3});
    }
    return std::nullopt;
}

}  // namespace korvan::rtps
