/*
 * Implements a one-way stop signal whose state is shared between a Cancellation and its watches. A
 * request sets the flag, releases the threads in wait_until and runs the registered wakes, all
 * under one mutex.
 */
#include <korvan/Cancellation.hpp>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <utility>

namespace korvan {

struct CancellationState {
    std::atomic<bool> requested{false};
    // Held while a watch's wake runs, so that a Watch that goes waits for its wake to end.
    std::mutex mutex;
    std::condition_variable changed;
    std::map<std::uint64_t, std::function<void()>> wakes;
    std::uint64_t next_id = 1;
};

Cancellation::Cancellation() : state_(std::make_shared<CancellationState>()) {}

void Cancellation::request() {
    const std::lock_guard<std::mutex> lock(state_->mutex);
    // Only the first request gets past this, so a registered wake runs at most once from here.
    if (state_->requested.exchange(true)) {
        return;
    }
    state_->changed.notify_all();
    for (const auto& [id, wake] : state_->wakes) {
        // Runs with the mutex held, so a wake must not call watch or wait_until on this state or
        // destroy one of its watches: it would deadlock. Calling requested() is fine, as it takes
        // no lock.
        wake();
    }
}

bool Cancellation::requested() const {
    return state_->requested.load();
}

bool Cancellation::wait_until(Clock::time_point deadline) const {
    std::unique_lock<std::mutex> lock(state_->mutex);
    const auto requested = [this] { return state_->requested.load(); };
    if (deadline == Clock::time_point::max()) {
        state_->changed.wait(lock, requested);
        return true;
    }
    return state_->changed.wait_until(lock, deadline, requested);
}

Cancellation::Watch Cancellation::watch(std::function<void()> wake) const {
    const std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->requested.load()) {
        // A request that came earlier will not run this wake, so it runs now, on the caller's
        // thread.
        wake();
    }
    Watch watch;
    watch.state_ = state_;
    watch.id_ = state_->next_id++;
    state_->wakes.emplace(watch.id_, std::move(wake));
    return watch;
}

Cancellation::Watch::~Watch() {
    if (state_) {
        const std::lock_guard<std::mutex> lock(state_->mutex);
        state_->wakes.erase(id_);
    }
}

Cancellation::Watch::Watch(Watch&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

Cancellation::Watch& Cancellation::Watch::operator=(Watch&& other) noexcept {
    // Takes over the old registration and removes it on return, waiting for its wake if that is
    // running.
    Watch gone(std::move(*this));
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
    return *this;
}

}  // namespace korvan
