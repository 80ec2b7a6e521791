// The types Korvan's interface shares with the layer behind it: the handlers a participant calls,
// its bounds, its failures and the choices its calls take. Nothing here depends on anything else of
// the bus layer, so every part of it may include this.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace korvan {

using LogSink = std::function<void(const std::string& line)>;

using MessageHandler =
    std::function<void(std::string source, std::string dest, std::string type, std::string extra1,
                       std::string extra2, const std::vector<std::uint8_t>& data)>;

// Where a received message came from, as its writer stamped it.
struct MessageOrigin {
    // The writer's GUID: its participant's 12-byte prefix, then its 4-byte entity id.
    std::array<std::uint8_t, 16> writer{};
    // The writer's clock when it wrote the message.
    std::chrono::system_clock::time_point written{};
    // Its number in the writer's sequence, from 1.
    std::uint64_t sequence = 0;
};

// A MessageHandler that is told where each message came from, too.
using TracedMessageHandler = std::function<void(
    std::string source, std::string dest, std::string type, std::string extra1, std::string extra2,
    const std::vector<std::uint8_t>& data, const MessageOrigin& origin)>;

// How many messages an observer has missed so far, in all.
using MissedHandler = std::function<void(std::uint64_t missed)>;

// Another participant of the domain appeared (`present`) or went, by leaving or by lease expiry.
using PeerHandler = std::function<void(const std::string& name, bool present)>;

// Bounds on what one participant holds for its handlers.
struct KorvanLimits {
    // A received message whose encoding is larger is dropped, with a line naming its sender.
    std::uint64_t max_message_bytes = 64u << 20;
    // Messages waiting for their handlers; past either bound the readers stop taking.
    std::size_t queue_messages = 10000;
    std::size_t queue_bytes = 64u << 20;
};

class KorvanError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// How much of the domain a participant asks discovery to show it. It matters under a Discovery
// Server, whose clients hear only of the participants they share a topic with: a participant
// that watches the whole bus (korvan peers, spy) joins as a super client and hears of all.
enum class BusView { own_topics, whole_domain };

// What a participant tells the others it is. A query joins for a moment to look at the bus
// (korvan peers, topics, info, doctor): the others log no line for it until it uses a topic, so
// an operator's looks do not fill a service's log. It is a claim, trusted for nothing else.
enum class Presence { peer, query };

// What became of messages to one destination, once the sender has waited for them.
enum class Acknowledgement {
    acknowledged,  // a subscription of the destination has acknowledged every one
    timed_out,     // not all were acknowledged in time (by it, or by another subscriber)
    no_addressee,  // no subscription of the destination was matched through all of them
};

// How a participant is, for a watchdog that looks now and then (Korvan::health). The first two
// grow while their thread makes progress, so one that has not moved between two looks some
// seconds apart is wedged: the delivery thread runs a probe that each look queues (one at a
// time), and Fast DDS's event thread, which sends the announcements and heartbeats, one every
// 250 ms.
struct Health {
    std::uint64_t delivery_probes = 0;
    std::uint64_t event_ticks = 0;
    // The longest that one of Fast DDS's receiving threads (those of its UDP and shared-memory
    // transports) has been handling one datagram, now, or that any thread has been running one
    // handler that promised never to block; a thread that waits for datagrams counts nothing.
    std::chrono::milliseconds longest_receive{0};
    // Other participants known now.
    std::size_t peers = 0;
    // Messages received and dropped, for their size or because they do not decode.
    std::uint64_t dropped = 0;
    // Subscribers a publisher stopped waiting for, because they acknowledged nothing.
    std::uint64_t readers_let_go = 0;
    // The last line about a failure or a fault that the participant logged; empty if none.
    std::string last_problem;
};

// What the caller promises of a subscription's handler, which decides the thread it runs on.
enum class HandlerPromise {
    // None: it runs on the participant's delivery thread, and may block, publish or call the bus.
    none,
    // It never blocks or waits, and calls nothing of the bus but publish. It then runs on the
    // thread that received the message whenever nothing is queued for the delivery thread, which
    // saves a thread wake-up per message (see docs/bus.md for what it may and may not do).
    never_blocks
};

// Whether a publisher's first message to each destination waits for that destination.
enum class FirstMessage {
    at_once,             // it goes once the subscribers already matched have settled
    waits_for_addressee  // see Korvan::publish
};

}  // namespace korvan
