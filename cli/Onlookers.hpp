// A short-lived sender's courtesy to the subscribers already on the bus, such as a recorder: a
// message sent before a subscriber has matched never reaches it, and a sender that leaves once
// its addressee has acknowledged would otherwise leave them without it.
#pragma once

#include <chrono>
#include <string>

#include <korvan/Korvan.hpp>

namespace cli {

// Korvan's participants announce themselves at least once a second (a 3 s lease); a peer whose
// answer to a newcomer's first announcements went astray, as one in some ten did to a korvan
// send started right after another, is heard at its next one.
inline constexpr std::chrono::milliseconds kHearEveryPeer{1200};
// A participant heard of by then that has still shown no endpoint has none to show (a query, a
// discovery server, an announcement forged under a fresh prefix): waiting for it would hold every
// send for the whole patience, as a flood of forgeries did.
inline constexpr std::chrono::milliseconds kEndpointGrace{300};
// The longest a sender waits for them to match, and then to acknowledge.
inline constexpr std::chrono::milliseconds kOnlookerPatience{2000};

// Waits until the participant has been on the bus for kHearEveryPeer since `joined`, every
// participant it knows has shown its endpoints (until then one of them may be a subscriber yet to
// come; after kEndpointGrace more, those that showed none are not waited for) and every
// subscription on `topic` among them has matched its publisher; at most `patience` from the
// call, and not past a stop.
void let_onlookers_match(korvan::Korvan& bus, const std::string& topic,
                         const korvan::Cancellation& stop,
                         korvan::Cancellation::Clock::time_point joined,
                         std::chrono::milliseconds patience = kOnlookerPatience);

// Waits, up to `patience`, until every subscriber matched on `topic` has acknowledged what was
// published there: one whose side matched the publisher only after a message went has it
// repaired meanwhile. Whether they all did changes nothing of what the sender reports.
void let_onlookers_acknowledge(korvan::Korvan& bus, const std::string& topic,
                               std::chrono::milliseconds patience = kOnlookerPatience);

}  // namespace cli
