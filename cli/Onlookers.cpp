/*
 * Holds a short-lived sender back until the subscribers already on the bus can receive its
 * message, and afterwards until they have acknowledged it. The first wait polls the discovery
 * graph and compares it with the publisher's matches; the second is left to the bus.
 */
#include "Onlookers.hpp"

#include <set>

namespace cli {
namespace {

using Clock = korvan::Cancellation::Clock;

constexpr std::chrono::milliseconds kLookAgain{20};

bool all_matched(korvan::Korvan& bus, const std::string& topic, bool every_participant_shown) {
    const korvan::BusGraph graph = bus.graph();
    std::set<std::string> shown;
    std::size_t subscriptions = 0;
    for (const korvan::BusEndpoint& endpoint : graph.endpoints) {
        shown.insert(endpoint.participant_guid);
        if (endpoint.kind == korvan::BusEndpoint::Kind::subscription && endpoint.topic == topic) {
            ++subscriptions;
        }
    }
    for (const korvan::BusParticipant& participant : graph.participants) {
        if (every_participant_shown && shown.count(participant.guid) == 0) {
            return false;
        }
    }
    // A wait of zero only asks whether that many have matched now; the repeating is done by the
    // caller's loop.
    return bus.wait_for_subscribers(topic, subscriptions, std::chrono::milliseconds(0));
}

}  // namespace

void let_onlookers_match(korvan::Korvan& bus, const std::string& topic,
                         const korvan::Cancellation& stop, Clock::time_point joined,
                         std::chrono::milliseconds patience) {
    const auto deadline = Clock::now() + patience;
    const auto heard_all = joined + kHearEveryPeer;
    const auto endpoints_due = heard_all + kEndpointGrace;
    for (auto now = Clock::now(); now < deadline; now = Clock::now()) {
        // Counted from joined: no check before 1200 ms, from then to 1500 ms every participant
        // must have shown an endpoint, and later only the subscriptions on the topic count.
        if (now >= heard_all && all_matched(bus, topic, now < endpoints_due)) {
            return;
        }
        if (stop.wait_until(std::min(deadline, now + kLookAgain))) {
            return;
        }
    }
}

void let_onlookers_acknowledge(korvan::Korvan& bus, const std::string& topic,
                               std::chrono::milliseconds patience) {
    bus.wait_for_delivery(topic, patience);
}

}  // namespace cli
