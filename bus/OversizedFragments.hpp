// Reading and rewriting the fragments of RTPS messages as they arrive, before Fast DDS sees
// them: a DATA_FRAG announces its whole sample's size, and a sample larger than a receiver takes
// is turned into a GAP for it (ReassemblyGuard.hpp says why).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace korvan::rtps {

struct OversizedSample {
    // The writer's GUID: the GUID prefix of the message (or of its last INFO_SRC) and the
    // DATA_FRAG's writer entity.
    std::array<std::uint8_t, 16> writer{};
    std::uint64_t sequence = 0;
    std::uint32_t size = 0;
};

// Whether the RTPS message of `size` bytes carries a fragment of a sample larger than `limit`.
bool announces_oversized(const std::uint8_t* message, std::size_t size, std::uint32_t limit);

// Rewrites, in place, every DATA_FRAG whose sample is larger than `limit` into a GAP for that
// sample, and returns those samples. A message it cannot read is left as it is, for Fast DDS to
// judge.
std::vector<OversizedSample> gap_oversized_fragments(std::uint8_t* message, std::size_t size,
                                                     std::uint32_t limit);

}  // namespace korvan::rtps
