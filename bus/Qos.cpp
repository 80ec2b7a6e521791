#include "Qos.hpp"

#include <algorithm>
#include <memory>

#include <fastdds/rtps/transport/UDPv4TransportDescriptor.h>
#include <fastdds/rtps/transport/shared_mem/SharedMemTransportDescriptor.h>

namespace fdds = eprosima::fastdds::dds;
using eprosima::fastrtps::Duration_t;

namespace korvan::qos {
namespace {

// Every writer that sends to a participant may have its whole history in that participant's
// shared-memory port queue at once, and a sample that finds the queue full is dropped. Four peers
// flooding on both topics are 8 writers of 1000; with a depth of 4096 the drops left gaps that
// Fast DDS 2.9's reader walks past on every take, and the service fell from about 65,000 to
// 2,300 messages a second. This depth holds the histories of 16 such writers. Fast DDS keeps the
// depth of a port file that is already there, so one a killed process left must go first
// (`fastdds shm clean`).
constexpr uint32_t kShmPortQueueCapacity = 16384;
// Fast DDS's default 512 KiB shared-memory segment holds only eight 64 KiB messages, and not one
// of 1 MiB: the writer then reuses buffers the reader has not read yet ("Buffer is being
// invalidated"), and every such sample waits for a repair. With 4 MiB, a 1 MiB round trip's 99th
// percentile falls from 11-23 ms to under 2 ms and 64 KiB messages flow 2.2 times as fast, for
// about 3.5 MB more resident memory per participant (bench/README.md).
constexpr uint32_t kShmSegmentSize = 4u << 20;
// How soon a lost sample is noticed and repaired (Fast DDS's default is 3 s).
const Duration_t kHeartbeatPeriod{0, 100'000'000};
// Samples a writer keeps until every subscriber has them; past that, publish waits.
constexpr int32_t kWriterHistory = 1000;
constexpr int32_t kReaderHistory = 5000;
const Duration_t kMaxBlockingTime{1, 0};

Duration_t milliseconds(uint32_t ms) {
    return Duration_t(static_cast<int32_t>(ms / 1000), (ms % 1000) * 1'000'000u);
}

}  // namespace

fdds::DomainParticipantQos participant_qos(fdds::DomainParticipantFactory& factory,
                                           std::uint16_t lease_ms, const std::string& name) {
    // Starting from the factory's defaults keeps an operator's XML profile in force. Fast DDS
    // reads the XML files only when asked or when a participant is created, so before the first
    // participant the defaults would be its built-in ones.
    factory.load_profiles();
    fdds::DomainParticipantQos qos = factory.get_default_participant_qos();
    qos.name(name);
    if (lease_ms > 0) {
        auto& discovery = qos.wire_protocol().builtin.discovery_config;
        discovery.leaseDuration = milliseconds(lease_ms);
        discovery.leaseDuration_announcementperiod = milliseconds(std::max(1u, lease_ms / 3u));
    }
    auto& transport = qos.transport();
    if (transport.use_builtin_transports && transport.user_transports.empty()) {
        auto shm = std::make_shared<eprosima::fastdds::rtps::SharedMemTransportDescriptor>();
        shm->port_queue_capacity(kShmPortQueueCapacity);
        shm->segment_size(kShmSegmentSize);
        transport.user_transports.push_back(shm);
        transport.user_transports.push_back(
            std::make_shared<eprosima::fastdds::rtps::UDPv4TransportDescriptor>());
        transport.use_builtin_transports = false;
    }
    return qos;
}

fdds::DataWriterQos writer_qos(const fdds::Publisher& publisher) {
    fdds::DataWriterQos qos = publisher.get_default_datawriter_qos();
    qos.reliability().kind = fdds::RELIABLE_RELIABILITY_QOS;
    qos.reliability().max_blocking_time = kMaxBlockingTime;
    qos.durability().kind = fdds::VOLATILE_DURABILITY_QOS;
    qos.history().kind = fdds::KEEP_ALL_HISTORY_QOS;
    qos.resource_limits().max_instances = 1;
    qos.resource_limits().max_samples = kWriterHistory;
    qos.resource_limits().max_samples_per_instance = kWriterHistory;
    qos.reliable_writer_qos().times.heartbeatPeriod = kHeartbeatPeriod;
    // Filters are evaluated by each subscriber, not by the writer for it: a Fast DDS 2.9 writer
    // that filters for two or more subscribers delivers no message longer than one 64 KiB
    // fragment to any of them (tests/reliability/bus; Fast DDS issue 6017). Unaddressed
    // messages now reach every subscriber of the topic, which drops them at the cost of reading
    // one field.
    qos.writer_resource_limits().reader_filters_allocation.initial = 0;
    qos.writer_resource_limits().reader_filters_allocation.maximum = 0;
    return qos;
}

fdds::DataReaderQos reader_qos(const fdds::Subscriber& subscriber) {
    fdds::DataReaderQos qos = subscriber.get_default_datareader_qos();
    qos.reliability().kind = fdds::RELIABLE_RELIABILITY_QOS;
    qos.durability().kind = fdds::VOLATILE_DURABILITY_QOS;
    qos.history().kind = fdds::KEEP_ALL_HISTORY_QOS;
    qos.resource_limits().max_instances = 1;
    qos.resource_limits().max_samples = kReaderHistory;
    qos.resource_limits().max_samples_per_instance = kReaderHistory;
    return qos;
}

}  // namespace korvan::qos
