// The first look at every datagram a participant receives over UDP, before Fast DDS parses it.
// Fast DDS 2.9.1 trusts parts of what it reads: a statistics submessage that is not the last
// trips an assertion and aborts the process, a DATA_FRAG whose inline QoS runs past its payload
// frees a pointer into the receive buffer, a heartbeat's sequence numbers are walked one by one
// under the reader's lock (a firstSN of 2^32 - 1 keeps a receive thread busy for many minutes,
// and a stop waits for it), and a sequence count in a discovery token is allocated before it is
// read. A datagram that shows any of these, or whose submessages do not walk to its end, is
// refused whole; what an honest peer sends always passes.
//
// Pure: bytes in, a verdict out. Messages that DDS Security protects are screened as far as they
// can be seen: their framing, and whatever submessages travel signed but not encrypted.
#pragma once

#include <cstddef>
#include <cstdint>

namespace korvan::rtps {

// The highest sequence number a writer may announce. A writer reaches it after 2^26 (67 million)
// samples, 78 days at 10 a second; Fast DDS makes every reader that matches such a writer later
// walk every number up to the writer's first one, about 16 s of a receive thread at 2^26, so a
// bus with writers that old is already unusable for newcomers. Forged, this is the most one
// heartbeat or gap can cost.
inline constexpr std::uint64_t kHighestSequence = (std::uint64_t{1} << 26) - 1;

// Why the RTPS message of `size` bytes is refused, as a phrase that reads after "refused a
// datagram: "; nullptr when it may go to Fast DDS.
const char* screen_datagram(const std::uint8_t* message, std::size_t size);

}  // namespace korvan::rtps
