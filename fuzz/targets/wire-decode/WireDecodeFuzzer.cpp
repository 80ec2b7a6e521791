// Arbitrary bytes as a sample of the wire type: decoding must never read outside them, and what
// it accepts must encode back to a sample that decodes the same, with each field read alone
// agreeing with the whole.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "WireFormat.hpp"

namespace {

using korvan::wire::Field;
using korvan::wire::Message;

void check(bool holds) {
    if (!holds) std::abort();
}

bool same(const Message& a, const Message& b) {
    return a.source == b.source && a.dest == b.dest && a.type == b.type && a.extra1 == b.extra1 &&
           a.extra2 == b.extra2 && a.data == b.data;
}

// An empty text or payload as a caller may well give it: with no data pointer at all.
std::string_view text_of(const std::string& text) {
    return text.empty() ? std::string_view() : std::string_view(text);
}

korvan::wire::MessageView view_of(const Message& m) {
    return {text_of(m.source), text_of(m.dest),   text_of(m.type),
            text_of(m.extra1), text_of(m.extra2), m.data.empty() ? nullptr : m.data.data(),
            m.data.size()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // An exact-size copy, so that AddressSanitizer sees any read past the end.
    const std::vector<std::uint8_t> bytes(data, data + size);
    Message message;
    const bool decoded = korvan::wire::decode(bytes.data(), bytes.size(), message);
    for (const Field field :
         {Field::source, Field::dest, Field::type, Field::extra1, Field::extra2}) {
        const auto alone = korvan::wire::read_field(bytes.data(), bytes.size(), field);
        if (!decoded) continue;
        check(alone.has_value());
        const std::string* whole[] = {&message.source, &message.dest, &message.type,
                                      &message.extra1, &message.extra2};
        check(*alone == *whole[static_cast<unsigned>(field)]);
    }
    if (!decoded) return 0;

    const auto view = view_of(message);
    std::vector<std::uint8_t> encoded(korvan::wire::encoded_size(view));
    korvan::wire::encode(view, encoded.data());
    Message again;
    check(korvan::wire::decode(encoded.data(), encoded.size(), again));
    check(same(message, again));
    return 0;
}
