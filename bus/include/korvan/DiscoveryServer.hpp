// A Discovery Server for the bus: a participant in Fast DDS's server role, with the guard that
// screens every datagram of a Korvan participant over its UDP transport, so that a deployment
// whose participants discover each other through a server is no weaker than one on multicast.
// Clients name it as they would Fast DDS's own fast-discovery-server with the same id and
// address (ROS_DISCOVERY_SERVER, or the discovery-server-client profile).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <korvan/Types.hpp>

namespace korvan {

struct DiscoveryServerOptions {
    // The server's number, 0 to 255, which its GUID prefix carries as Fast DDS's servers do.
    std::uint32_t id = 0;
    // The IPv4 address its clients reach it at; 0.0.0.0 for every interface.
    std::string address = "0.0.0.0";
    std::uint16_t port = 11811;
};

class DiscoveryServer {
  public:
    // Serves until destroyed. A server Fast DDS refuses is a KorvanError, after its line in
    // `sink`; what Fast DDS logs while it serves goes to `sink` rate-limited.
    DiscoveryServer(const DiscoveryServerOptions& options, LogSink sink);
    ~DiscoveryServer();

    DiscoveryServer(const DiscoveryServer&) = delete;
    DiscoveryServer& operator=(const DiscoveryServer&) = delete;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace korvan
