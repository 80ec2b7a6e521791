// The transports a participant gets. Korvan's own choice is UDPv4, on every interface loopback
// included; Fast DDS 2.9's shared-memory transport is left to an operator's XML profile, because
// a local peer that dies at the wrong moment can leave a port every later peer trusts and none
// reads (docs/bus.md, "Shared memory").
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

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

// A datagram larger than a link's frames crosses it as IP fragments, and one fragment lost loses
// the whole datagram, on every repair too: a 64 KB one is some 45 frames, which a link losing 5 %
// of its frames delivers one time in ten and one losing 20 % practically never. So each UDP
// transport sends datagrams that fit one frame of the smallest MTU among the interfaces it may
// use; Fast DDS then cuts a large sample into fragments of that size, and a repair resends only
// the fragments lost. What a transport reads stays 65,500 bytes, Fast DDS's largest, so peers'
// larger datagrams still arrive.
//
// Left as Fast DDS sizes them: datagrams of a transport on loopback alone, and those of a
// participant that also has shared memory, whose messages Fast DDS would cut as small (it has
// one size for all of a participant's transports). A profile's own maxMessageSize is the size
// sent, but no longer what is read.
//
// The datagram size is a layer over each descriptor as it is when this is called, so it comes
// after every other change to the participant's transports.
void fit_datagrams_to_links(eprosima::fastdds::dds::DomainParticipantQos& qos);

// An interface of the host, as fit_datagrams_to_links weighs it.
struct Link {
    std::string name;
    std::string address;
    std::uint32_t mtu = 0;
    bool loopback = false;
};

// The up interfaces of the host with an address of `family` (AF_INET, AF_INET6), one entry per
// address.
std::vector<Link> host_links(int family);

// The smallest MTU among `links` that `choice` lets a transport use, loopback left out; none
// when no other interface is left.
std::optional<std::uint32_t> smallest_mtu(const std::vector<Link>& links,
                                          const dds::InterfaceChoice& choice);

}  // namespace korvan::transports
