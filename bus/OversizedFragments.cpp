#include "OversizedFragments.hpp"

#include <cstring>

#include "Rtps.hpp"

namespace korvan::rtps {
namespace {

// RTPS 2.3, sections 8.3.3 and 9.4.5.
constexpr std::size_t kPrefixAt = 8;
// INFO_SRC: unused, version, vendor, then the GUID prefix.
constexpr std::size_t kInfoSourcePrefix = 8;
// DATA_FRAG: extraFlags, octetsToInlineQos, readerId, writerId, writerSN, fragmentStartingNum,
// fragmentsInSubmessage, fragmentSize, then sampleSize.
constexpr std::size_t kFragReaderId = 4;
constexpr std::size_t kFragWriterId = 8;
constexpr std::size_t kFragSequence = 12;
constexpr std::size_t kFragSampleSize = 28;
constexpr std::size_t kFragMinLength = 32;

// Walks the submessages as Fast DDS's receiver does, and calls `on_fragment` with the offset of
// each DATA_FRAG long enough to be one, its endianness and the GUID prefix it comes from. A
// protected one is left alone even when it is only signed: a rewrite would break its signature.
template <typename OnFragment>
void for_each_fragment(const std::uint8_t* message, std::size_t size, OnFragment on_fragment) {
    if (size < kHeaderSize || std::memcmp(message, "RTPS", 4) != 0) {
        return;
    }
    const std::uint8_t* source = message + kPrefixAt;
    std::size_t at = kHeaderSize;
    bool protected_next = false;
    while (at + kSubmessageHeaderSize <= size) {
        const std::uint8_t id = message[at];
        if (id == kSecureRtpsPrefix) {
            return;
        }
        const Endian endian{(message[at + 1] & kLittleEndianFlag) != 0};
        std::size_t length = endian.u16(message + at + 2);
        const std::size_t body = at + kSubmessageHeaderSize;
        if (body + length > size) {
            return;
        }
        // Zero means "to the end of the message", except for these two.
        if (length == 0 && id != kPad && id != kInfoTimestamp) {
            length = size - body;
        }
        if (id == kInfoSource && length == kInfoSourceLength) {
            source = message + body + kInfoSourcePrefix;
        } else if (id == kDataFrag && length >= kFragMinLength && !protected_next) {
            on_fragment(at, endian, source);
        }
        protected_next = id == kSecurePrefix;
        at = body + ((length + 3) & ~std::size_t{3});
    }
}

std::uint32_t sample_size(const std::uint8_t* message, std::size_t at, const Endian& endian) {
    return endian.u32(message + at + kSubmessageHeaderSize + kFragSampleSize);
}

// The gap [sequence, sequence + 1) in the place of the fragment, keeping its length: Fast DDS
// reads a GAP's fields (readerId, writerId, gapStart, and a gapList of bitmapBase and numBits
// with no bitmap) and skips the rest of the submessage.
void write_gap(std::uint8_t* submessage, const Endian& endian, std::uint64_t sequence) {
    std::uint8_t* body = submessage + kSubmessageHeaderSize;
    std::uint8_t reader[4];
    std::uint8_t writer[4];
    std::memcpy(reader, body + kFragReaderId, 4);
    std::memcpy(writer, body + kFragWriterId, 4);
    submessage[0] = kGap;
    submessage[1] = endian.little ? kLittleEndianFlag : 0;
    std::memcpy(body, reader, 4);
    std::memcpy(body + 4, writer, 4);
    endian.put_sequence(body + 8, sequence);
    endian.put_sequence(body + 16, sequence + 1);
    endian.put_u32(body + 24, 0);
}

}  // namespace

bool announces_oversized(const std::uint8_t* message, std::size_t size, std::uint32_t limit) {
    bool found = false;
    for_each_fragment(message, size,
                      [&](std::size_t at, const Endian& endian, const std::uint8_t*) {
                          found = found || sample_size(message, at, endian) > limit;
                      });
    return found;
}

std::vector<OversizedSample> gap_oversized_fragments(std::uint8_t* message, std::size_t size,
                                                     std::uint32_t limit) {
    std::vector<OversizedSample> oversized;
    for_each_fragment(message, size,
                      [&](std::size_t at, const Endian& endian, const std::uint8_t* source) {
                          const std::uint32_t announced = sample_size(message, at, endian);
                          if (announced <= limit) {
                              return;
                          }
                          std::uint8_t* submessage = message + at;
                          const std::uint8_t* body = submessage + kSubmessageHeaderSize;
                          OversizedSample sample;
                          std::memcpy(sample.writer.data(), source, kPrefixSize);
                          std::memcpy(sample.writer.data() + kPrefixSize, body + kFragWriterId, 4);
                          sample.sequence = endian.sequence(body + kFragSequence);
                          sample.size = announced;
                          oversized.push_back(sample);
                          write_gap(submessage, endian, sample.sequence);
                      });
    return oversized;
}

}  // namespace korvan::rtps
