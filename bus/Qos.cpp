#include "Qos.hpp"

#include <algorithm>
#include <memory>

#include "FastDds.hpp"
#include "Transports.hpp"

namespace fdds = eprosima::fastdds::dds;
using Duration_t = korvan::dds::Duration;

namespace korvan::qos {
namespace {

// The figures behind each setting are in docs/bus.md ("Always set by Korvan").
// How soon a lost sample is noticed and repaired (Fast DDS's default is 3 s).
const Duration_t kHeartbeatPeriod{0, 100'000'000};
// How long a reader waits before it answers a heartbeat, and a writer before it answers a NACK,
// where shared memory carries the traffic: Fast DDS's 5 ms hold back the acknowledgements a
// stream of small messages waits on. Over UDP Fast DDS's own measured faster, so it keeps those.
const Duration_t kShmResponseDelay{0, 500'000};
// A new reader's first ACKNACK (70 ms after matching by default) is its first word to its writer;
// with shared memory the same short wait lets a new subscriber's repairs start sooner.
const Duration_t kShmInitialAcknackDelay{0, 500'000};
// How long after sending a sample a writer ignores NACKs of it. With Fast DDS's 0, its event thread
// takes the writer's lock after every sample sent, and every publish contends with it. Kept below
// kShmResponseDelay, the shortest delay after which a Korvan reader NACKs, so that no NACK of
// theirs is ignored, whatever transports either side has.
const Duration_t kNackSuppression{0, 250'000};
// Samples a writer keeps until every subscriber has them; past that, publish waits.
constexpr int32_t kWriterHistory = 1000;
constexpr int32_t kReaderHistory = 5000;
const Duration_t kMaxBlockingTime{1, 0};

// Fast DDS's built-in transports include shared memory; otherwise it is there only if the profile
// or Korvan's default named it.
bool has_shared_memory(const fdds::DomainParticipant* participant) {
    if (participant == nullptr) {
        return false;
    }
    const auto& transport = participant->get_qos().transport();
    if (transport.use_builtin_transports) {
        return true;
    }
    return std::any_of(
        transport.user_transports.begin(), transport.user_transports.end(),
        [](const auto& descriptor) {
            return std::dynamic_pointer_cast<korvan::dds::rtps::SharedMemTransportDescriptor>(
                       descriptor) != nullptr;
        });
}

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
    korvan::transports::choose_default(qos);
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
    // Samples get buffers of their own size, reused once free: the type's announced maximum is
    // gigabytes, and a preallocating policy would reserve it for every sample of the history.
    qos.endpoint().history_memory_policy = dds::rtps::DYNAMIC_REUSABLE_MEMORY_MODE;
    dds::set_heartbeat_period(qos, kHeartbeatPeriod);
    if (has_shared_memory(publisher.get_participant())) {
        dds::set_nack_response_delay(qos, kShmResponseDelay);
    }
    dds::set_nack_suppression(qos, kNackSuppression);
    // Filters are evaluated by each subscriber, not by the writer for it: a Fast DDS 2.9.1 or
    // 3.1.2 writer that filters for two or more subscribers never sends a fragmented message over
    // UDP (Fast DDS issue 6017; docs/reliability.md).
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
    qos.endpoint().history_memory_policy = dds::rtps::DYNAMIC_REUSABLE_MEMORY_MODE;
    if (has_shared_memory(subscriber.get_participant())) {
        dds::set_heartbeat_response_delay(qos, kShmResponseDelay);
        dds::set_initial_acknack_delay(qos, kShmInitialAcknackDelay);
    }
    return qos;
}

}  // namespace korvan::qos
