// The transports a participant gets. Korvan's own choice is UDPv4, on every interface loopback
// included; Fast DDS 2.9's shared-memory transport is left to an operator's XML profile, because
// a local peer that dies at the wrong moment can leave a port every later peer trusts and none
// reads (docs/bus.md, "Shared memory").
#pragma once

#include <stdexcept>
#include <string>

#include "FastDds.hpp"

namespace korvan::transports {

class TransportError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// UDPv4 alone when the profile names no transports of its own; UDP sockets whose receive buffer
// the profile leaves at the system's default get one that holds a few large messages.
void choose_default(eprosima::fastdds::dds::DomainParticipantQos& qos);

// Fast DDS maps its shared-memory files in `shm_dir` without checking that the tmpfs there has
// room for them, and the first write past its capacity is a SIGBUS that kills the process. So
// shared memory the profile asks for is dropped here when `shm_dir` has too little free space for
// one more participant, and UDPv4 is used in its place; the returned line says so, and is empty
// when nothing was changed. Throws TransportError when shared memory was the only transport.
std::string drop_shared_memory_without_room(eprosima::fastdds::dds::DomainParticipantQos& qos,
                                            const std::string& shm_dir = "/dev/shm");

}  // namespace korvan::transports
