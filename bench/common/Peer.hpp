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
