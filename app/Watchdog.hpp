// Tells the service manager that the service is on the bus, what it is doing, and, while it is
// healthy, that it is alive: the main loop calls beat() after each command, the bus's delivery
// thread and Fast DDS's event thread must each have moved within kStuckAfter, and no receiving
// thread may have been that long on one datagram (korvan::Health).
// A service wedged anywhere there stops pinging, and systemd restarts it once WatchdogSec= has
// passed. Without a service manager it says nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include <korvan/Types.hpp>

#include "Notifier.hpp"

class Watchdog {
  public:
    using Clock = std::chrono::steady_clock;

    // What the service itself has done so far.
    struct Counts {
        std::uint64_t sent = 0;
        std::uint64_t dumped = 0;
    };

    explicit Watchdog(notify::Notifier& notifier) : notifier_(notifier) {}

    void ready(const korvan::Health& health, const Counts& counts, Clock::time_point now);
    void beat(const korvan::Health& health, const Counts& counts, Clock::time_point now);

    // The threads that have not moved within kStuckAfter, as a status names them; empty if none.
    std::string stuck(const korvan::Health& health, Clock::time_point now);

  private:
    std::string status(const korvan::Health& health, const Counts& counts,
                       const std::string& stuck) const;

    notify::Notifier& notifier_;
    korvan::Health last_{};
    Clock::time_point delivery_moved_{};
    Clock::time_point events_moved_{};
};

// Longer than a publish waits for a subscriber that acknowledges nothing (about 6 s), and than a
// delivery probe waits behind a full queue of dumps.
constexpr std::chrono::seconds kStuckAfter{10};
