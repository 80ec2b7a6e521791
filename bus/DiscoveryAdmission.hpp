// Which participant announcements reach Fast DDS. Fast DDS 2.9 believes every announcement it
// reads: each new GUID prefix becomes a remembered participant, with a line, a lease timer, its
// own discovery traffic and, on an authenticated bus, a handshake. One host that resends a real
// announcement under random prefixes thus fills the participant's memory, its log and a core,
// and on an authenticated bus it trips Fast DDS's security manager into an assertion or a
// deadlock. This reads each datagram before Fast DDS does and holds back the announcements of
// participants it has not admitted:
//
// - At most `participants` remote participants are admitted at once. One that falls silent for
//   longer than the lease it announced, or says it leaves, frees its place; no admitted one is
//   ever pushed out for a newcomer.
// - A participant heard of for the first time is admitted at once only while its source address
//   and the whole bus are within a small rate of such newcomers, and while newcomers admitted that
//   way hold no more than half of the places. Under a flood of one-shot prefixes from one host,
//   the peers of other hosts are still admitted at once.
// - Otherwise it waits among the candidates and is admitted when it announces itself again, a
//   little later, as every participant does and a one-shot forgery does not; within a rate too,
//   and into any free place.
// - Until a newcomer admitted at once has announced itself again, it is believed for no longer
//   than `newcomer_lease`, whatever lease it announces, so that a one-shot forgery whose lease
//   never ends is forgotten all the same. A real participant is kept alive meanwhile by all it
//   sends, and its next announcement brings its own lease back.
//
// Pure: bytes in, the clock passed in. Not thread-safe: its owner serializes the calls.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>

namespace korvan::rtps {

// A rate with a burst: `burst` at once, then `per_second`.
class TokenBucket {
  public:
    using Clock = std::chrono::steady_clock;

    TokenBucket(double per_second, double burst, Clock::time_point now)
        : per_second_(per_second), burst_(burst), tokens_(burst), at_(now) {}

    bool has_token(Clock::time_point now);
    void take() { tokens_ -= 1; }

  private:
    double per_second_;
    double burst_;
    double tokens_;
    Clock::time_point at_;
};

// What a datagram announces of a participant, when it carries the participant announcement
// (SPDP DATA) that Fast DDS would read.
struct Announcement {
    std::array<std::uint8_t, 12> participant{};
    // Empty for one that says the participant leaves.
    std::optional<std::chrono::steady_clock::duration> lease;
    // Where its lease lies in the datagram, for cap_lease; 0 when it announces none.
    std::size_t lease_at = 0;
    bool lease_little_endian = false;
    // A fragment of one, one that names no participant, or a datagram with more than one
    // announcement (Fast DDS sends each alone): nothing here can admit it.
    bool unreadable = false;
};

std::optional<Announcement> read_announcement(const std::uint8_t* message, std::size_t size);

// Rewrites, in the datagram it was read from, the announcement's lease to `lease`.
void cap_lease(std::uint8_t* message, const Announcement& announcement, std::chrono::seconds lease);

class DiscoveryAdmission {
  public:
    using Clock = std::chrono::steady_clock;
    using Prefix = std::array<std::uint8_t, 12>;
    // The source's IP address, as a locator holds it (IPv4 in the last four bytes).
    using Address = std::array<std::uint8_t, 16>;

    struct Limits {
        std::size_t participants = 256;
        std::size_t candidates = 4096;
        // Source addresses whose newcomers are counted; the least recently seen is forgotten.
        std::size_t sources = 1024;
        // A second announcement sooner than this after the first does not count: Fast DDS
        // announces a new participant five times, 100 ms apart.
        Clock::duration confirm_after = std::chrono::milliseconds(50);
        double newcomers_per_second = 4;
        double newcomer_burst = 32;
        double newcomers_per_source_second = 1;
        double newcomer_source_burst = 8;
        double confirmations_per_second = 16;
        double confirmation_burst = 64;
        std::chrono::seconds newcomer_lease{30};
    };

    enum class Verdict {
        pass,      // not a participant announcement, or one of an admitted participant
        admitted,  // a newcomer that has announced itself again
        // A newcomer let in before it has announced itself again: its lease is to be capped.
        on_probation,
        held,
    };

    DiscoveryAdmission(Limits limits, Clock::time_point now);

    // What becomes of an announcement (read_announcement) that `source` sent.
    Verdict screen(const Announcement& announcement, const Address& source, Clock::time_point now);

    // The participant's own announcements, which come back to it by multicast, take no place.
    void set_own(const Prefix& own);

    std::size_t admitted() const { return admitted_.size(); }
    std::size_t candidates() const { return candidates_.size(); }
    const Limits& limits() const { return limits_; }

  private:
    struct Admitted {
        Clock::time_point last_heard;
        Clock::duration lease;
        bool confirmed;
    };
    struct Candidate {
        Clock::time_point first_heard;
        std::uint64_t order;
    };
    struct Source {
        TokenBucket newcomers;
        std::uint64_t order;
    };

    Verdict announced(const Prefix& prefix, Clock::duration lease, const Address& source,
                      Clock::time_point now);
    bool admit_newcomer(const Address& source, Clock::time_point now);
    bool admit_confirmed(const Prefix& prefix, Clock::time_point now);
    void remember_candidate(const Prefix& prefix, Clock::time_point now);
    Source& source_of(const Address& address, Clock::time_point now);
    void forget_silent(Clock::time_point now);

    Limits limits_;
    std::optional<Prefix> own_;
    TokenBucket newcomers_;
    TokenBucket confirmations_;
    std::map<Prefix, Admitted> admitted_;
    std::size_t unconfirmed_ = 0;
    std::map<Prefix, Candidate> candidates_;
    std::map<std::uint64_t, Prefix> candidates_by_age_;
    std::map<Address, Source> sources_;
    std::map<std::uint64_t, Address> sources_by_use_;
    std::uint64_t order_ = 0;
    Clock::time_point next_sweep_;
};

}  // namespace korvan::rtps
