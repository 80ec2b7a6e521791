// The Fast DDS settings every Korvan participant, publisher and subscription is made with. They
// are what the layer's guarantees rest on (reliable, keep-all, nothing lost), and they are shared
// with the raw Fast DDS baseline of the benchmarks, so that it runs with exactly the same ones.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "FastDds.hpp"

namespace korvan::qos {

// How long one publish waits for subscribers to make room in the writer's history: longer than
// Fast DDS's default 20 s lease, so it outlasts a subscriber that died without leaving.
constexpr std::chrono::seconds kPublishPatience{25};

// The factory's defaults (an operator's XML profile), with the lease set, and UDPv4 as the
// transport unless the profile names its own.
eprosima::fastdds::dds::DomainParticipantQos participant_qos(
    eprosima::fastdds::dds::DomainParticipantFactory& factory, std::uint16_t lease_ms,
    const std::string& name);

eprosima::fastdds::dds::DataWriterQos writer_qos(
    const eprosima::fastdds::dds::Publisher& publisher);

eprosima::fastdds::dds::DataReaderQos reader_qos(
    const eprosima::fastdds::dds::Subscriber& subscriber);

}  // namespace korvan::qos
