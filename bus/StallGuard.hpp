// Keeps one writer from waiting on readers that make no progress. A reader that has lacked
// messages for kStallBound without acknowledging any (kDiscoveryStallBound while its participant is
// still learning of this writer) is let go: the writer stops sending to it and
// waiting for it, it loses what it did not take, and it is named once, with what it asked for. It
// is matched again after a wait (10 s, doubling up to 10 min while it keeps stalling), and gets
// what is written from then on. A reader that cannot read this bus's representation at all is
// never sent to. The writer's history is full before any of this matters: with room in it, a
// write waits for nobody.
//
// Fast DDS raises no publication-matched event for a reader unmatched or matched again here, so
// the writer's own count of its readers is told through `Counted`, under this object's lock, which
// the writer's listener takes too: the two never count one reader out of order.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ReaderProgress.hpp"
#include "RemoteReaders.hpp"
#include "StalledReaders.hpp"

namespace korvan {

// How long a writer waits, at most, on a reader that acknowledges nothing.
constexpr std::chrono::seconds kStallBound{5};
// The same while the reader's participant has yet to take this participant's announcements of its
// writers: until it does, the reader may not know of the writer, and takes nothing from it. On a
// link that loses a fifth of its frames each announcement lost waits for Fast DDS's discovery
// heartbeat (1 s), and a one-shot sender's reader could take more than kStallBound to learn of it.
constexpr std::chrono::seconds kDiscoveryStallBound{20};

class StallGuard {
  public:
    using Guid = dds::rtps::GUID_t;
    using Clock = std::chrono::steady_clock;
    // A reader the writer now counts (+1) or no longer counts (-1).
    using Counted = std::function<void(const Guid& reader, int change)>;
    // A line about a reader let go, to be said once for it.
    using Named = std::function<void(const Guid& reader, const std::string& why)>;

    StallGuard(const RemoteReaders& readers, Counted counted, Named named);

    // Once the DataWriter exists: the readers matched while it was being made are looked at now.
    void adopt(const dds::fdds::DataWriter& writer);

    // From the writer's listener, for a reader of another participant: those of its own are not
    // watched.
    void matched(const Guid& reader, int change);

    // Before each attempt of a write: the readers whose wait is over are matched again.
    void match_again_those_due(Clock::time_point now);

    // While a write or a wait for acknowledgements waits: lets go of the readers that stalled.
    void let_go_of_stalled(Clock::time_point now);

    // The sequence number of the last message written, 0 before the first or before adopt.
    std::uint64_t last_written() const;

    // Whether each reader's acknowledgements can be followed: not before adopt, nor for a writer
    // with no reliable RTPS writer behind it.
    bool follows_each_reader() const;

    // Whether every reader in `readers` is matched and has everything up to `sequence`.
    bool all_have(const std::vector<Guid>& readers, std::uint64_t sequence) const;

  private:
    // Each with `mutex_` held.
    void stop_sending_to(const Guid& reader);
    void note_next_due();

    const RemoteReaders& readers_;
    const Counted counted_;
    const Named named_;
    mutable std::mutex mutex_;
    std::optional<ReaderProgress> progress_;
    StalledReaders stalled_;
    // The readers of other participants the writer counts now: those it is asked about.
    std::set<Guid> counted_readers_;
    // Unreadable readers matched before adopt.
    std::set<Guid> unreadable_before_adopt_;
    // When the next reader let go is due, so that a write looks at the clock and not the lock.
    std::atomic<Clock::rep> next_due_{Clock::time_point::max().time_since_epoch().count()};
};

}  // namespace korvan
