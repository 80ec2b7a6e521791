// The screen in front of Fast DDS's receiver: each row a datagram built as a peer (honest or not)
// would send it, and whether it may reach Fast DDS; then every datagram captured from a real
// bus, open and secured, which must all pass.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "DatagramScreen.hpp"

namespace {

using korvan::rtps::kHighestSequence;
using korvan::rtps::screen_datagram;

// The vendor id in the header decides what a submessage id from 0x80 up means, so 0x80 is the
// statistics submessage under kEprosima but not under kCyclone.
constexpr std::uint8_t kEprosima[] = {0x01, 0x0f};
constexpr std::uint8_t kCyclone[] = {0x01, 0x10};
constexpr std::uint8_t kUserWriter[] = {0x00, 0x00, 0x01, 0x03};
constexpr std::uint8_t kParticipantWriter[] = {0x00, 0x01, 0x00, 0xc2};
constexpr std::uint8_t kHandshakeWriter[] = {0x00, 0x02, 0x01, 0xc3};
constexpr std::uint64_t kAbsurd = 0xffffffffu;

// Builds a datagram in wire order: the constructor writes the header, and the submessage methods
// append through sub() and return *this for chaining. Where a method has an argument for a count
// or a length, the value is written as given, so a datagram can claim more than it holds; nothing
// written earlier is corrected later.
class Datagram {
  public:
    explicit Datagram(const std::uint8_t* vendor = kEprosima, bool little = true)
        : little_(little) {
        bytes_ = {'R', 'T', 'P', 'S', 2, 3, vendor[0], vendor[1]};
        bytes_.insert(bytes_.end(), 12, 0xA1);
    }

    std::vector<std::uint8_t> bytes() const { return bytes_; }

    // A submessage with a body of `body`; its length field says `length`, or the body's size.
    Datagram& sub(std::uint8_t id, const std::vector<std::uint8_t>& body, std::uint8_t flags = 0,
                  int length = -1) {
        bytes_.push_back(id);
        // Bit 0 of the flags tells the receiver the byte order of the length and the body, so it
        // must follow little_, and callers pass only the other flags.
        bytes_.push_back(static_cast<std::uint8_t>(flags | (little_ ? 1 : 0)));
        // A negative `length` stands for the true size. Any other value is written unchecked: 200
        // over a 4-byte body runs past the message, and 0 lets a last submessage extend to the
        // message's end.
        const auto n = static_cast<std::uint16_t>(length < 0 ? body.size() : length);
        append16(bytes_, n, little_);
        bytes_.insert(bytes_.end(), body.begin(), body.end());
        return *this;
    }

    // Fast DDS's own last submessage: locator, timestamp, sequence, all zero here.
    Datagram& statistics(int length = 56) {
        // The body stays 56 bytes whatever the length field says, so statistics(52) leaves four
        // bytes over after the claimed end.
        return sub(0x80, std::vector<std::uint8_t>(56, 0), 0, length);
    }

    // The zero reader id addresses no reader in particular. heartbeat(1, 0), with first one past
    // last, is how a writer with no samples announces itself.
    Datagram& heartbeat(std::uint64_t first, std::uint64_t last) {
        Body b(little_);
        b.raw({0, 0, 0, 0}).raw(kUserWriter, 4).sequence(first).sequence(last).u32(1);
        return sub(0x07, b.bytes);
    }

    // `bits` is the bitmap size claimed and `words` the 32-bit words really written: 40 bits need
    // two words, so gap(5, 9, 40, 2) is whole and gap(5, 6, 64, 1) is one word short.
    Datagram& gap(std::uint64_t start, std::uint64_t base, std::uint32_t bits = 0,
                  std::size_t words = 0) {
        Body b(little_);
        b.raw({0, 0, 0, 0}).raw(kUserWriter, 4).sequence(start).sequence(base).u32(bits);
        for (std::size_t i = 0; i < words; ++i) b.u32(0);
        return sub(0x08, b.bytes);
    }

    // The count after the bitmap is part of the body too. In acknack(3, 33, 1) the 33 bits need
    // two words and only one is there; the count's four bytes could be mistaken for the second,
    // leaving no count.
    Datagram& acknack(std::uint64_t base, std::uint32_t bits, std::size_t words) {
        Body b(little_);
        b.raw({0, 0, 0, 0}).raw(kUserWriter, 4).sequence(base).u32(bits);
        for (std::size_t i = 0; i < words; ++i) b.u32(0);
        b.u32(1);
        return sub(0x06, b.bytes);
    }

    // A DATA of `payload`, after an inline QoS of `qos` when there is one.
    Datagram& data(std::uint64_t sequence, const std::vector<std::uint8_t>& payload,
                   const std::vector<std::uint8_t>& qos = {},
                   const std::uint8_t* writer = kUserWriter) {
        Body b(little_);
        // 16 is the distance from just after that field to the inline QoS: reader 4, writer 4,
        // sequence 8. The payload begins there when there is no QoS.
        b.u16(0).u16(16).raw({0, 0, 0, 0}).raw(writer, 4).sequence(sequence).raw(qos).raw(payload);
        // 0x04 says a payload follows and is set even when `payload` is empty; 0x02 says an inline
        // QoS is present.
        return sub(0x15, b.bytes, static_cast<std::uint8_t>(0x04 | (qos.empty() ? 0 : 0x02)));
    }

    // Fragments are numbered from 1. A 20-byte sample in 8-byte fragments has three, 8 + 8 + 4, so
    // `first` = 4 lies past it.
    Datagram& fragment(std::uint32_t first, std::uint16_t count, std::uint16_t size,
                       std::uint32_t sample, const std::vector<std::uint8_t>& payload,
                       const std::vector<std::uint8_t>& qos = {}) {
        Body b(little_);
        // 28 is the 16 of a DATA plus first 4, count 2, size 2 and sample size 4.
        b.u16(0).u16(28).raw({0, 0, 0, 0}).raw(kUserWriter, 4).sequence(1).u32(first);
        b.u16(count).u16(size).u32(sample).raw(qos).raw(payload);
        return sub(0x16, b.bytes, qos.empty() ? 0 : 0x02);
    }

    Datagram& info_source(std::size_t length = 20) {
        return sub(0x0c, std::vector<std::uint8_t>(length, 0x01));
    }
    Datagram& pad(std::size_t length = 4) {
        return sub(0x01, std::vector<std::uint8_t>(length, 0));
    }
    Datagram& crypto_header(std::uint8_t id) { return sub(id, std::vector<std::uint8_t>(20, 7)); }
    // A footer counting `macs` receiver-specific MACs and holding `present` of them.
    Datagram& crypto_footer(std::uint8_t id, std::uint32_t macs = 0, int present = -1) {
        Body b(little_);
        b.raw(std::vector<std::uint8_t>(16, 9)).u32(macs);
        b.raw(std::vector<std::uint8_t>(20 * (present < 0 ? macs : present), 8));
        return sub(id, b.bytes);
    }
    Datagram& secure_body(std::uint32_t claimed, std::size_t actual) {
        Body b(little_);
        b.u32(claimed).raw(std::vector<std::uint8_t>(actual, 0x5a));
        return sub(0x30, b.bytes);
    }
    Datagram& raw(const std::vector<std::uint8_t>& bytes) {
        bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
        return *this;
    }

    // Encodes the fields of one body or parameter list. Its byte order is fixed at construction,
    // and for submessage fields it must match the datagram's.
    struct Body {
        bool little;
        std::vector<std::uint8_t> bytes;

        explicit Body(bool l) : little(l) {}
        Body& u16(std::uint16_t v) {
            std::vector<std::uint8_t> b;
            append16(b, v, little);
            return raw(b);
        }
        Body& u32(std::uint32_t v) {
            for (int i = 0; i < 4; ++i) {
                bytes.push_back(static_cast<std::uint8_t>(v >> (8 * (little ? i : 3 - i))));
            }
            return *this;
        }
        // The high word goes first in both byte orders; only the bytes within each word change.
        // Little-endian 1 is 00 00 00 00 01 00 00 00.
        Body& sequence(std::uint64_t v) {
            return u32(static_cast<std::uint32_t>(v >> 32)).u32(static_cast<std::uint32_t>(v));
        }
        Body& raw(const std::vector<std::uint8_t>& b) {
            bytes.insert(bytes.end(), b.begin(), b.end());
            return *this;
        }
        Body& raw(const std::uint8_t* b, std::size_t n) { return raw({b, b + n}); }
        Body& string(const std::string& s) {
            // The length counts the closing zero. Padding is measured from the start of this Body,
            // so its result must be placed at a multiple of four: "value" takes 4 + 6 bytes and 2
            // of padding.
            u32(static_cast<std::uint32_t>(s.size() + 1));
            bytes.insert(bytes.end(), s.begin(), s.end());
            bytes.push_back(0);
            while (bytes.size() % 4 != 0) bytes.push_back(0);
            return *this;
        }
    };

  private:
    static void append16(std::vector<std::uint8_t>& to, std::uint16_t v, bool little) {
        to.push_back(static_cast<std::uint8_t>(little ? v : v >> 8));
        to.push_back(static_cast<std::uint8_t>(little ? v >> 8 : v));
    }

    bool little_;
    std::vector<std::uint8_t> bytes_;
};

using Body = Datagram::Body;

// An inline QoS or a parameter list: the parameters given, then the sentinel.
std::vector<std::uint8_t> parameters(const std::vector<std::vector<std::uint8_t>>& list,
                                     bool sentinel = true) {
    Body b(true);
    for (const auto& p : list) b.raw(p);
    // Without the sentinel a reader walks on into the payload. After the key hash, the bytes 00 01
    // 00 00 01 02 03 04 read as an empty parameter 0x0100, then as 0x0201 with length 0x0403, far
    // past the end.
    if (sentinel) b.u16(0x0001).u16(0);
    return b.bytes;
}

std::vector<std::uint8_t> parameter(std::uint16_t pid, const std::vector<std::uint8_t>& value) {
    Body b(true);
    b.u16(pid).u16(static_cast<std::uint16_t>(value.size())).raw(value);
    return b.bytes;
}

// A participant announcement: PL_CDR_LE, then its parameters.
std::vector<std::uint8_t> announcement(const std::vector<std::vector<std::uint8_t>>& list) {
    Body b(true);
    b.raw({0x00, 0x03, 0x00, 0x00}).raw(parameters(list));
    return b.bytes;
}

// `count` is claimed and `present` is written, so properties(0xffffffff, 1) promises 4 billion
// entries in 36 bytes. A reader that reserved memory by the count would ask for far more than the
// datagram can fill.
std::vector<std::uint8_t> properties(std::uint32_t count, std::size_t present) {
    Body b(true);
    b.u32(count);
    for (std::size_t i = 0; i < present; ++i) b.string("dds.sec.name").string("value");
    return b.bytes;
}

// A data holder: its class, its properties, its binary properties.
std::vector<std::uint8_t> token(std::uint32_t property_count, std::uint32_t binary_count) {
    // A property count above 4 writes no properties, or token(0xffffffff, 0) would have to build 4
    // billion of them. Binary properties are counted but never written, so any binary_count but 0
    // is false.
    Body b(true);
    b.string("DDS:Auth:PKI-DH:1.0")
        .raw(properties(property_count, property_count > 4 ? 0 : property_count))
        .u32(binary_count);
    return b.bytes;
}

// An authentication message: two identities, three keys, its class, its data holders.
std::vector<std::uint8_t> handshake(std::uint32_t holders, const std::vector<std::uint8_t>& first) {
    // The 96 bytes stand for two identities of 24 bytes (GUID and sequence number) and three
    // 16-byte GUIDs. Only `first` is written as a holder, so `holders` above 1 is a false count.
    Body b(true);
    b.raw({0x00, 0x01, 0x00, 0x00}).raw(std::vector<std::uint8_t>(96, 0x11));
    b.string("dds.sec.auth").u32(holders).raw(first);
    return b.bytes;
}

struct Row {
    const char* name;
    std::vector<std::uint8_t> datagram;
    bool passes;
};

std::vector<Row> rows() {
    const std::vector<std::uint8_t> payload = {0x00, 0x01, 0x00, 0x00, 1, 2, 3, 4};
    const auto key_hash = parameter(0x0070, std::vector<std::uint8_t>(16, 0x33));
    // The 7-byte payload makes a body of 27 bytes. RTPS aligns submessages to four bytes, but
    // nothing follows this one, so it may pass.
    auto unpadded = Datagram().data(1, {0x00, 0x01, 0x00, 0x00, 1, 2, 3}).bytes();
    // The message header (20) and the submessage header (4) come before its body, so begin() + 24
    // below takes the bare body, to be wrapped again with a length of 0.
    const auto heartbeat = Datagram().heartbeat(1, 2).bytes();
    auto trailing = Datagram().heartbeat(1, 1).bytes();
    trailing.insert(trailing.end(), {0, 0});
    // Some rows pin the limits. A gap may be 2^24 wide when it starts at sample 1, but one from 5
    // to 5 + 2^20 + 1 is refused. A heartbeat may end at kHighestSequence and not one later. The
    // 257 bits come with nine words, room for 288, so it is the bit count itself that is refused.
    // An inline QoS with no payload after it is refused for whole samples and fragments alike.
    return {
        // What honest peers send.
        {"only_a_header", Datagram().bytes(), true},
        {"a_sample_then_statistics", Datagram().data(7, payload).statistics().bytes(), true},
        {"a_sample_with_inline_qos", Datagram().data(7, payload, parameters({key_hash})).bytes(),
         true},
        {"a_big_endian_heartbeat", Datagram(kEprosima, false).heartbeat(1, 100).bytes(), true},
        {"the_heartbeat_of_an_empty_writer", Datagram().heartbeat(1, 0).bytes(), true},
        {"a_heartbeat_at_the_highest_sequence",
         Datagram().heartbeat(kHighestSequence, kHighestSequence).bytes(), true},
        {"a_gap_with_a_bitmap", Datagram().gap(5, 9, 40, 2).bytes(), true},
        {"a_wide_gap_from_the_first_sample", Datagram().gap(1, 1 << 24).bytes(), true},
        {"an_acknack_of_nothing_yet", Datagram().acknack(0, 0, 0).bytes(), true},
        {"an_acknack_with_a_bitmap", Datagram().acknack(3, 64, 2).bytes(), true},
        {"a_fragment", Datagram().fragment(2, 1, 8, 20, payload).bytes(), true},
        {"an_info_source_then_a_sample", Datagram().info_source().data(1, payload).bytes(), true},
        {"a_last_submessage_to_the_end",
         Datagram().pad().sub(0x07, {heartbeat.begin() + 24, heartbeat.end()}, 0, 0).bytes(), true},
        {"a_last_submessage_unpadded", unpadded, true},
        {"another_vendors_0x80_in_the_middle",
         Datagram(kCyclone).sub(0x80, {1, 2, 3, 4}).heartbeat(1, 1).bytes(), true},
        {"a_protected_message",
         Datagram().crypto_header(0x33).secure_body(12, 12).crypto_footer(0x34, 1).bytes(), true},
        {"a_protected_message_then_statistics",
         Datagram()
             .crypto_header(0x33)
             .secure_body(12, 12)
             .crypto_footer(0x34)
             .statistics()
             .bytes(),
         true},
        {"a_protected_submessage",
         Datagram()
             .info_source()
             .crypto_header(0x31)
             .secure_body(8, 8)
             .crypto_footer(0x32)
             .heartbeat(1, 3)
             .bytes(),
         true},
        {"a_signed_submessage",
         Datagram().crypto_header(0x31).heartbeat(1, 3).crypto_footer(0x32).bytes(), true},
        {"a_participant_announcement",
         Datagram()
             .data(1,
                   announcement(
                       {parameter(0x0059, properties(2, 2)), parameter(0x1001, token(1, 0))}),
                   {}, kParticipantWriter)
             .bytes(),
         true},
        {"a_handshake", Datagram().data(1, handshake(1, token(2, 0)), {}, kHandshakeWriter).bytes(),
         true},

        // What must not reach Fast DDS.
        {"not_rtps", {'R', 'T', 'P', 'X', 2, 3, 1, 15, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, false},
        {"shorter_than_a_header", {'R', 'T', 'P', 'S', 2, 3}, false},
        {"statistics_then_another_submessage", Datagram().statistics().pad().bytes(), false},
        {"statistics_of_another_size", Datagram().statistics(52).bytes(), false},
        {"statistics_before_a_sample", Datagram().statistics().data(1, payload).bytes(), false},
        {"a_submessage_longer_than_the_message", Datagram().sub(0x07, {1, 2, 3, 4}, 0, 200).bytes(),
         false},
        {"bytes_after_the_last_submessage", trailing, false},
        {"a_heartbeat_from_2_to_the_32_minus_1", Datagram().heartbeat(kAbsurd, kAbsurd).bytes(),
         false},
        {"a_heartbeat_with_a_high_word_of_0x7fffffff",
         Datagram().heartbeat(1, std::uint64_t{0x7fffffff} << 32).bytes(), false},
        {"a_heartbeat_past_the_highest_sequence",
         Datagram().heartbeat(1, kHighestSequence + 1).bytes(), false},
        {"a_heartbeat_from_zero", Datagram().heartbeat(0, 5).bytes(), false},
        {"a_heartbeat_whose_first_is_past_its_last", Datagram().heartbeat(10, 5).bytes(), false},
        {"a_heartbeat_cut_short", Datagram().sub(0x07, std::vector<std::uint8_t>(20, 0)).bytes(),
         false},
        {"a_gap_from_zero", Datagram().gap(0, 3).bytes(), false},
        {"a_gap_ending_before_it_starts", Datagram().gap(9, 3).bytes(), false},
        {"a_gap_wider_than_can_be_held", Datagram().gap(5, 5 + (1 << 20) + 1).bytes(), false},
        {"a_gap_of_257_bits", Datagram().gap(5, 6, 257, 9).bytes(), false},
        {"a_gap_without_its_bitmap", Datagram().gap(5, 6, 64, 1).bytes(), false},
        {"an_acknack_without_its_bitmap", Datagram().acknack(3, 33, 1).bytes(), false},
        {"a_sample_numbered_zero", Datagram().data(0, payload).bytes(), false},
        {"a_sample_whose_inline_qos_has_no_end",
         Datagram().data(1, payload, parameters({key_hash}, false)).bytes(), false},
        {"a_sample_with_inline_qos_and_no_payload",
         Datagram().data(1, {}, parameters({key_hash})).bytes(), false},
        {"a_fragment_with_inline_qos_and_no_payload",
         Datagram().fragment(1, 1, 8, 20, {}, parameters({key_hash})).bytes(), false},
        {"a_fragment_numbered_zero", Datagram().fragment(0, 1, 8, 20, payload).bytes(), false},
        {"a_fragment_past_its_sample", Datagram().fragment(4, 1, 8, 20, payload).bytes(), false},
        {"an_announcement_counting_4_billion_properties",
         Datagram()
             .data(1, announcement({parameter(0x0059, properties(0xffffffff, 1))}), {},
                   kParticipantWriter)
             .bytes(),
         false},
        {"an_announcement_whose_identity_token_counts_4_billion",
         Datagram()
             .data(1, announcement({parameter(0x1001, token(0xffffffff, 0))}), {},
                   kParticipantWriter)
             .bytes(),
         false},
        {"an_announcement_whose_parameters_run_past_it",
         Datagram()
             .data(1, {0x00, 0x03, 0, 0, 0x59, 0, 0xff, 0x00}, {}, kParticipantWriter)
             .bytes(),
         false},
        {"a_handshake_counting_4_billion_holders",
         Datagram().data(1, handshake(0xffffffff, token(0, 0)), {}, kHandshakeWriter).bytes(),
         false},
        {"a_handshake_whose_binary_properties_count_4_billion",
         Datagram().data(1, handshake(1, token(0, 0xffffffff)), {}, kHandshakeWriter).bytes(),
         false},
        {"an_info_source_of_the_wrong_length", Datagram().info_source(16).bytes(), false},
        {"a_protected_message_prefix_not_first",
         Datagram().pad().crypto_header(0x33).secure_body(4, 4).crypto_footer(0x34).bytes(), false},
        {"a_protected_message_without_its_postfix",
         Datagram().crypto_header(0x33).secure_body(4, 4).bytes(), false},
        {"a_protected_submessage_without_its_postfix",
         Datagram().crypto_header(0x31).heartbeat(1, 3).bytes(), false},
        {"a_postfix_without_its_prefix", Datagram().heartbeat(1, 3).crypto_footer(0x32).bytes(),
         false},
    };
}

TEST(DatagramScreen, PassesWhatHonestPeersSendAndRefusesWhatFastDdsMustNotRead) {
    for (const auto& row : rows()) {
        const auto bytes = row.datagram;
        // Null means the datagram may pass; otherwise it is a text naming the fault, shown when a
        // row expected to pass is refused.
        const char* fault = screen_datagram(bytes.data(), bytes.size());
        EXPECT_EQ(fault == nullptr, row.passes)
            << row.name << ": " << (fault != nullptr ? fault : "passed");
    }
}

// The one datagram that aborted every Fast DDS 2.9.1 participant it reached: a header, the
// statistics submessage, then any submessage at all; 84 bytes.
TEST(DatagramScreen, RefusesTheStatisticsDatagramWhateverFollows) {
    // An int, since a std::uint8_t would wrap from 255 to 0 and the loop would not end.
    for (int id = 0; id < 256; ++id) {
        auto bytes = Datagram().statistics().bytes();
        // A bare submessage header: the id, the little-endian flag and a length of 0. With the
        // 20-byte header and 4 + 56 bytes of statistics that makes 84.
        bytes.insert(bytes.end(), {static_cast<std::uint8_t>(id), 0x01, 0x00, 0x00});
        ASSERT_EQ(bytes.size(), 84u);
        EXPECT_NE(screen_datagram(bytes.data(), bytes.size()), nullptr) << "followed by " << id;
    }
}

TEST(DatagramScreen, PassesEveryDatagramCapturedFromARealBus) {
    std::size_t screened = 0;
    for (const auto& entry : std::filesystem::directory_iterator(CAPTURED_DATAGRAMS_DIR)) {
        // The folder also holds datagrams without this prefix, such as the heartbeat from 2^32 -
        // 1, a kind the rows above expect to be refused.
        if (entry.path().filename().string().rfind("captured-", 0) != 0) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
        const char* fault = screen_datagram(bytes.data(), bytes.size());
        // The message is built only when the check fails, and then `fault` is not null.
        EXPECT_EQ(fault, nullptr) << entry.path().filename() << ": " << fault;
        ++screened;
    }
    // An empty folder would otherwise pass with nothing screened.
    EXPECT_GT(screened, 20u) << "the captured datagrams are missing from " CAPTURED_DATAGRAMS_DIR;
}

}  // namespace
