/*
 * Pairs a counter with a condition variable: a waiter passes the count it saw, so a notice given
 * before it sleeps still ends the wait.
 */
#include "Changes.hpp"

namespace korvan {

void Changes::notify() {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        ++count_;
    }
    changed_.notify_all();
}

std::uint64_t Changes::count() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return count_;
}

bool Changes::wait_past(std::uint64_t seen, Clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_until(lock, deadline, [&] { return count_ != seen; });
}

}  // namespace korvan
