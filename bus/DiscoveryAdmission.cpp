/*
 * Decides which participant announcements (SPDP) in raw RTPS messages may go on, so that the
 * number of participants stays bounded. read_announcement() extracts the announcement from a
 * message, screen() gives the verdict on it, and cap_lease() can then shorten the lease inside the
 * message. An unknown participant either spends newcomer tokens and is admitted on probation, or
 * is held and remembered as a candidate, to be admitted when it announces itself again later. The
 * admitted table, the candidates, the sources and the token buckets are changed without a lock, so
 * calls on one object must not overlap. Time comes in as `now`, and silent participants are swept
 * out during screen().
 */
#include "DiscoveryAdmission.hpp"

#include <algorithm>
#include <cstring>

#include "Rtps.hpp"

namespace korvan::rtps {
namespace {

using Clock = std::chrono::steady_clock;

// RTPS 2.3, sections 8.3.3, 9.4.5 and 9.6.2.
// DATA and DATA_FRAG: extraFlags, octetsToInlineQos, readerId, then writerId.
constexpr std::size_t kOctetsToInlineQosAt = 2;
constexpr std::size_t kWriterIdAt = 8;
// The writer id ends at byte 12, so a body of this length lets the fixed fields be read without
// further checks.
constexpr std::size_t kDataMinLength = 20;

constexpr std::uint16_t kPidLeaseDuration = 0x0002;
constexpr std::uint16_t kPidKeyHash = 0x0070;
constexpr std::uint16_t kPidStatusInfo = 0x0071;
// Status info has one bit for disposed and one for unregistered; either of them means that the
// participant leaves.
constexpr std::uint8_t kDisposedOrUnregistered = 0x03;
constexpr std::uint16_t kParameterListBigEndian = 0x0002;
constexpr std::uint16_t kParameterListLittleEndian = 0x0003;
constexpr std::size_t kGuidSize = 16;
// What RTPS says a participant that announces no lease has.
constexpr std::chrono::seconds kDefaultLease{100};
// Fast DDS's infinite lease and anything near it: such a participant is remembered for good.
constexpr std::chrono::hours kLongestLease{24 * 365};
// Fast DDS drops a participant when its lease has run out; its place here is freed a little
// later, so that this table never counts fewer participants than Fast DDS holds.
constexpr std::chrono::seconds kLeaseMargin{1};
// A sweep walks the whole admitted table, so it is not done for every announcement.
constexpr std::chrono::seconds kSweepEvery{1};
// A candidate heard of longer ago than this no longer counts as an earlier announcement.
constexpr std::chrono::minutes kCandidateLife{5};

// The bytes 01 02 give 0x0201 when little-endian and 0x0102 when big-endian.
std::uint16_t u16(const std::uint8_t* at, bool little) {
    return static_cast<std::uint16_t>(little ? at[0] | at[1] << 8 : at[1] | at[0] << 8);
}

std::uint32_t u32(const std::uint8_t* at, bool little) {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
        value |= std::uint32_t{at[little ? i : 3 - i]} << (8 * i);
    }
    return value;
}

// Calls `on_parameter(pid, value, length)` for each parameter from `at` until the sentinel, and
// returns where the list ends; `end` itself when the list runs past it.
template <typename OnParameter>
std::size_t walk_parameters(const std::uint8_t* bytes, std::size_t at, std::size_t end, bool little,
                            OnParameter on_parameter) {
    while (at + 4 <= end) {
        const std::uint16_t pid = u16(bytes + at, little);
        const std::size_t length = u16(bytes + at + 2, little);
        at += 4;
        // Checked before the length, because the sentinel ends the list whatever its length field
        // says.
        if (pid == kPidSentinel) {
            return at;
        }
        // A value that runs past the end is never handed to the callback, so callbacks need only
        // check that `length` covers what they read.
        if (at + length > end) {
            return end;
        }
        on_parameter(pid, bytes + at, length);
        at += length;
    }
    return end;
}

Clock::duration lease_of(const std::uint8_t* value, bool little) {
    const auto seconds = static_cast<std::int32_t>(u32(value, little));
    const std::uint32_t fraction = u32(value + 4, little);
    // A negative lease becomes zero, so the participant keeps its place only for the margin after
    // it was last heard.
    if (seconds < 0) {
        return Clock::duration::zero();
    }
    // The fraction counts units of 1/2^32 second: 0x80000000 gives 500,000,000 ns. The product
    // stays below 2^63, so 64 bits hold it.
    const auto lease = std::chrono::seconds(seconds) +
                       std::chrono::nanoseconds((std::uint64_t{fraction} * 1'000'000'000u) >> 32);
    return std::min<Clock::duration>(lease, kLongestLease);
}

// Reads one SPDP DATA submessage's body as Fast DDS's participant listener would: the participant
// is the one its payload names (PID_PARTICIPANT_GUID), or for one that says it leaves, its key.
std::optional<Announcement> read_data(const std::uint8_t* message, std::size_t body,
                                      std::size_t end, std::uint8_t flags) {
    const bool little = (flags & kLittleEndianFlag) != 0;
    // octetsToInlineQos counts from the byte after its own field, which is body + 4. With the
    // usual value 16 this gives body + 20, just past the sequence number. The sum may lie beyond
    // `end`; the checks on `at` below then read nothing.
    std::size_t at = body + 4 + u16(message + body + kOctetsToInlineQosAt, little);
    bool leaving = false;
    std::optional<std::array<std::uint8_t, 12>> key;
    const auto take_prefix = [](const std::uint8_t* value) {
        std::array<std::uint8_t, 12> prefix;
        std::memcpy(prefix.data(), value, kPrefixSize);
        return prefix;
    };
    if ((flags & kInlineQosFlag) != 0) {
        at = walk_parameters(message, at, end, little,
                             [&](std::uint16_t pid, const std::uint8_t* value, std::size_t length) {
                                 if (pid == kPidStatusInfo && length >= 4) {
                                     // Status info is a byte array with its flags in the last
                                     // byte, whatever the submessage's byte order is.
                                     leaving = (value[3] & kDisposedOrUnregistered) != 0;
                                 } else if (pid == kPidKeyHash && length >= kGuidSize) {
                                     key = take_prefix(value);
                                 }
                             });
    }
    std::optional<std::array<std::uint8_t, 12>> named;
    Clock::duration lease = kDefaultLease;
    std::size_t lease_at = 0;
    bool payload_little = false;
    if (at + 4 <= end) {
        // The encapsulation id is big-endian by definition. It sets the byte order of the payload,
        // which need not be that of the submessage header.
        const std::uint16_t encapsulation = u16(message + at, false);
        payload_little = encapsulation == kParameterListLittleEndian;
        if (payload_little || encapsulation == kParameterListBigEndian) {
            walk_parameters(message, at + 4, end, payload_little,
                            [&](std::uint16_t pid, const std::uint8_t* value, std::size_t length) {
                                // Fast DDS keeps the last of a repeated parameter.
                                if (pid == kPidParticipantGuid && length >= kGuidSize) {
                                    named = take_prefix(value);
                                } else if (pid == kPidLeaseDuration && length >= 8) {
                                    lease = lease_of(value, payload_little);
                                    // Kept as an offset from the start of the message, for
                                    // cap_lease(). It stays 0 when no lease was announced; a real
                                    // lease cannot be there, since the RTPS header is.
                                    lease_at = static_cast<std::size_t>(value - message);
                                }
                            });
        }
    }
    Announcement announcement;
    // The lease is left unset here, and screen() recognises a departure by that.
    if (leaving) {
        if (!named && !key) {
            return std::nullopt;
        }
        announcement.participant = named ? *named : *key;
        return announcement;
    }
    if (!named) {
        // The participant cannot be told, so screen() has to hold the message; returning nothing
        // would say that it carries no announcement.
        announcement.unreadable = true;
        return announcement;
    }
    announcement.participant = *named;
    announcement.lease = lease;
    announcement.lease_at = lease_at;
    announcement.lease_little_endian = payload_little;
    return announcement;
}

}  // namespace

// Refills by the time passed since the last call, up to the burst, and spends nothing; the caller
// calls take() once all its conditions hold. At 2 tokens a second, 0.5 tokens become 1.0 after
// 0.25 s, which is enough. A `now` that is not later adds nothing.
bool TokenBucket::has_token(Clock::time_point now) {
    if (now > at_) {
        const double elapsed = std::chrono::duration<double>(now - at_).count();
        tokens_ = std::min(burst_, tokens_ + elapsed * per_second_);
        at_ = now;
    }
    return tokens_ >= 1;
}

// Walks the submessages and returns nothing when none of them is a participant announcement. Each
// round moves on by at least a submessage header, so the walk ends for any input.
std::optional<Announcement> read_announcement(const std::uint8_t* message, std::size_t size) {
    if (size < kHeaderSize || std::memcmp(message, "RTPS", 4) != 0) {
        return std::nullopt;
    }
    std::optional<Announcement> found;
    std::size_t at = kHeaderSize;
    while (at + kSubmessageHeaderSize <= size) {
        const std::uint8_t id = message[at];
        // A protected message's announcements are not for this layer to read; Fast DDS sends
        // its participant announcements unprotected.
        if (id == kSecureRtpsPrefix) {
            break;
        }
        const std::uint8_t flags = message[at + 1];
        std::size_t length = u16(message + at + 2, (flags & kLittleEndianFlag) != 0);
        const std::size_t body = at + kSubmessageHeaderSize;
        if (body + length > size) {
            break;
        }
        // In RTPS a length of 0 means that the submessage reaches to the end of the message,
        // except for these two kinds, which can really be empty.
        if (length == 0 && id != kPad && id != kInfoTimestamp) {
            length = size - body;
        }
        // The length is tested first, so that the comparison of the writer id stays inside the
        // body.
        if ((id == kData || id == kDataFrag) && length >= kDataMinLength &&
            std::memcmp(message + body + kWriterIdAt, kSpdpWriter, 4) == 0) {
            std::optional<Announcement> next;
            if (id == kData) {
                next = read_data(message, body, body + length, flags);
            } else {
                // Fast DDS's announcements fit one datagram; a fragment cannot be read whole.
                next = Announcement{};
                next->unreadable = true;
            }
            // A second one, even of the same participant, would pass with a lease not capped.
            if (next && found) {
                found->unreadable = true;
            } else if (next) {
                found = next;
            }
        }
        // Submessages start at multiples of four: a length of 21 moves on by 24.
        at = body + ((length + 3) & ~std::size_t{3});
    }
    return found;
}

// Overwrites the eight bytes in place, so the message keeps its size and its other offsets. Call
// it only when lease_at is not 0, since the writes would otherwise land on the RTPS header. A
// lease of 20 seconds is written as 14 00 00 00 in little-endian and 00 00 00 14 in big-endian,
// followed by a zero fraction.
void cap_lease(std::uint8_t* message, const Announcement& announcement,
               std::chrono::seconds lease) {
    const auto seconds = static_cast<std::uint32_t>(lease.count());
    std::uint8_t* at = message + announcement.lease_at;
    for (int i = 0; i < 4; ++i) {
        const int shift = 8 * (announcement.lease_little_endian ? i : 3 - i);
        at[i] = static_cast<std::uint8_t>(seconds >> shift);
        at[4 + i] = 0;
    }
}

DiscoveryAdmission::DiscoveryAdmission(Limits limits, Clock::time_point now)
    : limits_(limits),
      newcomers_(limits.newcomers_per_second, limits.newcomer_burst, now),
      confirmations_(limits.confirmations_per_second, limits.confirmation_burst, now),
      next_sweep_(now + kSweepEvery) {}

// This participant may have been admitted before its prefix was known; its place is given back
// here, and from now on screen() passes it without counting it.
void DiscoveryAdmission::set_own(const Prefix& own) {
    own_ = own;
    const auto found = admitted_.find(own);
    if (found != admitted_.end()) {
        unconfirmed_ -= found->second.confirmed ? 0 : 1;
        admitted_.erase(found);
    }
}

DiscoveryAdmission::Verdict DiscoveryAdmission::screen(const Announcement& announcement,
                                                       const Address& source,
                                                       Clock::time_point now) {
    // Swept before the verdict, so that places whose lease has run out are free when the table's
    // size is checked.
    if (now >= next_sweep_) {
        forget_silent(now);
        next_sweep_ = now + kSweepEvery;
    }
    // Comes first because such an announcement may not name any participant that the checks below
    // could use.
    if (announcement.unreadable) {
        return Verdict::held;
    }
    if (own_ && announcement.participant == *own_) {
        return Verdict::pass;
    }
    // A departure frees the place at once instead of waiting for the lease. It passes even for a
    // participant that is not in the table.
    if (!announcement.lease) {
        const auto found = admitted_.find(announcement.participant);
        if (found != admitted_.end()) {
            unconfirmed_ -= found->second.confirmed ? 0 : 1;
            admitted_.erase(found);
        }
        return Verdict::pass;
    }
    return announced(announcement.participant, *announcement.lease, source, now);
}

DiscoveryAdmission::Verdict DiscoveryAdmission::announced(const Prefix& prefix,
                                                          Clock::duration lease,
                                                          const Address& source,
                                                          Clock::time_point now) {
    const auto known = admitted_.find(prefix);
    if (known != admitted_.end()) {
        auto& entry = known->second;
        // The gap is measured from the previous announcement, so it has to be read before
        // last_heard is set below.
        if (!entry.confirmed && now - entry.last_heard >= limits_.confirm_after) {
            entry.confirmed = true;
            --unconfirmed_;
        }
        entry.last_heard = now;
        // The entry keeps the capped lease while on probation, so a newcomer that falls silent
        // gives up its place early. Once confirmed, it follows the lease it announces.
        entry.lease =
            entry.confirmed ? lease : std::min<Clock::duration>(lease, limits_.newcomer_lease);
        return entry.confirmed ? Verdict::pass : Verdict::on_probation;
    }
    // Applies only to participants not yet in the table; those in it are still refreshed when it
    // is full. One held here is not remembered as a candidate.
    if (admitted_.size() >= limits_.participants) {
        return Verdict::held;
    }
    // Tried before the newcomer route, so that a returning candidate spends no newcomer tokens.
    bool confirmed = admit_confirmed(prefix, now);
    if (!confirmed && !admit_newcomer(source, now)) {
        remember_candidate(prefix, now);
        return Verdict::held;
    }
    if (confirmed) {
        admitted_[prefix] = Admitted{now, lease, true};
        return Verdict::admitted;
    }
    admitted_[prefix] =
        Admitted{now, std::min<Clock::duration>(lease, limits_.newcomer_lease), false};
    // unconfirmed_ equals the number of entries in admitted_ that are not confirmed. Code that
    // erases or confirms an entry has to lower it, or newcomer places would be lost for good.
    ++unconfirmed_;
    return Verdict::on_probation;
}

// A candidate heard of again, long enough after its first announcement.
bool DiscoveryAdmission::admit_confirmed(const Prefix& prefix, Clock::time_point now) {
    const auto found = candidates_.find(prefix);
    if (found == candidates_.end()) {
        return false;
    }
    const auto age = now - found->second.first_heard;
    // Too old to count: the entry goes, and the caller treats this announcement as a first one,
    // which may start a new candidacy.
    if (age > kCandidateLife) {
        candidates_by_age_.erase(found->second.order);
        candidates_.erase(found);
        return false;
    }
    // The candidate stays when it is too early or no token is left, so a later announcement can
    // still succeed with the same first_heard.
    if (age < limits_.confirm_after || !confirmations_.has_token(now)) {
        return false;
    }
    confirmations_.take();
    candidates_by_age_.erase(found->second.order);
    candidates_.erase(found);
    return true;
}

bool DiscoveryAdmission::admit_newcomer(const Address& source, Clock::time_point now) {
    // Newcomers on probation may fill at most half the table, which leaves the rest to confirmed
    // participants: 50 places of 100, but still one when the limit is 1.
    const std::size_t newcomer_places = std::max<std::size_t>(1, limits_.participants / 2);
    if (unconfirmed_ >= newcomer_places || !newcomers_.has_token(now)) {
        return false;
    }
    // Looked up only after the shared limits have passed, because source_of() may push another
    // address out of its table.
    auto& bucket = source_of(source, now).newcomers;
    if (!bucket.has_token(now)) {
        return false;
    }
    // Both tokens are taken together, after both checks, so a refusal by either bucket costs
    // nothing in the other.
    bucket.take();
    newcomers_.take();
    return true;
}

void DiscoveryAdmission::remember_candidate(const Prefix& prefix, Clock::time_point now) {
    // A known candidate keeps its first_heard; resetting it at each announcement would restart the
    // wait every time. The test for a limit of 0 also keeps the eviction below from an empty map.
    if (candidates_.count(prefix) != 0 || limits_.candidates == 0) {
        return;
    }
    // The oldest candidate makes room: a real participant announces itself again within its
    // announcement period, so it is the fresh ones that count.
    if (candidates_.size() >= limits_.candidates) {
        // Order numbers only grow, so the first entry is the oldest. The two maps hold the same
        // candidates and must change together.
        const auto oldest = candidates_by_age_.begin();
        candidates_.erase(oldest->second);
        candidates_by_age_.erase(oldest);
    }
    const std::uint64_t order = order_++;
    candidates_.emplace(prefix, Candidate{now, order});
    candidates_by_age_.emplace(order, prefix);
}

// Finds or creates the entry of an address and makes it the most recently used. The reference is
// good only until a later call evicts that entry, so use it at once.
DiscoveryAdmission::Source& DiscoveryAdmission::source_of(const Address& address,
                                                          Clock::time_point now) {
    const std::uint64_t order = order_++;
    auto found = sources_.find(address);
    if (found != sources_.end()) {
        sources_by_use_.erase(found->second.order);
        found->second.order = order;
        sources_by_use_.emplace(order, address);
        return found->second;
    }
    // At least one source is kept, so there is an entry to evict whenever this holds, and the new
    // one always fits.
    if (sources_.size() >= std::max<std::size_t>(1, limits_.sources)) {
        const auto least = sources_by_use_.begin();
        sources_.erase(least->second);
        sources_by_use_.erase(least);
    }
    sources_by_use_.emplace(order, address);
    return sources_
        .emplace(address, Source{TokenBucket(limits_.newcomers_per_source_second,
                                             limits_.newcomer_source_burst, now),
                                 order})
        .first->second;
}

void DiscoveryAdmission::forget_silent(Clock::time_point now) {
    for (auto it = admitted_.begin(); it != admitted_.end();) {
        // With a lease of 20 seconds a participant goes once it has been silent for more than 21.
        if (now - it->second.last_heard > it->second.lease + kLeaseMargin) {
            unconfirmed_ -= it->second.confirmed ? 0 : 1;
            it = admitted_.erase(it);
        } else {
            ++it;
        }
    }
}

}  // namespace korvan::rtps
