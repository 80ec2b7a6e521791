#include "Participant.hpp"

#include <algorithm>
#include <thread>

#include <fastdds/dds/domain/DomainParticipantFactory.hpp>
#include <fastdds/dds/topic/ContentFilteredTopic.hpp>

#include "BusMessageType.hpp"
#include "Dump.hpp"
#include "LogBridge.hpp"
#include "Profiles.hpp"
#include "Qos.hpp"
#include "Refusals.hpp"
#include "Transports.hpp"

namespace korvan {

namespace fdds = eprosima::fastdds::dds;
using eprosima::fastrtps::types::ReturnCode_t;

namespace {

// Fast DDS 2.9 ends the whole process when a domain's port numbers do not fit in 16 bits, so
// such a domain is refused here first.
bool ports_fit(const fdds::DomainParticipantQos& qos, std::uint32_t domain) {
    const auto& port = qos.wire_protocol().port;
    const std::uint64_t highest_offset =
        std::max({port.offsetd0, port.offsetd1, port.offsetd2, port.offsetd3});
    return std::uint64_t{port.portBase} + std::uint64_t{port.domainIDGain} * domain +
               highest_offset <=
           65535;
}

// Discovery across hosts, and through a Discovery Server, can take most of a second: a first
// message to a destination waits for the destination's subscription for as long as the
// participant's lease (peers may take that long to see it), or this long with Fast DDS's lease.
constexpr std::chrono::milliseconds kDefaultAddresseeWait{3000};

}  // namespace

Participant::Participant(std::uint32_t domain, std::uint16_t lease_ms, const std::string& name,
                         LogSink sink, BusView view)
    : delivery(std::move(sink)),
      lease(lease_ms > 0 ? std::chrono::milliseconds(lease_ms) : kDefaultAddresseeWait),
      type(new BusMessageType()) {
    log_listener = register_log_listener([this](const std::string& line) {
        std::string shown;
        if (!admission.fold_noise(line, shown)) {
            delivery.log(line);
        } else if (!shown.empty()) {
            delivery.log(shown);
        }
    });
    register_bus_message_type_object();
    auto& factory = *fdds::DomainParticipantFactory::get_instance();
    const std::string joining =
        "cannot join domain " + std::to_string(domain) + " as " + dump::escape_text(name);
    fdds::DomainParticipantQos qos;
    try {
        profiles::load(factory);
        qos = qos::participant_qos(factory, lease_ms, name);
        const std::string note = transports::drop_shared_memory_without_room(qos);
        if (!note.empty()) {
            delivery.log(note);
        }
    } catch (const std::runtime_error& error) {
        fail_and_release(joining + ": " + error.what());
    }
    security::withhold_physical_data(qos);
    if (const auto problem = security::misconfiguration(qos, domain)) {
        fail_and_release(joining + ": " + *problem);
    }
    secure = security::enabled(qos);
    discovery = std::make_unique<Discovery>(ask_for_view(qos, view));
    if (!ports_fit(qos, domain)) {
        fail_and_release(joining +
                         ": its port numbers would pass 65535 (with Fast DDS's default "
                         "ports, domains go up to 232)");
    }
    const auto errors = collect_log_errors([&] {
        participant = factory.create_participant(static_cast<fdds::DomainId_t>(domain), qos, this,
                                                 fdds::StatusMask::none());
    });
    if (participant == nullptr) {
        fail_and_release(joining +
                         ": Fast DDS refused the participant: " + refusals::refusal_cause(errors));
    }
    for (const auto& error : errors) {
        delivery.log(error);
    }
    if (secure) {
        binding = std::make_unique<security::SourceBinding>(admission.certificates,
                                                            participant->guid().guidPrefix,
                                                            security::own_certificate_name(qos));
    }
    discovery->set_own(participant->guid().guidPrefix);
    if (participant->register_content_filter_factory(FieldEqualsFilterFactory::kClassName,
                                                     &filter_factory) != ReturnCode_t::RETCODE_OK ||
        type.register_type(participant) != ReturnCode_t::RETCODE_OK) {
        fail_and_release("cannot register the message type on domain " + std::to_string(domain));
    }
    publisher = participant->create_publisher(participant->get_default_publisher_qos());
    subscriber = participant->create_subscriber(participant->get_default_subscriber_qos());
    if (publisher == nullptr || subscriber == nullptr) {
        fail_and_release("cannot create the publisher and subscriber on domain " +
                         std::to_string(domain));
    }
    // Short of descriptors, Fast DDS 2.9 makes a participant that is seen on the bus but cannot
    // receive, so it is refused here rather than joined deaf.
    const std::string shortage = refusals::descriptor_shortage();
    if (!shortage.empty()) {
        fail_and_release(joining + ": " + shortage);
    }
    delivery.log("joined domain " + std::to_string(domain) + " as " + dump::escape_text(name));
}

Participant::~Participant() {
    release();
}

void Participant::release() {
    if (participant != nullptr) {
        linger_for_acknowledgements();
        participant->set_listener(nullptr);
        // Writers go first: a reader deleted while still matched with a writer of its own
        // participant makes Fast DDS warn "Automatically unmatching on ~WriterProxy".
        if (publisher != nullptr) {
            publisher->delete_contained_entities();
        }
        participant->delete_contained_entities();
        fdds::DomainParticipantFactory::get_instance()->delete_participant(participant);
        participant = nullptr;
    }
    unregister_log_listener(log_listener);
}

// A reader acknowledges a sample when its writer's next heartbeat comes, every 100 ms from this
// layer's writers. One that leaves right after taking a sample, as korvan listen --count does,
// would leave the writer without an acknowledgement, and a sender that waits for its addressee's
// would then fail although the message arrived.
void Participant::linger_for_acknowledgements() {
    constexpr std::chrono::milliseconds kHeartbeatsToWait{250};
    std::chrono::steady_clock::time_point last{};
    {
        std::lock_guard<std::mutex> lock(entities);
        for (const auto& subscription : subscriptions) {
            last = std::max(last, subscription->last_sample());
        }
    }
    const auto until = last + kHeartbeatsToWait;
    if (until > std::chrono::steady_clock::now()) {
        std::this_thread::sleep_until(until);
    }
}

void Participant::fail(const std::string& what) {
    delivery.log(what);
    throw KorvanError(what);
}

void Participant::fail_and_release(const std::string& what) {
    delivery.log(what);
    release();
    throw KorvanError(what);
}

fdds::Topic* Participant::topic_named(const std::string& name) {
    auto found = topics.find(name);
    if (found != topics.end()) {
        return found->second;
    }
    fdds::Topic* topic = participant->create_topic(name, BusMessageType::kTypeName,
                                                   participant->get_default_topic_qos());
    if (topic == nullptr) {
        fail("cannot create topic " + name);
    }
    topics.emplace(name, topic);
    return topic;
}

Writer* Participant::writer_on(const std::string& topic) {
    std::lock_guard<std::mutex> lock(entities);
    auto found = writers.find(topic);
    return found == writers.end() ? nullptr : found->second.get();
}

fdds::TopicDescription* Participant::filtered(fdds::Topic* topic, const std::string& filter,
                                              const std::vector<std::string>& params) {
    if (filter.empty()) {
        return topic;
    }
    const char* filter_class =
        parse_field_equals(filter) ? FieldEqualsFilterFactory::kClassName : fdds::sqlfilter_name;
    const std::string name =
        topic->get_name() + "/filtered/" + std::to_string(subscriptions.size());
    fdds::ContentFilteredTopic* cft =
        participant->create_contentfilteredtopic(name, topic, filter, params, filter_class);
    if (cft == nullptr) {
        fail("cannot subscribe to " + topic->get_name() + ": Fast DDS rejected the filter " +
             filter);
    }
    return cft;
}

// Fast DDS 2.9 matches a reader that accepts only XCDR2 although it cannot read this bus's
// XCDR1 samples; such a reader never acknowledges, so publishers on its topic stall once
// their history is full, and then fail. This says so when it appears, not minutes later.
void Participant::on_subscriber_discovery(fdds::DomainParticipant*,
                                          eprosima::fastrtps::rtps::ReaderDiscoveryInfo&& info) {
    discovery->subscription_changed(info);
    using Status = eprosima::fastrtps::rtps::ReaderDiscoveryInfo;
    const auto& accepted = info.info.m_qos.representation.m_value;
    if (info.status != Status::DISCOVERED_READER || accepted.empty() ||
        std::find(accepted.begin(), accepted.end(), fdds::XCDR_DATA_REPRESENTATION) !=
            accepted.end()) {
        return;
    }
    const eprosima::fastrtps::rtps::GUID_t owner(
        info.info.guid().guidPrefix, eprosima::fastrtps::rtps::c_EntityId_RTPSParticipant);
    const std::string topic = dump::escape_text(info.info.topicName().to_string());
    delivery.run([&] {
        const auto found = peers.find(owner);
        const std::string who = found == peers.end()
                                    ? std::string("an unknown participant")
                                    : "participant " + dump::escape_text(found->second);
        delivery.log("a subscriber on " + topic + " of " + who +
                     " accepts only XCDR2 and cannot read this bus (XCDR1); publishers on " +
                     topic + " will stall when it does not acknowledge");
    });
}

void Participant::on_participant_discovery(
    fdds::DomainParticipant*, eprosima::fastrtps::rtps::ParticipantDiscoveryInfo&& info) {
    discovery->participant_changed(info);
    using Status = eprosima::fastrtps::rtps::ParticipantDiscoveryInfo;
    if (secure) {
        secure_participant_discovery(info);
        return;
    }
    const std::string name = info.info.m_participantName.to_string();
    const std::string shown = dump::escape_text(name);
    switch (info.status) {
        case Status::DISCOVERED_PARTICIPANT:
            peer_changed(info.info.m_guid, name, true, "discovered participant " + shown);
            break;
        case Status::REMOVED_PARTICIPANT:
            peer_changed(info.info.m_guid, name, false, "participant " + shown + " left");
            break;
        case Status::DROPPED_PARTICIPANT:
            peer_changed(info.info.m_guid, name, false,
                         "lost participant " + shown + " (lease expired)");
            break;
        default:
            break;
    }
}

void Participant::secure_participant_discovery(
    const eprosima::fastrtps::rtps::ParticipantDiscoveryInfo& info) {
    using Status = eprosima::fastrtps::rtps::ParticipantDiscoveryInfo;
    const auto& guid = info.info.m_guid;
    const std::string name = info.info.m_participantName.to_string();
    switch (info.status) {
        case Status::DISCOVERED_PARTICIPANT:
        case Status::CHANGED_QOS_PARTICIPANT:
            if (auto admitted =
                    admission.discovered(guid, name, security::certificate_name(info.info))) {
                peer_changed(guid, admitted->name, true, admitted->line);
            }
            break;
        case Status::REMOVED_PARTICIPANT:
        case Status::DROPPED_PARTICIPANT:
            if (admission.gone(guid)) {
                peer_changed(
                    guid, name, false,
                    info.status == Status::REMOVED_PARTICIPANT
                        ? "participant " + dump::escape_text(name) + " left"
                        : "lost participant " + dump::escape_text(name) + " (lease expired)");
            }
            break;
        default:
            break;
    }
}

void Participant::onParticipantAuthentication(
    fdds::DomainParticipant*, eprosima::fastrtps::rtps::ParticipantAuthenticationInfo&& info) {
    using Status = eprosima::fastrtps::rtps::ParticipantAuthenticationInfo;
    if (info.status == Status::AUTHORIZED_PARTICIPANT) {
        if (auto admitted = admission.authorized(info.guid)) {
            peer_changed(info.guid, admitted->name, true, admitted->line);
        }
    } else if (auto line = admission.refused(info.guid)) {
        delivery.log(*line);
    }
}

void Participant::on_publisher_discovery(fdds::DomainParticipant*,
                                         eprosima::fastrtps::rtps::WriterDiscoveryInfo&& info) {
    discovery->publication_changed(info);
}

void Participant::peer_changed(const eprosima::fastrtps::rtps::GUID_t& guid,
                               const std::string& name, bool present, const std::string& line) {
    delivery.run([&] {
        if (present) {
            peers.emplace(guid, name);
        } else {
            peers.erase(guid);
        }
        delivery.log(line);
        if (peer_handler) {
            peer_handler(name, present);
        }
    });
}

}  // namespace korvan
