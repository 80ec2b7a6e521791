// The one thing the bus benchmarks need of a messaging system: a participant with a publisher
// and one filtered subscription on one topic. Korvan and raw Fast DDS each implement it, so both
// run exactly the same exchanges (Exchanges.hpp).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace bench {

struct Incoming {
    std::string_view source;
    std::string_view type;
    const std::uint8_t* data;
    std::size_t size;
};

// Called on the system's own threads, one message at a time; it may send.
using Receiver = std::function<void(const Incoming&)>;

struct PeerSettings {
    std::uint32_t domain = 0;
    // The participant's name, which is also the source of what it sends.
    std::string name;
    std::string topic;
    // A content filter on the subscription, as Korvan's create_sub takes it.
    std::string filter;
    std::vector<std::string> params;
    // Addressed traffic in DDS partitions, a prototype only raw Fast DDS runs: a writer per
    // destination, in partition "to/DEST", and the subscription in {"", "to/NAME"}, so a
    // subscriber is never matched with the writers of messages addressed to others.
    bool partitions = false;
    // With partitions: the destinations it sends to. Their writers are made with the peer, since
    // Fast DDS 2.9 cannot create an endpoint from inside a data callback, where replies are sent.
    std::vector<std::string> destinations;
};

class Peer {
  public:
    virtual ~Peer() = default;

    virtual void send(const std::string& dest, const std::string& type, const std::uint8_t* data,
                      std::size_t size) = 0;

    // True once a subscription of another participant matches this peer's publisher.
    virtual bool wait_for_partner(std::chrono::milliseconds timeout) = 0;
};

using PeerMaker = std::function<std::unique_ptr<Peer>(const PeerSettings&, Receiver)>;

}  // namespace bench
