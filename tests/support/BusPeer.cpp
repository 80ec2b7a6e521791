/*
 * Joins the bus as one participant and turns its callbacks into records that a test can wait for.
 * The log, peer and message callbacks each append under one mutex and then notify one condition
 * variable. The waiting methods sleep on that variable and recheck their own condition at each
 * notification, and the getters hand out copies taken under the same mutex.
 */
#include "BusPeer.hpp"

#include <algorithm>
#include <cstdio>

namespace test_support {

BusPeer::BusPeer(std::uint32_t domain, const std::string& name, std::uint16_t lease_ms) {
    // The log callback may run while the bus is still being constructed. It uses only the mutex,
    // the log and the condition variable, which exist by then, and not bus_.
    bus_ =
        std::make_unique<korvan::Korvan>(domain, lease_ms, name, [this](const std::string& line) {
            std::lock_guard<std::mutex> lock(mutex_);
            log_.push_back(line);
            changed_.notify_all();
        });
    bus_->watch_peers([this](const std::string& peer, bool present) {
        std::lock_guard<std::mutex> lock(mutex_);
        peer_changes_.emplace_back(peer, present);
        changed_.notify_all();
    });
}

void BusPeer::subscribe(const std::string& topic, const std::string& filter) {
    bus_->create_sub(
        topic,
        [this, topic](std::string source, std::string dest, std::string type, std::string extra1,
                      std::string extra2, const std::vector<std::uint8_t>& data) {
            std::lock_guard<std::mutex> lock(mutex_);
            messages_.push_back({topic, std::move(source), std::move(dest), std::move(type),
                                 std::move(extra1), std::move(extra2), data,
                                 std::chrono::steady_clock::now()});
            changed_.notify_all();
        },
        filter, {});
}

bool BusPeer::wait_for_messages(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Counts messages of all subscribed topics together. Those that came before the call count
    // too, so it may return at once.
    return changed_.wait_for(lock, timeout, [&] { return messages_.size() >= count; });
}

bool BusPeer::wait_for_participant(const std::string& name, bool present,
                                   std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
        // Searches the whole history, so a participant that came and has left again still
        // satisfies a wait for its coming.
        return std::find(peer_changes_.begin(), peer_changes_.end(), std::pair{name, present}) !=
               peer_changes_.end();
    });
}

bool BusPeer::wait_for_log(const std::function<bool(const std::string&)>& match,
                           std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Survives from one wake-up to the next, so each line is tested once: after five lines without
    // a match, the next check starts at index 5. The match function runs with the mutex held and
    // must not call back into this peer.
    std::size_t checked = 0;
    const bool matched = changed_.wait_for(lock, timeout, [&] {
        for (; checked < log_.size(); ++checked) {
            if (match(log_[checked])) {
                return true;
            }
        }
        return false;
    });
    // What the participant did say is most of what a failing test can tell about a slow bus.
    if (!matched) {
        std::fprintf(stderr, "no awaited line in %lld ms; the log so far (%zu lines):\n",
                     static_cast<long long>(timeout.count()), log_.size());
        for (const auto& line : log_) {
            std::fprintf(stderr, "  %s\n", line.c_str());
        }
    }
    return matched;
}

std::vector<Received> BusPeer::messages() {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
}

std::vector<std::string> BusPeer::log_lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return log_;
}

}  // namespace test_support
