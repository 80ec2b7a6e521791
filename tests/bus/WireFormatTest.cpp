// The encoding of korvan::BusMessage that every peer relies on, and the reads of samples that
// come from the wire, which must survive anything.
#include "WireFormat.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>

#include "FieldEqualsFilter.hpp"

namespace {

using namespace korvan;

// Three bytes, so the sample ends off a 4-byte boundary and an encoder that padded its tail would
// no longer match kGolden.
const std::uint8_t kPayload[] = {0x55, 0xAA, 0x55};

wire::MessageView sample_view() {
    return {"src", "dest1", "", "e", "xy", kPayload, sizeof kPayload};
}

// encoded_size alone sizes the buffer and encode fills it, so a disagreement between the two shows
// up when the bytes are compared.
std::vector<std::uint8_t> encode(const wire::MessageView& view) {
    std::vector<std::uint8_t> out(wire::encoded_size(view));
    wire::encode(view, out.data());
    return out;
}

// Plain CDR, little endian: each string is a 4-aligned length counting its NUL, then the bytes.
const std::vector<std::uint8_t> kGolden = {
    0x00, 0x01, 0x00, 0x00,                                       // encapsulation CDR_LE
    4,    0,    0,    0,    's',  'r',  'c',  0,                  // source
    6,    0,    0,    0,    'd',  'e',  's',  't', '1', 0, 0, 0,  // dest + padding
    1,    0,    0,    0,    0,    0,    0,    0,                  // type "" + padding
    2,    0,    0,    0,    'e',  0,    0,    0,                  // extra1
    3,    0,    0,    0,    'x',  'y',  0,    0,                  // extra2 + padding
    3,    0,    0,    0,    0x55, 0xAA, 0x55,                     // data
};

TEST(WireFormat, EncodesPlainLittleEndianCdr) {
    EXPECT_EQ(encode(sample_view()), kGolden);
}

TEST(WireFormat, DecodesWhatItEncodes) {
    wire::Message message;
    ASSERT_TRUE(wire::decode(kGolden.data(), kGolden.size(), message));
    EXPECT_EQ(message.source, "src");
    EXPECT_EQ(message.dest, "dest1");
    EXPECT_EQ(message.type, "");
    EXPECT_EQ(message.extra1, "e");
    EXPECT_EQ(message.extra2, "xy");
    EXPECT_EQ(message.data, std::vector<std::uint8_t>(kPayload, kPayload + 3));
}

// Padding counts from the start of the buffer, which works because the header is itself 4 bytes.
// "a" ends at byte 10, so two zeros bring the next length to byte 12. Only the low byte of a
// length is written, enough for these short texts.
TEST(WireFormat, DecodesBigEndianFromOtherWriters) {
    std::vector<std::uint8_t> big = {0x00, 0x00, 0x00, 0x00};
    for (const char* text : {"a", "bb", "", "", ""}) {
        while (big.size() % 4 != 0) big.push_back(0);
        const std::uint32_t length = static_cast<std::uint32_t>(std::strlen(text) + 1);
        big.insert(big.end(), {0, 0, 0, static_cast<std::uint8_t>(length)});
        big.insert(big.end(), text, text + length);
    }
    while (big.size() % 4 != 0) big.push_back(0);
    big.insert(big.end(), {0, 0, 0, 2, 0xDE, 0xAD});
    wire::Message message;
    ASSERT_TRUE(wire::decode(big.data(), big.size(), message));
    EXPECT_EQ(message.source, "a");
    EXPECT_EQ(message.dest, "bb");
    EXPECT_EQ(message.data, (std::vector<std::uint8_t>{0xDE, 0xAD}));
}

// Zero is left out of the texts because a NUL ends them, while the payload does hold it. 70000
// bytes also need more than 16 bits of length.
TEST(WireFormat, KeepsEveryByteOfTextsAndPayload) {
    std::string every_byte;
    for (int v = 1; v < 256; ++v) every_byte.push_back(static_cast<char>(v));
    std::vector<std::uint8_t> payload(70000);
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i);
    const auto bytes =
        encode({every_byte, "d", "t", "", every_byte, payload.data(), payload.size()});
    wire::Message message;
    ASSERT_TRUE(wire::decode(bytes.data(), bytes.size(), message));
    EXPECT_EQ(message.source, every_byte);
    EXPECT_EQ(message.extra2, every_byte);
    EXPECT_EQ(message.data, payload);
}

// Runs from no bytes at all to 54 of the 55, where only the last payload byte is missing.
TEST(WireFormat, RejectsEveryTruncation) {
    wire::Message message;
    for (std::size_t length = 0; length < kGolden.size(); ++length) {
        EXPECT_FALSE(wire::decode(kGolden.data(), length, message)) << "length " << length;
    }
}

// The lengths sit at byte 4, right after the header, and at byte 48, after the five padded texts.
// 0xFFFFFFFF is the largest length the field holds, and adding a position to it in 32 bits would
// wrap round to a small number.
TEST(WireFormat, RejectsLengthsBeyondTheSampleWithoutAllocating) {
    const std::size_t kSourceLength = 4, kDataLength = 48;
    for (std::size_t at : {kSourceLength, kDataLength}) {
        auto bytes = kGolden;
        bytes[at] = bytes[at + 1] = bytes[at + 2] = bytes[at + 3] = 0xFF;
        wire::Message message;
        EXPECT_FALSE(wire::decode(bytes.data(), bytes.size(), message)) << "at " << at;
    }
    // Reading dest means stepping over source, so a source length of 255 in a 55-byte sample has
    // to stop that read too.
    auto bytes = kGolden;
    bytes[kSourceLength] = 0xFF;
    EXPECT_FALSE(wire::read_field(bytes.data(), bytes.size(), wire::Field::dest));
}

// Byte 1 tells the encodings apart: the other cases decode 0 as big endian and 1 as little endian,
// and these values must be refused although the rest of the sample is well formed.
TEST(WireFormat, RejectsUnknownEncapsulations) {
    for (std::uint8_t kind : {0x02, 0x03, 0x08, 0x0A, 0xFF}) {
        auto bytes = kGolden;
        bytes[1] = kind;
        wire::Message message;
        EXPECT_FALSE(wire::decode(bytes.data(), bytes.size(), message)) << int{kind};
    }
}

// The cut at 22 bytes is the header's 4, the source's 8, then dest's length of 4 and its 6 bytes
// with the NUL. Its two padding bytes are already gone, so the read must not ask for them.
TEST(WireFormat, ReadsOneFieldAlone) {
    const std::pair<wire::Field, const char*> cases[] = {{wire::Field::source, "src"},
                                                         {wire::Field::dest, "dest1"},
                                                         {wire::Field::type, ""},
                                                         {wire::Field::extra1, "e"},
                                                         {wire::Field::extra2, "xy"}};
    for (const auto& [field, expected] : cases) {
        EXPECT_EQ(wire::read_field(kGolden.data(), kGolden.size(), field), expected);
    }
    // The dest is readable even when the sample is cut right after it.
    EXPECT_EQ(wire::read_field(kGolden.data(), 22, wire::Field::dest), "dest1");
}

// No field means the expression must not be parsed, and value is then not looked at.
struct FilterCase {
    const char* expression;
    std::optional<wire::Field> field;
    const char* value;
};

// Refusal covers other operators, parameters, the payload field, a different letter case and a
// doubled quote, which is not unescaped.
TEST(FieldEqualsFilter, ParsesOnlyTheSimpleForm) {
    const FilterCase cases[] = {
        {"dest = 'Gnss_Hardware_Service'", wire::Field::dest, "Gnss_Hardware_Service"},
        {"dest='x'", wire::Field::dest, "x"},
        {"  source   =  'a b'  ", wire::Field::source, "a b"},
        {"type = ''", wire::Field::type, ""},
        {"extra2 = 'q'", wire::Field::extra2, "q"},
        {"dest = 'a' AND type = 'b'", std::nullopt, ""},
        {"dest <> 'a'", std::nullopt, ""},
        {"dest = %0", std::nullopt, ""},
        {"dest = 'unterminated", std::nullopt, ""},
        {"data = 'x'", std::nullopt, ""},
        {"Dest = 'x'", std::nullopt, ""},
        {"dest = 'a''b'", std::nullopt, ""},
        {"", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_field_equals(c.expression);
        ASSERT_EQ(parsed.has_value(), c.field.has_value()) << c.expression;
        if (parsed) {
            EXPECT_EQ(parsed->field, *c.field) << c.expression;
            EXPECT_EQ(parsed->value, c.value) << c.expression;
        }
    }
}

}  // namespace
