/*
 * Limits how fast HEARTBEAT and GAP submessages can move a writer's sequence numbers past samples
 * that did not come. pace walks an RTPS message without changing it and returns the numbers to put
 * in instead; apply writes them into that same message. Each writer has a level, up to which its
 * numbers are settled, and at most one run of numbers above it, in a map that drops the least
 * recently used writer when full. Samples advance both for free, while jumps larger than free_jump
 * draw on one token bucket shared by all writers.
 */
#include "SequencePace.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "Rtps.hpp"

namespace korvan::rtps {
namespace {

// The shortest bodies that pace reads: a submessage below its length is stepped over, so that none
// of its fields is read past its end.
constexpr std::size_t kHeartbeatLength = 28;
constexpr std::size_t kGapLength = 28;
constexpr std::size_t kDataLength = 20;
constexpr std::size_t kDataFragLength = 32;

// Where a submessage's writer's entity id and its numbers are, from its body's start.
constexpr std::size_t kHeartbeatWriter = 4;
constexpr std::size_t kHeartbeatFirst = 8;
constexpr std::size_t kGapWriter = 4;
constexpr std::size_t kGapStart = 8;
constexpr std::size_t kGapBase = 16;
constexpr std::size_t kSampleWriter = 8;
constexpr std::size_t kSampleSequence = 12;

// Whether a DATA_FRAG carries its sample's last fragment: the sample is whole once it has come.
bool completes_sample(const std::uint8_t* body, const Endian& endian) {
    // With fragments of 1000 bytes and a sample of 2500, fragment 3 gives 3000 and completes it,
    // fragment 2 gives 2000 and does not. Fragments count from 1, so 0 is turned away before the
    // subtraction can wrap; 64 bits hold the largest product.
    const std::uint64_t first_fragment = endian.u32(body + 20);
    const std::uint64_t fragments = endian.u16(body + 24);
    const std::uint64_t fragment_size = endian.u16(body + 26);
    const std::uint64_t sample_size = endian.u32(body + 28);
    return first_fragment >= 1 && (first_fragment - 1 + fragments) * fragment_size >= sample_size;
}

}  // namespace

std::size_t SequencePace::GuidHash::operator()(const Guid& guid) const {
    // The prefix's last bytes and the entity id differ the most between writers.
    std::uint64_t low = 0;
    std::uint64_t high = 0;
    std::memcpy(&low, guid.data() + 8, 8);
    std::memcpy(&high, guid.data(), 8);
    return std::hash<std::uint64_t>{}(low ^ (high * 0x9e3779b97f4a7c15ull));
}

SequencePace::SequencePace(Limits limits, Clock::time_point now)
    : limits_(limits), tokens_(limits.burst), refilled_(now) {}

std::vector<SequencePace::Rewrite> SequencePace::pace(const std::uint8_t* message, std::size_t size,
                                                      Clock::time_point now) {
    std::vector<Rewrite> rewrites;
    if (size < kHeaderSize) return rewrites;
    refill(now);
    Guid guid{};
    std::memcpy(guid.data(), message + 8, kPrefixSize);
    // What DDS Security protects comes from authenticated peers, and a rewrite would break its
    // signature: it is neither counted nor rewritten.
    bool in_protected = false;
    std::size_t at = kHeaderSize;
    // at never exceeds size here, because the loop breaks before it could; otherwise this unsigned
    // subtraction would wrap.
    while (size - at >= kSubmessageHeaderSize) {
        const std::uint8_t id = message[at];
        const Endian endian{(message[at + 1] & kLittleEndianFlag) != 0};
        std::size_t length = endian.u16(message + at + 2);
        const std::size_t body_at = at + kSubmessageHeaderSize;
        // A length of zero means that the submessage runs to the message's end, except for these
        // two kinds, where the body really is empty.
        if (length == 0 && id != kPad && id != kInfoTimestamp) length = size - body_at;
        if (length > size - body_at) break;
        const std::uint8_t* body = message + body_at;
        if (id == kSecureRtpsPrefix) break;
        if (id == kSecurePrefix) {
            in_protected = true;
        } else if (id == kSecurePostfix) {
            in_protected = false;
        } else if (in_protected) {
            // the protected submessage itself
        } else if (id == kInfoSource && length >= kInfoSourceLength) {
            // The submessages after this one come from another participant, so the prefix that
            // identifies their writer changes for the rest of the message.
            std::memcpy(guid.data(), body + 8, kPrefixSize);
        } else if (id == kHeartbeat && length >= kHeartbeatLength) {
            std::memcpy(guid.data() + kPrefixSize, body + kHeartbeatWriter, 4);
            const std::uint64_t first = endian.sequence(body + kHeartbeatFirst);
            if (first >= 1) {
                // A reader told that first is 101 gives up on everything up to 100, so this is a
                // skip to 100. If only 60 is allowed, first is rewritten to 61.
                const std::uint64_t allowed = allow_skip(writer(guid), first - 1);
                if (allowed < first - 1) {
                    rewrites.push_back({body_at + kHeartbeatFirst, endian.little, allowed + 1});
                }
            }
        } else if (id == kGap && length >= kGapLength) {
            std::memcpy(guid.data() + kPrefixSize, body + kGapWriter, 4);
            const std::uint64_t start = endian.sequence(body + kGapStart);
            const std::uint64_t base = endian.sequence(body + kGapBase);
            if (start >= 1 && base > start) {
                Writer& w = writer(guid);
                // A gap that starts no later than the next expected number raises the level. One
                // further up leaves a hole below it, so it can only be kept as the run.
                const std::uint64_t allowed = start <= w.level + 1
                                                  ? allow_skip(w, base - 1)
                                                  : allow_gap_ahead(w, start, base - 1);
                if (allowed < base - 1) {
                    rewrites.push_back({body_at + kGapBase, endian.little, allowed + 1});
                }
            }
        } else if ((id == kData && length >= kDataLength) ||
                   (id == kDataFrag && length >= kDataFragLength &&
                    completes_sample(body, endian))) {
            std::memcpy(guid.data() + kPrefixSize, body + kSampleWriter, 4);
            received(writer(guid), endian.sequence(body + kSampleSequence));
        }
        if (length == size - body_at) break;
        // Submessages start on 4-byte boundaries: after a body of 21 bytes the next header is 24
        // bytes past body_at.
        at = body_at + ((length + 3) & ~std::size_t{3});
        if (at >= size) break;
    }
    return rewrites;
}

void SequencePace::apply(std::uint8_t* message, const std::vector<Rewrite>& rewrites) {
    for (const auto& rewrite : rewrites) {
        Endian{rewrite.little}.put_sequence(message + rewrite.offset, rewrite.sequence);
    }
}

SequencePace::Writer& SequencePace::writer(const Guid& guid) {
    const auto found = writers_.find(guid);
    if (found != writers_.end()) {
        // Moves the entry to the front without invalidating the iterator stored in the map, so the
        // back is the writer unheard for longest.
        recency_.splice(recency_.begin(), recency_, found->second.recency);
        return found->second.writer;
    }
    if (!writers_.empty() && writers_.size() >= limits_.writers) {
        writers_.erase(recency_.back());
        recency_.pop_back();
    }
    recency_.push_front(guid);
    return writers_.emplace(guid, Entry{Writer{}, recency_.begin()}).first->second.writer;
}

void SequencePace::refill(Clock::time_point now) {
    // A time that is not later changes nothing. At 1000 numbers per second, a quarter of a second
    // adds 250 tokens, up to burst.
    if (now <= refilled_) return;
    const double seconds = std::chrono::duration<double>(now - refilled_).count();
    tokens_ = std::min(limits_.burst, tokens_ + seconds * limits_.numbers_per_second);
    refilled_ = now;
}

std::uint64_t SequencePace::allow_skip(Writer& w, std::uint64_t target) {
    if (target <= w.level) return target;
    // The run's numbers were each paid for by a sample that came.
    std::uint64_t known = 0;
    if (w.run_first != 0 && w.run_first <= target) {
        // At level 10 with a run of 21 to 30, a skip to 50 has 10 known numbers and costs 50 - 10
        // - 10 = 30.
        known = std::min(w.run_last, target) - w.run_first + 1;
    }
    const std::uint64_t cost = target - w.level - known;
    if (cost <= limits_.free_jump || static_cast<double>(cost) <= tokens_) {
        // A jump beyond free_jump pays its whole cost, not just the excess: with free_jump at 100,
        // a cost of 101 takes 101 tokens.
        if (cost > limits_.free_jump) tokens_ -= static_cast<double>(cost);
        w.level = target;
        merge_run(w);
        return target;
    }
    // Only whole tokens buy numbers; 50.7 buy 50 and leave 0.7 in the bucket.
    const double spent = std::floor(tokens_);
    tokens_ -= spent;
    const std::uint64_t allowed = w.level + limits_.free_jump + static_cast<std::uint64_t>(spent);
    w.level = allowed;
    merge_run(w);
    return allowed;
}

std::uint64_t SequencePace::allow_gap_ahead(Writer& w, std::uint64_t first, std::uint64_t last) {
    std::uint64_t allowed = last;
    const std::uint64_t cost = last - first + 1;
    if (cost > limits_.free_jump) {
        if (static_cast<double>(cost) <= tokens_) {
            tokens_ -= static_cast<double>(cost);
        } else {
            const double spent = std::floor(tokens_);
            tokens_ -= spent;
            allowed = first + limits_.free_jump + static_cast<std::uint64_t>(spent) - 1;
        }
    }
    // Nothing was granted, so the run stays as it is; pace then sets the gap's base to its start.
    if (allowed < first) return allowed;
    const bool touches = w.run_first != 0 && first <= w.run_last + 1 && allowed + 1 >= w.run_first;
    if (touches) {
        w.run_first = std::min(w.run_first, first);
        w.run_last = std::max(w.run_last, allowed);
    } else if (w.run_first == 0 || first > w.run_last) {
        w.run_first = first;
        w.run_last = allowed;
    }
    return allowed;
}

// At level 10, sample 11 raises the level, 15 starts a run, and 16 and 14 extend it. 12 then
// changes nothing, and 18 replaces the run.
void SequencePace::received(Writer& w, std::uint64_t sequence) {
    if (sequence <= w.level) return;
    if (sequence == w.level + 1) {
        w.level = sequence;
        merge_run(w);
    } else if (w.run_first == 0 || sequence > w.run_last + 1) {
        // A newer run: a newcomer catching up hears the writer's latest samples first.
        w.run_first = sequence;
        w.run_last = sequence;
    } else if (sequence == w.run_last + 1) {
        w.run_last = sequence;
    } else if (sequence + 1 == w.run_first) {
        w.run_first = sequence;
    }
}

// Has to follow each rise of the level, as it keeps run_first above level + 1, on which
// allow_skip's cost relies. Level 20 with a run of 21 to 30 becomes level 30 without a run, which
// 0 marks.
void SequencePace::merge_run(Writer& w) {
    if (w.run_first != 0 && w.run_first <= w.level + 1) {
        w.level = std::max(w.level, w.run_last);
        w.run_first = 0;
        w.run_last = 0;
    }
}

}  // namespace korvan::rtps
