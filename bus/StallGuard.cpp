/*
 * Takes readers that stopped acknowledging out of one writer's way and matches them again later.
 * matched and adopt settle which readers are counted; let_go_of_stalled asks ReaderProgress how
 * each counted reader stands and StalledReaders which to drop, and match_again_those_due brings
 * them back when their wait is over. One mutex covers this state, and both callbacks run while it
 * is held, so neither may call back into this object.
 */
#include "StallGuard.hpp"

#include <algorithm>

namespace korvan {

namespace {

constexpr std::chrono::seconds kFirstRetry{10};
constexpr std::chrono::minutes kLongestRetry{10};

// Whole minutes are written as minutes and the rest as seconds: 80 s stays "80 s", 600 s gives "10
// min". A fraction of a second is cut off, and zero gives "0 s".
std::string seconds_text(std::chrono::milliseconds wait) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(wait).count();
    return seconds % 60 == 0 && seconds > 0 ? std::to_string(seconds / 60) + " min"
                                            : std::to_string(seconds) + " s";
}

}  // namespace

StallGuard::StallGuard(const RemoteReaders& readers, Counted counted, Named named)
    : readers_(readers),
      counted_(std::move(counted)),
      named_(std::move(named)),
      stalled_(kStallBound, kDiscoveryStallBound, kFirstRetry, kLongestRetry) {}

void StallGuard::adopt(const dds::fdds::DataWriter& writer) {
    // Looked up before the lock: the lookup takes the participant's lock, which Fast DDS holds
    // while it calls matched, and that takes this one.
    auto progress = ReaderProgress::of(writer);
    std::lock_guard<std::mutex> lock(mutex_);
    progress_ = std::move(progress);
    if (progress_) {
        // matched had no progress_ to stop these readers with, so it counted them as +1; each one
        // stopped here is taken back with -1.
        for (const Guid& reader : unreadable_before_adopt_) {
            stop_sending_to(reader);
        }
    }
    unreadable_before_adopt_.clear();
}

void StallGuard::matched(const Guid& reader, int change) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (change > 0 && readers_.unreadable(reader)) {
        // Named by the participant when discovered; sent nothing from here on.
        if (progress_ && progress_->stop_sending_to(reader)) {
            // Returning here leaves the reader out of counted_readers_ and untold to counted_, so
            // this match never enters the writer's count.
            return;
        }
        if (!progress_) {
            unreadable_before_adopt_.insert(reader);
        }
    }
    if (change > 0) {
        counted_readers_.insert(reader);
    } else {
        counted_readers_.erase(reader);
        // Should the reader come back, it starts from the first wait and is named again if it
        // stalls.
        stalled_.forget(reader);
        unreadable_before_adopt_.erase(reader);
        note_next_due();
    }
    counted_(reader, change);
}

void StallGuard::stop_sending_to(const Guid& reader) {
    if (progress_->stop_sending_to(reader)) {
        counted_readers_.erase(reader);
        counted_(reader, -1);
    }
}

void StallGuard::note_next_due() {
    const auto due = stalled_.next_due();
    // With nobody waiting, the largest time is stored, so match_again_those_due returns without
    // taking the lock.
    next_due_.store((due ? *due : Clock::time_point::max()).time_since_epoch().count());
}

void StallGuard::match_again_those_due(Clock::time_point now) {
    if (now.time_since_epoch().count() < next_due_.load()) {
        return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Guid& reader : stalled_.due(now)) {
        const auto data = readers_.find(reader);
        if (!data) {
            stalled_.forget(reader);
        } else if (progress_ && progress_->send_again_to(*data)) {
            counted_readers_.insert(reader);
            counted_(reader, +1);
        }
    }
    note_next_due();
}

void StallGuard::let_go_of_stalled(Clock::time_point now) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!progress_) {
        return;
    }
    const std::vector<ReaderStanding> others =
        progress_->readers({counted_readers_.begin(), counted_readers_.end()});
    const std::uint64_t last = progress_->last_written();
    for (const Guid& reader : stalled_.observe(others, now)) {
        // observe returns only readers taken from `others`, so the search always finds one and the
        // result needs no check.
        const auto standing = std::find_if(others.begin(), others.end(),
                                           [&](const auto& s) { return s.reader == reader; });
        const std::uint64_t lacking = last - standing->acknowledged;
        const bool discovering = standing->discovering;
        // Asked before let_go records the new wait, since next_wait would then give the one after
        // it: a first stall would be announced as 20 s instead of 10 s.
        const auto wait = stalled_.next_wait(reader);
        stop_sending_to(reader);
        if (stalled_.let_go(reader, now)) {
            named_(reader,
                   std::string(discovering ? "its participant did not learn of this writer, "
                                             "and it acknowledged none of "
                                           : "it acknowledged none of ") +
                       std::to_string(lacking) + (lacking == 1 ? " message" : " messages") +
                       " for " + seconds_text(discovering ? kDiscoveryStallBound : kStallBound) +
                       " (it asked for " + readers_.asked_for(reader) +
                       "); it loses them, and is tried again " + "in " + seconds_text(wait));
        }
    }
    note_next_due();
}

std::uint64_t StallGuard::last_written() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return progress_ ? progress_->last_written() : 0;
}

bool StallGuard::follows_each_reader() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return progress_.has_value();
}

bool StallGuard::all_have(const std::vector<Guid>& readers, std::uint64_t sequence) const {
    std::lock_guard<std::mutex> lock(mutex_);
    // False before adopt even for an empty list; after it, an empty list gives true.
    return progress_ && std::all_of(readers.begin(), readers.end(), [&](const Guid& reader) {
               return progress_->has(reader, sequence);
           });
}

}  // namespace korvan
