#include "Onlookers.hpp"

#include <set>

namespace cli {
namespace {

using Clock = korvan::Cancellation::Clock;

constexpr std::chrono::milliseconds kLookAgain{20};

bool all_matched(korvan::Korvan& bus, const std::string& topic) {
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
        if (shown.count(participant.guid) == 0) {
            return false;
        }
    }
    return bus.wait_for_subscribers(topic, subscriptions, std::chrono::milliseconds(0));
}

}  // namespace

void let_onlookers_match(korvan::Korvan& bus, const std::string& topic,
                         const korvan::Cancellation& stop, Clock::time_point joined,
                         std::chrono::milliseconds patience) {
    const auto deadline = Clock::now() + patience;
    const auto heard_all = joined + kHearEveryPeer;
    while ((Clock::now() < heard_all || !all_matched(bus, topic)) && Clock::now() < deadline) {
        if (stop.wait_until(std::min(deadline, Clock::now() + kLookAgain))) {
            return;
        }
    }
}

void let_onlookers_acknowledge(korvan::Korvan& bus, const std::string& topic,
                               std::chrono::milliseconds patience) {
    bus.wait_for_delivery(topic, patience);
}

}  // namespace cli
