// The receive-side rewrite of fragments whose sample is larger than a receiver takes: the
// datagrams are built here as a peer would send them, little- or big-endian.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "OversizedFragments.hpp"

namespace {

using korvan::rtps::announces_oversized;
using korvan::rtps::gap_oversized_fragments;

// The limit is inclusive: a sample of exactly 1000 bytes passes untouched, one of 1001 is
// rewritten. The cases below sit on both sides of it.
constexpr std::uint32_t kLimit = 1000;
constexpr std::uint8_t kDataFrag = 0x16;
constexpr std::uint8_t kGap = 0x08;
constexpr std::uint8_t kInfoSource = 0x0c;
constexpr std::uint8_t kHeartbeat = 0x07;

// Builds a datagram by appending: the constructor writes the RTPS header and each builder adds one
// submessage. The builders return the message itself, so calls chain in wire order.
struct Message {
    std::vector<std::uint8_t> bytes;

    // The GUID prefix is one byte repeated 12 times, so a single byte is enough to tell later
    // which source a sample was attributed to.
    explicit Message(std::uint8_t prefix_byte) {
        for (char c : std::string("RTPS")) bytes.push_back(static_cast<std::uint8_t>(c));
        bytes.insert(bytes.end(), {2, 3, 0x01, 0x0f});
        bytes.insert(bytes.end(), 12, prefix_byte);
    }
    // Writes in the byte order the submessage's flag declares: 72 becomes 48 00 in little endian
    // and 00 48 in big endian.
    void u16(std::uint16_t v, bool little) {
        bytes.push_back(static_cast<std::uint8_t>(little ? v : v >> 8));
        bytes.push_back(static_cast<std::uint8_t>(little ? v >> 8 : v));
    }
    void u32(std::uint32_t v, bool little) {
        for (int i = 0; i < 4; ++i) {
            bytes.push_back(static_cast<std::uint8_t>(v >> (8 * (little ? i : 3 - i))));
        }
    }
    // A DATA_FRAG of sample `sequence` announcing `sample_size`, carrying 40 payload bytes;
    // `length_zero` marks it as running to the end of the message.
    Message& fragment(std::uint32_t sample_size, std::uint32_t sequence, bool little = true,
                      bool length_zero = false) {
        bytes.push_back(kDataFrag);
        bytes.push_back(little ? 0x01 : 0x00);
        // 32 bytes of fields from extraFlags to sampleSize, then 40 of payload. A length of 0
        // means "to the end of the message", so such a fragment must be the last one appended.
        u16(length_zero ? 0 : 32 + 40, little);
        u16(0, little);                                       // extraFlags
        // Counted from just after this field: 4 + 4 + 8 + 4 + 2 + 2 + 4 = 28, which lands on the
        // payload, as there is no inline QoS.
        u16(28, little);                                      // octetsToInlineQos
        u32(0x00000000, little);                              // readerId: any
        bytes.insert(bytes.end(), {0x00, 0x00, 0x01, 0x03});  // writerId
        u32(0, little);                                       // writerSN high
        u32(sequence, little);                                // writerSN low
        u32(1, little);                                       // fragmentStartingNum
        u16(1, little);                                       // fragmentsInSubmessage
        u16(40, little);                                      // fragmentSize
        u32(sample_size, little);                             // sampleSize
        bytes.insert(bytes.end(), 40, 0xEE);
        return *this;
    }
    // Changes the source of the submessages after it: a fragment that follows belongs to this
    // prefix, not the header's. It takes 24 bytes, 4 of header and 20 of body.
    Message& info_source(std::uint8_t prefix_byte) {
        bytes.insert(bytes.end(), {kInfoSource, 0x01, 20, 0});
        bytes.insert(bytes.end(), {0, 0, 0, 0, 2, 3, 0x01, 0x0f});
        bytes.insert(bytes.end(), 12, prefix_byte);
        return *this;
    }
    Message& heartbeat() {
        bytes.insert(bytes.end(), {kHeartbeat, 0x01, 28, 0});
        bytes.insert(bytes.end(), 28, 0x11);
        return *this;
    }
};

// The RTPS header: 4 bytes of magic, 2 of version, 2 of vendor and 12 of GUID prefix.
constexpr std::size_t kFirstSubmessage = 20;
constexpr std::size_t kFragmentBytes = 4 + 32 + 40;

// `gaps` and `sequences` run in parallel, one entry per rewritten fragment in message order; both
// are empty when nothing may change.
struct Case {
    const char* name;
    Message message;
    // Offsets of the submessages that must come out as GAPs, with the GUID prefix byte and
    // sequence each names.
    std::vector<std::size_t> gaps;
    std::uint8_t prefix;
    std::vector<std::uint32_t> sequences;
};

// The sizes of 1u << 30 also catch a wrong byte order: read backwards they give 64, which is under
// the limit. In the last case the oversized fragment starts at 20 + 32 + 76 = 128, behind a
// heartbeat and a fragment exactly at the limit.
std::vector<Case> cases() {
    return {
        {"over_the_limit", Message(0xA1).fragment(kLimit + 1, 7), {kFirstSubmessage}, 0xA1, {7}},
        {"at_the_limit", Message(0xA1).fragment(kLimit, 7), {}, 0xA1, {}},
        {"big_endian", Message(0xA1).fragment(1u << 30, 9, false), {kFirstSubmessage}, 0xA1, {9}},
        {"running_to_the_end",
         Message(0xA1).fragment(1u << 30, 5, true, true),
         {kFirstSubmessage},
         0xA1,
         {5}},
        {"after_info_source",
         Message(0xA1).info_source(0xB2).fragment(kLimit + 1, 3),
         {kFirstSubmessage + 24},
         0xB2,
         {3}},
        {"second_of_two",
         Message(0xA1).heartbeat().fragment(kLimit, 1).fragment(kLimit * 2, 2),
         {kFirstSubmessage + 32 + kFragmentBytes},
         0xA1,
         {2}},
    };
}

std::uint32_t le32(const std::uint8_t* at) {
    // The top byte is cast before its shift because a promoted int would overflow into the sign
    // bit from 0x80 up.
    return at[0] | at[1] << 8 | at[2] << 16 | static_cast<std::uint32_t>(at[3]) << 24;
}
std::uint32_t be32(const std::uint8_t* at) {
    return at[3] | at[2] << 8 | at[1] << 16 | static_cast<std::uint32_t>(at[0]) << 24;
}

TEST(OversizedFragments, BecomeAGapForTheirSampleAndNothingElseChanges) {
    for (auto& c : cases()) {
        SCOPED_TRACE(c.name);
        const std::vector<std::uint8_t> original = c.message.bytes;
        std::vector<std::uint8_t> bytes = original;
        // Asked before the rewrite, while the oversized sizes are still in the message.
        EXPECT_EQ(announces_oversized(bytes.data(), bytes.size(), kLimit), !c.gaps.empty());
        const auto samples = gap_oversized_fragments(bytes.data(), bytes.size(), kLimit);
        // Fatal on a mismatch, since the loop below indexes both lists with the same i.
        ASSERT_EQ(samples.size(), c.gaps.size());
        std::vector<bool> rewritten(bytes.size(), false);
        for (std::size_t i = 0; i < samples.size(); ++i) {
            const std::uint8_t* gap = bytes.data() + c.gaps[i];
            // The GAP is decoded by its own flag, so its fields must be in the byte order it
            // declares.
            const bool little = (gap[1] & 1) != 0;
            const auto u32 = [&](std::size_t at) {
                return little ? le32(gap + at) : be32(gap + at);
            };
            EXPECT_EQ(gap[0], kGap);
            EXPECT_EQ(gap[2] | gap[3] << 8, original[c.gaps[i] + 2] | original[c.gaps[i] + 3] << 8)
                << "the submessage keeps its length";
            EXPECT_EQ(u32(4), 0u) << "reader";
            // An entity id is four plain bytes with no byte order, so it is read the same way in
            // both.
            EXPECT_EQ(be32(gap + 8), 0x00000103u) << "writer";
            EXPECT_EQ(u32(12), 0u);
            EXPECT_EQ(u32(16), c.sequences[i]) << "gapStart";
            // A GAP covers gapStart up to the base minus one, plus the bits set. For sequence 7
            // that is start 7, base 8 and no bits: sample 7 alone.
            EXPECT_EQ(u32(24), c.sequences[i] + 1) << "gapList's base";
            EXPECT_EQ(u32(28), 0u) << "gapList's bits";
            // 4 bytes of header and 28 of GAP body. The rest of the old fragment, from its
            // sampleSize at offset 32 on, must stay as it was.
            for (std::size_t at = c.gaps[i]; at < c.gaps[i] + 32; ++at) rewritten[at] = true;

            EXPECT_EQ(samples[i].sequence, c.sequences[i]);
            // `writer` is a whole GUID: bytes 0 to 11 are the prefix, 12 to 15 the writer's entity
            // id.
            EXPECT_EQ(samples[i].writer[0], c.prefix);
            EXPECT_EQ(samples[i].writer[11], c.prefix);
            EXPECT_EQ(samples[i].writer[15], 0x03);
            EXPECT_GT(samples[i].size, kLimit);
        }
        for (std::size_t at = 0; at < bytes.size(); ++at) {
            if (!rewritten[at]) {
                ASSERT_EQ(bytes[at], original[at]) << "byte " << at;
            }
        }
    }
}

// What Fast DDS would refuse to read is left for it to refuse, and what is signed for it to check.
TEST(OversizedFragments, AMessageThatCannotBeReadOrIsProtectedIsLeftAsItIs) {
    std::vector<std::vector<std::uint8_t>> unreadable;
    auto truncated = Message(0xA1).fragment(1u << 30, 1).bytes;
    // The length still claims 72 bytes where 71 remain.
    truncated.resize(truncated.size() - 1);
    unreadable.push_back(truncated);
    auto not_rtps = Message(0xA1).fragment(1u << 30, 1).bytes;
    not_rtps[0] = 'X';
    unreadable.push_back(not_rtps);
    auto short_fragment = Message(0xA1).bytes;
    // Complete by its own length, but 28 bytes end just before sampleSize, which needs bytes 28 to
    // 31 of the body.
    short_fragment.insert(short_fragment.end(), {kDataFrag, 0x01, 28, 0});
    short_fragment.insert(short_fragment.end(), 28, 0xFF);
    unreadable.push_back(short_fragment);
    unreadable.push_back({'R', 'T', 'P', 'S'});
    // Signed by DDS Security, the message or the submessage: a rewrite would break the signature.
    for (const std::uint8_t prefix : {0x33, 0x31}) {
        auto signed_message = Message(0xA1).bytes;
        signed_message.insert(signed_message.end(), {prefix, 0x01, 8, 0});
        signed_message.insert(signed_message.end(), 8, 0x22);
        const auto fragment = Message(0xA1).fragment(1u << 30, 1).bytes;
        // Skips the second message's 20-byte header. The fragment is well formed and oversized, so
        // only the prefix ahead of it keeps it from being rewritten.
        signed_message.insert(signed_message.end(), fragment.begin() + 20, fragment.end());
        unreadable.push_back(signed_message);
    }
    // Taken by value because the rewrite works in place.
    for (auto bytes : unreadable) {
        const auto original = bytes;
        EXPECT_FALSE(announces_oversized(bytes.data(), bytes.size(), kLimit));
        EXPECT_TRUE(gap_oversized_fragments(bytes.data(), bytes.size(), kLimit).empty());
        EXPECT_EQ(bytes, original);
    }
}

}  // namespace
