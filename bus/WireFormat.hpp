// The CDR encoding of korvan::BusMessage (see BusMessage.idl), written and read without the
// generated classes: a publish encodes straight from the caller's bytes, and every read is
// bounds-checked, so no sample from the wire can make a reader over-read or over-allocate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvan::wire {

// The string members in the order the type declares them.
enum class Field : unsigned { source = 0, dest, type, extra1, extra2 };

std::optional<Field> field_named(std::string_view name);

struct MessageView {
    std::string_view source, dest, type, extra1, extra2;
    const std::uint8_t* data;
    std::size_t size;
};

struct Message {
    std::string source, dest, type, extra1, extra2;
    std::vector<std::uint8_t> data;
};

// Encoded size including the 4-byte encapsulation header.
std::size_t encoded_size(const MessageView& message);

// The largest message this layer sends, encoded: what its 32-bit payload length can hold, less
// the 3 bytes Fast DDS's readers add to the announced size for alignment.
constexpr std::size_t kMaxEncodedSize = 0xFFFFFFFFu - 3;

// Writes exactly encoded_size(message) bytes, little-endian XCDR1.
void encode(const MessageView& message, std::uint8_t* out);

// Accepts XCDR1 and plain XCDR2 of either byte order; false for anything malformed.
bool decode(const std::uint8_t* bytes, std::size_t length, Message& out);

// Reads one string member without decoding the rest; nullopt for a malformed sample.
std::optional<std::string_view> read_field(const std::uint8_t* bytes, std::size_t length,
                                           Field field);

}  // namespace korvan::wire
