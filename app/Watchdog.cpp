/*
 * Turns health readings of the bus into a status line and a decision whether to ping the service
 * manager. ready() comes first, as it sets the baseline that beat() measures from. Each beat() has
 * stuck() compare the counters with the previous reading; the status goes out either way, but the
 * ping is withheld once a thread is named.
 */
#include "Watchdog.hpp"

void Watchdog::ready(const korvan::Health& health, const Counts& counts, Clock::time_point now) {
    last_ = health;
    delivery_moved_ = now;
    events_moved_ = now;
    notifier_.ready(status(health, counts, ""));
    notifier_.watchdog_alive();
}

void Watchdog::beat(const korvan::Health& health, const Counts& counts, Clock::time_point now) {
    const std::string stuck_threads = stuck(health, now);
    notifier_.status(status(health, counts, stuck_threads));
    if (stuck_threads.empty()) {
        notifier_.watchdog_alive();
    }
}

std::string Watchdog::stuck(const korvan::Health& health, Clock::time_point now) {
    if (health.delivery_probes != last_.delivery_probes) {
        delivery_moved_ = now;
    }
    if (health.event_ticks != last_.event_ticks) {
        events_moved_ = now;
    }
    last_ = health;
    std::string stuck;
    // With a beat every 3 s, a probe count last seen to change at 100 s still passes at 103, 106
    // and 109, and counts as stuck at 112, since 12 s >= 10 s.
    if (now - delivery_moved_ >= kStuckAfter) {
        stuck = "the bus's delivery thread";
    }
    if (now - events_moved_ >= kStuckAfter) {
        stuck += std::string(stuck.empty() ? "" : " and ") + "Fast DDS's event thread";
    }
    // This reading is already a duration, so it needs no remembered time.
    if (health.longest_receive >= kStuckAfter) {
        stuck += std::string(stuck.empty() ? "" : " and ") + "a Fast DDS receiving thread";
    }
    return stuck;
}

std::string Watchdog::status(const korvan::Health& health, const Counts& counts,
                             const std::string& stuck) const {
    std::string text = stuck.empty() ? "" : stuck + " stuck; ";
    text += std::to_string(health.peers) + (health.peers == 1 ? " peer, " : " peers, ") +
            std::to_string(counts.sent) + " commands sent, " + std::to_string(counts.dumped) +
            " messages dumped, " + std::to_string(health.dropped) + " dropped, " +
            std::to_string(health.readers_let_go) + " subscribers let go; last problem: " +
            (health.last_problem.empty() ? std::string("none") : health.last_problem);
    return text;
}
