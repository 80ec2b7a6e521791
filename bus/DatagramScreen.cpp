#include "DatagramScreen.hpp"

#include <array>
#include <cstring>

#include "Rtps.hpp"

namespace korvan::rtps {
namespace {

using Fault = const char*;

// RTPS 2.3, sections 8.3 and 9.4; DDS Security 1.1, section 7.3.7.
constexpr std::uint8_t kProtocolMajor = 2;
constexpr std::uint8_t kEprosima[2] = {0x01, 0x0f};

constexpr std::uint8_t kAckNack = 0x06;
constexpr std::uint8_t kInfoDestination = 0x0e;
constexpr std::uint8_t kNackFrag = 0x12;
constexpr std::uint8_t kHeartbeatFrag = 0x13;
constexpr std::uint8_t kSecureBody = 0x30;
constexpr std::uint8_t kSecureRtpsPostfix = 0x34;
// Fast DDS's own: a vendor-specific submessage its senders add last to every message, of exactly
// this length, which its receivers read as the message's end.
constexpr std::uint8_t kStatistics = 0x80;
constexpr std::size_t kStatisticsLength = 56;

constexpr std::uint8_t kTimestampInvalidFlag = 0x02;
constexpr std::uint8_t kKeyFlag = 0x08;
constexpr std::uint8_t kFragKeyFlag = 0x04;

constexpr std::size_t kDataMinLength = 24;
constexpr std::size_t kDataOctetsToInlineQos = 16;
constexpr std::size_t kDataFragMinLength = 32;
constexpr std::size_t kDataFragOctetsToInlineQos = 28;
constexpr std::size_t kHeartbeatLength = 28;
constexpr std::size_t kGapMinLength = 28;
constexpr std::size_t kAckNackMinLength = 24;
constexpr std::size_t kNackFragMinLength = 24;
constexpr std::size_t kHeartbeatFragLength = 24;
constexpr std::size_t kInfoDestinationLength = 12;
constexpr std::size_t kInfoTimestampLength = 8;
// A crypto header: transformation kind and key, session id, initialization vector suffix.
constexpr std::size_t kCryptoHeaderLength = 20;
// A crypto footer: the common MAC and the count of receiver-specific MACs.
constexpr std::size_t kCryptoFooterMinLength = 20;
constexpr std::uint32_t kMostBits = 256;

// How many numbers past its start a gap may cover: Fast DDS stores each number of a gap that
// does not begin at the reader's next expected sample, some 50 bytes apiece. A gap from the
// first sample on is walked without being stored, as a heartbeat's first number is.
constexpr std::uint64_t kWidestGap = std::uint64_t{1} << 20;

constexpr std::uint16_t kParameterPad = 0x0000;
constexpr std::uint16_t kParameterSentinel = 0x0001;
constexpr std::uint16_t kPropertyList = 0x0059;
constexpr std::uint16_t kIdentityToken = 0x1001;
constexpr std::uint16_t kPermissionsToken = 0x1002;
constexpr std::uint8_t kPlCdrBigEndian = 0x02;
constexpr std::uint8_t kPlCdrLittleEndian = 0x03;
constexpr std::uint8_t kCdrBigEndian = 0x00;
constexpr std::uint8_t kCdrLittleEndian = 0x01;

// The builtin writers whose samples are parameter lists Fast DDS reads during discovery, and
// the one that carries the authentication handshake, whose messages anyone may send.
constexpr std::array<std::array<std::uint8_t, 4>, 6> kDiscoveryWriters = {{
    {0x00, 0x01, 0x00, 0xc2},  // participants
    {0x00, 0x00, 0x03, 0xc2},  // publications
    {0x00, 0x00, 0x04, 0xc2},  // subscriptions
    {0xff, 0x01, 0x01, 0xc2},  // secure participants
    {0xff, 0x00, 0x03, 0xc2},  // secure publications
    {0xff, 0x00, 0x04, 0xc2},  // secure subscriptions
}};
constexpr std::array<std::uint8_t, 4> kStatelessMessageWriter = {0x00, 0x02, 0x01, 0xc3};

struct Submessage {
    std::uint8_t id;
    std::uint8_t flags;
    Endian endian;
    const std::uint8_t* body;
    std::size_t length;
};

// A CDR stream read only to see that its counts and lengths fit in it.
class Cursor {
  public:
    Cursor(const std::uint8_t* begin, std::size_t size, Endian endian)
        : begin_(begin), size_(size), endian_(endian) {}

    bool u32(std::uint32_t& value) {
        at_ = (at_ + 3) & ~std::size_t{3};
        if (at_ + 4 > size_) return false;
        value = endian_.u32(begin_ + at_);
        at_ += 4;
        return true;
    }
    bool skip(std::size_t bytes) {
        if (bytes > size_ - at_) return false;
        at_ += bytes;
        return true;
    }
    // A string or an octet sequence: its length, then its bytes.
    bool counted() {
        std::uint32_t length = 0;
        return u32(length) && skip(length);
    }
    // Whether `count` elements of at least `smallest` bytes each could fit in what is left.
    bool can_hold(std::uint32_t count, std::size_t smallest) const {
        return std::uint64_t{count} * smallest <= size_ - at_;
    }

  private:
    const std::uint8_t* begin_;
    std::size_t size_;
    Endian endian_;
    std::size_t at_ = 0;
};

// Fast DDS 2.9.1 sizes each sequence from its count before it reads an element, so a count of
// four billion is a bad_alloc on a receive thread. An element is at least its lengths: a
// property two strings (16 bytes with their terminators and padding), a binary property a string
// and a sequence (12), a data holder a string and two sequences (16).
bool properties_fit(Cursor& cdr) {
    std::uint32_t count = 0;
    if (!cdr.u32(count) || !cdr.can_hold(count, 16)) return false;
    for (std::uint32_t i = 0; i < count; ++i) {
        if (!cdr.counted() || !cdr.counted()) return false;
    }
    return true;
}

bool binary_properties_fit(Cursor& cdr) {
    std::uint32_t count = 0;
    if (!cdr.u32(count) || !cdr.can_hold(count, 12)) return false;
    for (std::uint32_t i = 0; i < count; ++i) {
        if (!cdr.counted() || !cdr.counted()) return false;
    }
    return true;
}

bool data_holder_fits(Cursor& cdr) {
    return cdr.counted() && properties_fit(cdr) && binary_properties_fit(cdr);
}

bool data_holders_fit(Cursor& cdr) {
    std::uint32_t count = 0;
    if (!cdr.u32(count) || !cdr.can_hold(count, 16)) return false;
    for (std::uint32_t i = 0; i < count; ++i) {
        if (!data_holder_fits(cdr)) return false;
    }
    return true;
}

// Walks a parameter list as Fast DDS does, each parameter padded to 4 bytes, and returns its
// size up to and with its sentinel; 0 when it does not end within `size` bytes or a parameter
// that Fast DDS reads into sequences does not hold what it counts.
std::size_t parameter_list_size(const std::uint8_t* list, std::size_t size, Endian endian,
                                bool check_contents) {
    std::size_t at = 0;
    while (at + 4 <= size) {
        const std::uint16_t pid = endian.u16(list + at);
        const std::size_t length = endian.u16(list + at + 2);
        if (pid == kParameterSentinel) {
            return at + 4;
        }
        const std::size_t value = at + 4;
        if (length > size - value) {
            return 0;
        }
        if (check_contents && pid != kParameterPad) {
            Cursor cdr(list + value, length, endian);
            if ((pid == kPropertyList && !properties_fit(cdr)) ||
                ((pid == kIdentityToken || pid == kPermissionsToken) && !data_holder_fits(cdr))) {
                return 0;
            }
        }
        at = (value + length + 3) & ~std::size_t{3};
    }
    return 0;
}

bool is_discovery_writer(const std::uint8_t* writer) {
    for (const auto& id : kDiscoveryWriters) {
        if (std::memcmp(writer, id.data(), 4) == 0) return true;
    }
    return false;
}

// A discovery sample: an encapsulated parameter list.
Fault screen_discovery_payload(const std::uint8_t* payload, std::size_t size) {
    if (size < 4 || (payload[1] != kPlCdrBigEndian && payload[1] != kPlCdrLittleEndian)) {
        return nullptr;  // Fast DDS refuses it before reading a parameter
    }
    const Endian endian{payload[1] == kPlCdrLittleEndian};
    if (parameter_list_size(payload + 4, size - 4, endian, true) == 0) {
        return "a discovery announcement whose parameters do not read";
    }
    return nullptr;
}

// A handshake message: its identities and keys, its class, then its data holders.
Fault screen_handshake_payload(const std::uint8_t* payload, std::size_t size) {
    constexpr std::size_t kFixedPart = 24 + 24 + 16 + 16 + 16;
    if (size < 4 || (payload[1] != kCdrBigEndian && payload[1] != kCdrLittleEndian)) {
        return nullptr;
    }
    Cursor cdr(payload + 4, size - 4, Endian{payload[1] == kCdrLittleEndian});
    if (!cdr.skip(kFixedPart) || !cdr.counted() || !data_holders_fit(cdr)) {
        return "an authentication message whose tokens do not read";
    }
    return nullptr;
}

bool sequence_in_range(std::uint64_t sequence) {
    return sequence >= 1 && sequence <= kHighestSequence;
}

// A sequence number set: its base, its number of bits, and a word for each 32 of them.
Fault screen_number_set(const Submessage& s, std::size_t at, std::size_t base_size,
                        std::size_t after) {
    if (s.length < at + base_size + 4) return "a number set cut short";
    const std::uint32_t bits = s.endian.u32(s.body + at + base_size);
    if (bits > kMostBits) return "a number set of more than 256 bits";
    if (s.length < at + base_size + 4 + 4 * ((bits + 31) / 32) + after) {
        return "a number set cut short";
    }
    return nullptr;
}

Fault screen_heartbeat(const Submessage& s) {
    if (s.length < kHeartbeatLength) return "a HEARTBEAT cut short";
    const std::uint64_t first = s.endian.sequence(s.body + 8);
    const std::uint64_t last = s.endian.sequence(s.body + 16);
    if (first < 1 || last > kHighestSequence || first > last + 1) {
        return "a HEARTBEAT whose sequence range no writer can have";
    }
    return nullptr;
}

Fault screen_gap(const Submessage& s) {
    if (s.length < kGapMinLength) return "a GAP cut short";
    const std::uint64_t start = s.endian.sequence(s.body + 8);
    const std::uint64_t base = s.endian.sequence(s.body + 16);
    if (!sequence_in_range(start) || base < start || base > kHighestSequence + 1 ||
        (start > 1 && base - start > kWidestGap)) {
        return "a GAP whose sequence range no writer can have";
    }
    return screen_number_set(s, 16, 8, 0);
}

Fault screen_acknack(const Submessage& s) {
    if (s.length < kAckNackMinLength) return "an ACKNACK cut short";
    if (s.endian.sequence(s.body + 8) > kHighestSequence + 1) {
        return "an ACKNACK for sequence numbers no writer can have";
    }
    return screen_number_set(s, 8, 8, 4);
}

Fault screen_nack_frag(const Submessage& s) {
    if (s.length < kNackFragMinLength + 4) return "a NACK_FRAG cut short";
    if (!sequence_in_range(s.endian.sequence(s.body + 8))) {
        return "a NACK_FRAG for a sequence number no writer can have";
    }
    return screen_number_set(s, 16, 4, 4);
}

// Inline QoS first, if the flag says so, then the payload, from `payload_at` on; Fast DDS takes
// the payload's size as what is left of the submessage and reads the inline QoS up to the end of
// the whole message, so a list that runs past the submessage makes that size wrap.
Fault screen_sample(const Submessage& s, std::size_t octets_to_inline_qos, bool payload_expected,
                    const char* what_fails, std::size_t& payload_at) {
    payload_at = 4 + octets_to_inline_qos;
    if (payload_at > s.length) return what_fails;
    if ((s.flags & kInlineQosFlag) != 0) {
        const std::size_t qos =
            parameter_list_size(s.body + payload_at, s.length - payload_at, s.endian, false);
        if (qos == 0) return what_fails;
        payload_at += qos;
    }
    if (payload_expected && payload_at >= s.length) return what_fails;
    return nullptr;
}

Fault screen_data(const Submessage& s) {
    constexpr const char* kFails = "a DATA whose inline QoS or payload does not fit in it";
    if (s.length < kDataMinLength) return "a DATA cut short";
    const std::size_t octets = s.endian.u16(s.body + 2);
    const bool data = (s.flags & kDataFlag) != 0;
    const bool key = (s.flags & kKeyFlag) != 0;
    if (octets < kDataOctetsToInlineQos || (data && key)) return kFails;
    if (!sequence_in_range(s.endian.sequence(s.body + 12))) {
        return "a DATA with a sequence number no writer can have";
    }
    std::size_t payload_at = 0;
    if (const Fault fault = screen_sample(s, octets, data || key, kFails, payload_at)) {
        return fault;
    }
    if (!data) return nullptr;
    const std::uint8_t* payload = s.body + payload_at;
    const std::size_t size = s.length - payload_at;
    if (is_discovery_writer(s.body + 8)) return screen_discovery_payload(payload, size);
    if (std::memcmp(s.body + 8, kStatelessMessageWriter.data(), 4) == 0) {
        return screen_handshake_payload(payload, size);
    }
    return nullptr;
}

Fault screen_data_frag(const Submessage& s) {
    constexpr const char* kFails = "a DATA_FRAG whose inline QoS or payload does not fit in it";
    if (s.length < kDataFragMinLength) return "a DATA_FRAG cut short";
    const std::size_t octets = s.endian.u16(s.body + 2);
    if (octets < kDataFragOctetsToInlineQos) return kFails;
    if (!sequence_in_range(s.endian.sequence(s.body + 12))) {
        return "a DATA_FRAG with a sequence number no writer can have";
    }
    const std::uint64_t first_fragment = s.endian.u32(s.body + 20);
    const std::uint64_t fragments = s.endian.u16(s.body + 24);
    const std::uint64_t fragment_size = s.endian.u16(s.body + 26);
    const std::uint64_t sample_size = s.endian.u32(s.body + 28);
    if (first_fragment < 1 || fragments < 1 || fragment_size < 1 || sample_size < 1 ||
        (first_fragment - 1) * fragment_size >= sample_size) {
        return "a DATA_FRAG whose fragments do not fit in their sample";
    }
    std::size_t payload_at = 0;
    return screen_sample(s, octets, (s.flags & kFragKeyFlag) == 0, kFails, payload_at);
}

Fault screen_fields(const Submessage& s) {
    switch (s.id) {
        case kData:
            return screen_data(s);
        case kDataFrag:
            return screen_data_frag(s);
        case kHeartbeat:
            return screen_heartbeat(s);
        case kGap:
            return screen_gap(s);
        case kAckNack:
            return screen_acknack(s);
        case kNackFrag:
            return screen_nack_frag(s);
        case kHeartbeatFrag:
            return s.length < kHeartbeatFragLength ? "a HEARTBEAT_FRAG cut short" : nullptr;
        case kInfoSource:
            return s.length != kInfoSourceLength ? "an INFO_SRC of the wrong length" : nullptr;
        case kInfoDestination:
            return s.length < kInfoDestinationLength ? "an INFO_DST cut short" : nullptr;
        case kInfoTimestamp:
            return (s.flags & kTimestampInvalidFlag) == 0 && s.length < kInfoTimestampLength
                       ? "an INFO_TS cut short"
                       : nullptr;
        case kSecureRtpsPrefix:
        case kSecurePrefix:
            return s.length < kCryptoHeaderLength ? "a protected message's header cut short"
                                                  : nullptr;
        // What they hold is read by the cryptography plugin, in its own byte order.
        case kSecureRtpsPostfix:
        case kSecurePostfix:
            return s.length < kCryptoFooterMinLength ? "a protected message's footer cut short"
                                                     : nullptr;
        case kSecureBody:
            return s.length < 4 ? "a protected message's body cut short" : nullptr;
        default:
            return nullptr;
    }
}

// Where protected submessages may stand: a message protected whole opens with its prefix and
// closes with its postfix, and a protected submessage is a prefix, one submessage, a postfix.
class Framing {
  public:
    Fault next(std::uint8_t id, std::size_t index, bool last) {
        // The statistics submessage comes after everything, protected or not.
        if (id != kStatistics) {
            if (const Fault fault = place(id, index)) return fault;
        }
        if (last && (awaiting_ != Awaiting::nothing || (rtps_open_ && !closed_))) {
            return "a protected message cut short";
        }
        return nullptr;
    }

  private:
    enum class Awaiting { nothing, submessage, postfix };

    Fault place(std::uint8_t id, std::size_t index) {
        if (closed_) return "submessages after a protected message's postfix";
        switch (id) {
            case kSecureRtpsPrefix:
                if (index != 0) return "a protected message's prefix that does not open it";
                rtps_open_ = true;
                break;
            case kSecureRtpsPostfix:
                if (!rtps_open_ || awaiting_ != Awaiting::nothing) {
                    return "a protected message's postfix without its prefix";
                }
                closed_ = true;
                break;
            case kSecurePrefix:
                if (awaiting_ != Awaiting::nothing) return "a protected submessage cut short";
                awaiting_ = Awaiting::submessage;
                break;
            case kSecurePostfix:
                if (awaiting_ != Awaiting::postfix) {
                    return "a protected submessage's postfix without its prefix";
                }
                awaiting_ = Awaiting::nothing;
                break;
            default:
                if (awaiting_ == Awaiting::postfix) return "a protected submessage cut short";
                if (awaiting_ == Awaiting::submessage) awaiting_ = Awaiting::postfix;
                break;
        }
        return nullptr;
    }

    Awaiting awaiting_ = Awaiting::nothing;
    bool rtps_open_ = false;
    bool closed_ = false;
};

}  // namespace

const char* screen_datagram(const std::uint8_t* message, std::size_t size) {
    if (size < kHeaderSize || std::memcmp(message, "RTPS", 4) != 0 ||
        message[4] != kProtocolMajor) {
        return "not an RTPS message";
    }
    // Fast DDS reads the statistics submessage only in messages from its own vendor.
    const bool from_eprosima = message[6] == kEprosima[0] && message[7] == kEprosima[1];
    Framing framing;
    std::size_t at = kHeaderSize;
    for (std::size_t index = 0; at < size; ++index) {
        if (size - at < kSubmessageHeaderSize) return "bytes after its last submessage";
        Submessage s{message[at], message[at + 1],
                     Endian{(message[at + 1] & kLittleEndianFlag) != 0}, message + at + 4, 0};
        s.length = s.endian.u16(message + at + 2);
        const std::size_t body = at + kSubmessageHeaderSize;
        if (s.length > size - body) return "a submessage longer than the message";
        // Zero means "to the end of the message", except for these two.
        const bool to_the_end = s.length == 0 && s.id != kPad && s.id != kInfoTimestamp;
        if (to_the_end) s.length = size - body;
        const std::size_t next = body + ((s.length + 3) & ~std::size_t{3});
        const bool last = to_the_end || next >= size;
        if (s.id == kStatistics && from_eprosima &&
            (s.length != kStatisticsLength || body + s.length != size)) {
            return "a statistics submessage that is not the last or not of its size";
        }
        if (const Fault fault = framing.next(s.id, index, last)) return fault;
        if (const Fault fault = screen_fields(s)) return fault;
        if (last) break;
        at = next;
    }
    return nullptr;
}

}  // namespace korvan::rtps
