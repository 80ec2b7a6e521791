// Arbitrary bytes as a datagram from the network: the screen must never read outside them, and a
// datagram it passes must still pass once the guard has turned its oversized fragments into
// gaps, since Fast DDS reads the rewritten one.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "DatagramScreen.hpp"
#include "OversizedFragments.hpp"

namespace {

void check(bool holds) {
    if (!holds) std::abort();
}

// Small enough that the seeds' fragments count as oversized.
constexpr std::uint32_t kLimit = 1024;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // An exact-size copy, so that AddressSanitizer sees any read past the end.
    std::vector<std::uint8_t> bytes(data, data + size);
    if (korvan::rtps::screen_datagram(bytes.data(), bytes.size()) != nullptr) return 0;
    if (korvan::rtps::announces_oversized(bytes.data(), bytes.size(), kLimit)) {
        korvan::rtps::gap_oversized_fragments(bytes.data(), bytes.size(), kLimit);
        check(korvan::rtps::screen_datagram(bytes.data(), bytes.size()) == nullptr);
    }
    return 0;
}
