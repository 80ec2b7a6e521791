// What every reader of RTPS datagrams here (the UDP guards, the discovery gate, the announcements)
// shares: the sizes and ids of RTPS 2.3 (sections 8.3 and 9.4) and DDS Security 1.1 (section
// 7.3.7), and numbers in the byte order a submessage's flag gives.
#pragma once

#include <cstddef>
#include <cstdint>

namespace korvan::rtps {

constexpr std::size_t kHeaderSize = 20;  // "RTPS", version, vendor, GUID prefix
constexpr std::size_t kSubmessageHeaderSize = 4;

constexpr std::uint8_t kPad = 0x01;
constexpr std::uint8_t kHeartbeat = 0x07;
constexpr std::uint8_t kGap = 0x08;
constexpr std::uint8_t kInfoTimestamp = 0x09;
constexpr std::uint8_t kInfoSource = 0x0c;
constexpr std::uint8_t kData = 0x15;
constexpr std::uint8_t kDataFrag = 0x16;
constexpr std::uint8_t kSecurePrefix = 0x31;
constexpr std::uint8_t kSecurePostfix = 0x32;
constexpr std::uint8_t kSecureRtpsPrefix = 0x33;

constexpr std::uint8_t kLittleEndianFlag = 0x01;
constexpr std::uint8_t kInlineQosFlag = 0x02;  // DATA and DATA_FRAG
constexpr std::uint8_t kDataFlag = 0x04;       // DATA

constexpr std::size_t kPrefixSize = 12;
// The writer of participant announcements (SPDP).
constexpr std::uint8_t kSpdpWriter[4] = {0x00, 0x01, 0x00, 0xc2};
constexpr std::uint16_t kPidSentinel = 0x0001;
constexpr std::uint16_t kPidParticipantGuid = 0x0050;

constexpr std::size_t kInfoSourceLength = 20;

struct Endian {
    bool little;

    std::uint32_t u32(const std::uint8_t* at) const {
        std::uint32_t value = 0;
        for (int i = 0; i < 4; ++i) {
            value |= std::uint32_t{at[little ? i : 3 - i]} << (8 * i);
        }
        return value;
    }
    std::uint16_t u16(const std::uint8_t* at) const {
        return static_cast<std::uint16_t>(little ? at[0] | at[1] << 8 : at[1] | at[0] << 8);
    }
    void put_u32(std::uint8_t* at, std::uint32_t value) const {
        for (int i = 0; i < 4; ++i) {
            at[little ? i : 3 - i] = static_cast<std::uint8_t>(value >> (8 * i));
        }
    }
    // A sequence number is its signed high 32 bits, then its low ones: read unsigned, a negative
    // one is larger than any that passes.
    std::uint64_t sequence(const std::uint8_t* at) const {
        return std::uint64_t{u32(at)} << 32 | u32(at + 4);
    }
    void put_sequence(std::uint8_t* at, std::uint64_t sequence) const {
        put_u32(at, static_cast<std::uint32_t>(sequence >> 32));
        put_u32(at + 4, static_cast<std::uint32_t>(sequence));
    }
};

}  // namespace korvan::rtps
