// Which readers of one writer make no progress, and when one the writer let go of is tried again.
// A reader is stalled once it has been seen behind for `bound` without acknowledging anything more;
// it is then let go, and matched again after a wait that doubles each time it stalls again, so a
// reader that cannot receive at all costs its writers one bounded wait now and then, while one that
// was only held up for a while (a stopped process, a link down) comes back. Pure: the clock is
// passed in, the caller observes the readers and does what is decided.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "FastDds.hpp"

#include "ReaderProgress.hpp"

namespace korvan {

class StalledReaders {
  public:
    using Clock = std::chrono::steady_clock;
    using Guid = dds::rtps::GUID_t;

    // A reader whose participant is still learning of this writer has `discovery_bound` instead.
    StalledReaders(std::chrono::milliseconds bound, std::chrono::milliseconds discovery_bound,
                   std::chrono::milliseconds first_retry, std::chrono::milliseconds longest_retry);

    // From what the matched readers are now: those that have just stalled. A reader missing from
    // `readers` is no longer watched.
    std::vector<Guid> observe(const std::vector<ReaderStanding>& readers, Clock::time_point now);

    // `reader` was let go at `now`; true the first time for it, when it is to be named.
    bool let_go(const Guid& reader, Clock::time_point now);

    // The readers let go whose wait is over, to be matched again; each is handed out once.
    std::vector<Guid> due(Clock::time_point now);

    // When the first reader let go and not yet handed out is due.
    std::optional<Clock::time_point> next_due() const;

    // How long `reader` waits if it is let go again: a reader that acknowledged something after
    // it came back starts over from the first wait.
    std::chrono::milliseconds next_wait(const Guid& reader) const;

    // The reader is gone from the bus.
    void forget(const Guid& reader);

  private:
    // A reader's clock runs from when it was first seen behind with what it has acknowledged; once
    // its participant has learnt of this writer, the bound runs from the last time it was seen
    // still learning, if that is later.
    struct Watched {
        std::uint64_t acknowledged;
        bool behind;
        Clock::time_point since;
        Clock::time_point last_discovering;
    };
    struct LetGo {
        std::chrono::milliseconds wait;
        Clock::time_point until;
        bool handed_out = false;
        // What it had acknowledged when first seen after it was matched again.
        std::optional<std::uint64_t> came_back_at;
    };

    const std::chrono::milliseconds bound_;
    const std::chrono::milliseconds discovery_bound_;
    const std::chrono::milliseconds first_retry_;
    const std::chrono::milliseconds longest_retry_;
    std::map<Guid, Watched> watched_;
    std::map<Guid, LetGo> let_go_;
    std::set<Guid> named_;
};

}  // namespace korvan
