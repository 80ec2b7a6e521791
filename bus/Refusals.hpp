// Why Fast DDS refused a participant, or made one that cannot work. Fast DDS 2.9 returns no
// reason when it refuses one, and with too few file descriptors left it makes a participant that
// announces itself but can receive nothing, then logs an error for every read it tries.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "FastDds.hpp"

namespace korvan::refusals {

// Descriptors a participant needs to stay able to receive beyond those it holds once made: the
// sockets and event descriptors Fast DDS opens as peers appear.
constexpr int kSpareDescriptors = 32;

// Empty when at least `spare` more descriptors may be opened under the soft RLIMIT_NOFILE;
// otherwise says how many are open and what the limit is.
std::string descriptor_shortage(int spare = kSpareDescriptors);

// Empty unless the participant would listen for discovery on the domain's multicast port over
// UDPv4 and another socket holds that port without sharing it, as a sending socket bound to it
// does: Fast DDS 2.9 then takes the next port, where nobody announces, and the participant is
// deaf to the bus. Says which port and why.
std::string held_discovery_port(const dds::fdds::DomainParticipantQos& qos, std::uint32_t domain);

// The reason for a refused participant, from the errors Fast DDS logged while refusing it and
// what the process has left.
std::string refusal_cause(const std::vector<std::string>& errors);

}  // namespace korvan::refusals
