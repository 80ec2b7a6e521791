// Arbitrary bytes as a datagram from the network: the screen and the pace of sequence numbers
// must never read outside them, and a datagram the screen passes must still pass once the guard
// has turned its oversized fragments into gaps and paced its heartbeats and gaps, since Fast DDS
// reads the rewritten one.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "DatagramScreen.hpp"
#include "OversizedFragments.hpp"
#include "SequencePace.hpp"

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
    // No budget at all, so that every heartbeat and gap that asks for a skip is rewritten.
    korvan::rtps::SequencePace::Limits limits;
    limits.free_jump = 0;
    limits.burst = 0;
    limits.numbers_per_second = 0;
    korvan::rtps::SequencePace pace(limits, korvan::rtps::SequencePace::Clock::time_point{});
    korvan::rtps::SequencePace::apply(
        bytes.data(),
        pace.pace(bytes.data(), bytes.size(), korvan::rtps::SequencePace::Clock::time_point{}));
    check(korvan::rtps::screen_datagram(bytes.data(), bytes.size()) == nullptr);
    return 0;
}
