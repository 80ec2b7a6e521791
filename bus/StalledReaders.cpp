/*
 * Decides from successive observations which readers have stalled, and keeps the growing waits of
 * those let go. A reader moves from watched_ to let_go_ when the caller confirms with let_go, due
 * hands it out after its wait, and observe drops the entry once it makes progress. Nothing here
 * locks, so the caller must serialize the calls.
 */
#include "StalledReaders.hpp"

#include <algorithm>

namespace korvan {

StalledReaders::StalledReaders(std::chrono::milliseconds bound,
                               std::chrono::milliseconds discovery_bound,
                               std::chrono::milliseconds first_retry,
                               std::chrono::milliseconds longest_retry)
    : bound_(bound),
      discovery_bound_(discovery_bound),
      first_retry_(first_retry),
      longest_retry_(longest_retry) {}

std::vector<StalledReaders::Guid> StalledReaders::observe(
    const std::vector<ReaderStanding>& readers, Clock::time_point now) {
    std::map<Guid, Watched> watched;
    std::vector<Guid> stalled;
    for (const ReaderStanding& reader : readers) {
        const auto before = watched_.find(reader.reader);
        // The clock starts at now and goes back to the earlier start only if nothing changed: 40
        // acknowledged at 0 s and still 40 at 5 s keeps 0 s, while 41 at 3 s starts anew.
        Watched seen{reader.acknowledged, reader.behind, now, Clock::time_point::min()};
        if (reader.discovering) {
            seen.last_discovering = now;
        } else if (before != watched_.end()) {
            seen.last_discovering = before->second.last_discovering;
        }
        if (reader.behind && before != watched_.end() && before->second.behind &&
            before->second.acknowledged == reader.acknowledged) {
            seen.since = before->second.since;
        }
        // With a 5 s bound, a reader behind from 0 s and last seen learning at 12 s stalls at 17
        // s. Taking the later time first also keeps min() out of the subtraction, which it would
        // overflow.
        const bool over = reader.discovering
                              ? now - seen.since >= discovery_bound_
                              : now - std::max(seen.since, seen.last_discovering) >= bound_;
        if (reader.behind && over) {
            stalled.push_back(reader.reader);
        } else {
            watched.emplace(reader.reader, seen);
        }
        const auto back = let_go_.find(reader.reader);
        if (back != let_go_.end() && back->second.handed_out) {
            // The first sight after a new match only sets the baseline; progress counts from the
            // next one. Erasing the entry resets the wait, but named_ still holds the reader.
            if (!back->second.came_back_at) {
                back->second.came_back_at = reader.acknowledged;
            } else if (!reader.behind || reader.acknowledged > *back->second.came_back_at) {
                let_go_.erase(back);
            }
        }
    }
    watched_ = std::move(watched);
    return stalled;
}

bool StalledReaders::let_go(const Guid& reader, Clock::time_point now) {
    const auto wait = next_wait(reader);
    let_go_[reader] = LetGo{wait, now + wait, false, std::nullopt};
    watched_.erase(reader);
    return named_.insert(reader).second;
}

std::vector<StalledReaders::Guid> StalledReaders::due(Clock::time_point now) {
    std::vector<Guid> due;
    for (auto& [reader, let_go] : let_go_) {
        if (!let_go.handed_out && now >= let_go.until) {
            // The entry stays after it is handed out, so a reader that stalls again finds its last
            // wait here to double.
            let_go.handed_out = true;
            due.push_back(reader);
        }
    }
    return due;
}

std::optional<StalledReaders::Clock::time_point> StalledReaders::next_due() const {
    std::optional<Clock::time_point> first;
    for (const auto& [reader, let_go] : let_go_) {
        if (!let_go.handed_out && (!first || let_go.until < *first)) {
            first = let_go.until;
        }
    }
    return first;
}

std::chrono::milliseconds StalledReaders::next_wait(const Guid& reader) const {
    const auto found = let_go_.find(reader);
    if (found == let_go_.end()) {
        return first_retry_;
    }
    // With limits of 10 s and 10 min, the waits run 10, 20, 40, 80, 160, 320 and then 600 s.
    return std::min(found->second.wait * 2, longest_retry_);
}

void StalledReaders::forget(const Guid& reader) {
    watched_.erase(reader);
    let_go_.erase(reader);
    named_.erase(reader);
}

}  // namespace korvan
