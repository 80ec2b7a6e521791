#include "Routes.hpp"

#include <thread>

#include "Partitions.hpp"

namespace korvan {

namespace {

constexpr std::chrono::seconds kRetryAfter{1};
constexpr std::chrono::milliseconds kLookEvery{2};

}  // namespace

Routes::Routes(Writer& shared, const Discovery& discovery, MakeWriter make)
    : shared_(shared), discovery_(discovery), make_(std::move(make)) {}

Writer& Routes::for_message_to(const std::string& dest,
                               const std::function<void()>& before_attempt) {
    if (!make_ || !partitions::usable(dest)) {
        return shared_;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = routes_.find(dest);
    if (found == routes_.end()) {
        if (routes_.size() < kMaxRoutes && proven(dest, nullptr)) {
            // It matches dest's subscriptions some milliseconds from now; this message cannot
            // wait for that. One that could not be made is not tried again.
            routes_[dest].writer = make_(dest);
        }
        return shared_;
    }
    Route& route = found->second;
    if (!route.writer) {
        return shared_;
    }
    const bool wanted = proven(dest, route.writer.get());
    const auto now = std::chrono::steady_clock::now();
    if (wanted != route.direct && now >= route.next_try) {
        Writer& from = route.direct ? *route.writer : shared_;
        if (drained(from, dest, before_attempt)) {
            route.direct = wanted;
        } else {
            route.next_try = now + kRetryAfter;
        }
    }
    return carrying(route);
}

Writer& Routes::carrying(Route& route) {
    if (route.direct) {
        route.through_direct = true;
        return *route.writer;
    }
    route.through_shared = true;
    return shared_;
}

bool Routes::proven(const std::string& dest, const Writer* direct) const {
    const auto readers = shared_.audience.readers_for(dest);
    if (readers.empty()) {
        return false;
    }
    for (const auto& reader : readers) {
        if (!discovery_.proves_partition_of(reader, dest) ||
            (direct != nullptr && !direct->audience.matches(reader))) {
            return false;
        }
    }
    return true;
}

bool Routes::drained(Writer& from, const std::string& dest,
                     const std::function<void()>& before_attempt) const {
    const auto deadline = std::chrono::steady_clock::now() + kSwitchPatience;
    for (;;) {
        before_attempt();
        from.let_go_of_stalled();
        if (from.acknowledged_by(from.audience.readers_for(dest))) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(kLookEvery);
    }
}

std::vector<Writer*> Routes::carried_to(const std::string& dest) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = routes_.find(dest);
    if (found == routes_.end()) {
        return {&shared_};
    }
    std::vector<Writer*> writers;
    if (found->second.through_shared) {
        writers.push_back(&shared_);
    }
    if (found->second.through_direct) {
        writers.push_back(found->second.writer.get());
    }
    return writers;
}

std::vector<Writer*> Routes::all() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Writer*> writers{&shared_};
    for (auto& [dest, route] : routes_) {
        if (route.writer) {
            writers.push_back(route.writer.get());
        }
    }
    return writers;
}

}  // namespace korvan
