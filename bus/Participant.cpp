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
// How long leaving waits for the handlers still queued.
constexpr std::chrono::milliseconds kLeavePatience{500};
// One line per window for messages refused for their size: a hostile sender cannot fill the log.
constexpr std::chrono::seconds kRefusalWindow{10};
constexpr std::int32_t kObserverDepth = 1000;

}  // namespace

Participant::Participant(std::uint32_t domain, std::uint16_t lease_ms, const std::string& name,
                         LogSink sink, BusView view, const KorvanLimits& limits_)
    : delivery(std::move(sink), limits_.queue_messages, limits_.queue_bytes),
      limits(limits_),
      lease(lease_ms > 0 ? std::chrono::milliseconds(lease_ms) : kDefaultAddresseeWait),
      type(new LimitedBusMessageType(limits_.max_message_bytes)) {
    try {
        join(domain, lease_ms, name, view);
    } catch (...) {
        // A constructor that throws runs no destructor: the bus and the log bridge must let go
        // of this object here, and the lines said so far reach the sink before the throw.
        release();
        delivery.stop(kLeavePatience);
        throw;
    }
}

void Participant::join(std::uint32_t domain, std::uint16_t lease_ms, const std::string& name,
                       BusView view) {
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
        transports::guard_reassembly(qos,
                                     static_cast<std::uint32_t>(std::min<std::uint64_t>(
                                         limits.max_message_bytes, UINT32_MAX)),
                                     oversize_reports);
    } catch (const std::runtime_error& error) {
        fail(joining + ": " + error.what());
    }
    security::withhold_physical_data(qos);
    if (const auto problem = security::misconfiguration(qos, domain)) {
        fail(joining + ": " + *problem);
    }
    secure = security::enabled(qos);
    discovery = std::make_unique<Discovery>(ask_for_view(qos, view));
    if (!ports_fit(qos, domain)) {
        fail(joining +
             ": its port numbers would pass 65535 (with Fast DDS's default "
             "ports, domains go up to 232)");
    }
    const auto errors = collect_log_errors([&] {
        participant = factory.create_participant(static_cast<fdds::DomainId_t>(domain), qos, this,
                                                 fdds::StatusMask::none());
    });
    if (participant == nullptr) {
        fail(joining + ": Fast DDS refused the participant: " + refusals::refusal_cause(errors));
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
    oversize_reports->connect(
        [this](const eprosima::fastrtps::rtps::GUID_t& writer, std::uint64_t size) {
            // A writer nobody here discovered is not matched, and Fast DDS ignores its fragments.
            if (const auto topic = discovery->topic_of(writer)) {
                delivery.post([this, writer, size, on = *topic] { refused(writer, on, size); });
            }
        });
    if (participant->register_content_filter_factory(FieldEqualsFilterFactory::kClassName,
                                                     &filter_factory) != ReturnCode_t::RETCODE_OK ||
        type.register_type(participant) != ReturnCode_t::RETCODE_OK) {
        fail("cannot register the message type on domain " + std::to_string(domain));
    }
    publisher = participant->create_publisher(participant->get_default_publisher_qos());
    subscriber = participant->create_subscriber(participant->get_default_subscriber_qos());
    if (publisher == nullptr || subscriber == nullptr) {
        fail("cannot create the publisher and subscriber on domain " + std::to_string(domain));
    }
    // Short of descriptors, Fast DDS 2.9 makes a participant that is seen on the bus but cannot
    // receive, so it is refused here rather than joined deaf.
    const std::string shortage = refusals::descriptor_shortage();
    if (!shortage.empty()) {
        fail(joining + ": " + shortage);
    }
    delivery.log("joined domain " + std::to_string(domain) + " as " + dump::escape_text(name));
}

Participant::~Participant() {
    {
        std::unique_lock<std::mutex> lock(publishing_mutex_);
        leaving_ = true;
        // A publish notices within Fast DDS's blocking time for one write.
        publishing_done_.wait(lock, [this] { return publishing_ == 0; });
    }
    delivery.close_intake();
    release();
    delivery.stop(kLeavePatience);
}

void Participant::release() {
    oversize_reports->disconnect();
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
    if (log_listener >= 0) {
        unregister_log_listener(log_listener);
        log_listener = -1;
    }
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

void Participant::begin_publish(const std::string& what) {
    {
        std::lock_guard<std::mutex> lock(publishing_mutex_);
        if (!leaving_) {
            ++publishing_;
            return;
        }
    }
    fail(what + ": the participant is leaving the bus");
}

void Participant::end_publish() {
    std::lock_guard<std::mutex> lock(publishing_mutex_);
    if (--publishing_ == 0) {
        publishing_done_.notify_all();
    }
}

bool Participant::leaving() {
    std::lock_guard<std::mutex> lock(publishing_mutex_);
    return leaving_;
}

void Participant::before_waiting() {
    if (delivery.on_delivery_thread()) {
        delivery.resume_waiting();
    }
}

void Participant::subscribe(const std::string& topic, MessageHandler handler,
                            const std::string& filter, const std::vector<std::string>& params,
                            MissedHandler missed) {
    std::lock_guard<std::mutex> lock(entities);
    fdds::TopicDescription* source = filtered(topic_named(topic), filter, params);
    auto subscription = std::make_unique<Subscription>(
        delivery, topic, std::move(handler), binding.get(),
        [this](const eprosima::fastrtps::rtps::GUID_t& writer, const std::string& on,
               std::uint64_t size) {
            delivery.post([this, writer, on, size] { refused(writer, on, size); });
        },
        std::move(missed));
    fdds::DataReaderQos qos = qos::reader_qos(*subscriber);
    // Each sample's buffer is freed once taken: kept for reuse, the one of a single large message
    // would stay for good.
    qos.endpoint().history_memory_policy = eprosima::fastrtps::rtps::DYNAMIC_RESERVE_MEMORY_MODE;
    // An observer takes whatever comes and drops what its queue has no room for, and a history
    // that keeps only the last samples acknowledges the rest even when its process falls
    // behind: no writer ever waits for it. Reliable still, so that it misses nothing it can keep
    // up with, from the first message on.
    if (subscription->observer()) {
        qos.history().kind = fdds::KEEP_LAST_HISTORY_QOS;
        qos.history().depth = kObserverDepth;
    }
    subscription->reader = subscriber->create_datareader(source, qos, subscription.get(),
                                                         fdds::StatusMask::data_available());
    if (subscription->reader == nullptr) {
        fail("cannot create a subscription on " + topic +
             (secure ? " (does the permissions' grant allow it to subscribe there?)" : ""));
    }
    subscriptions.push_back(std::move(subscription));
}

void Participant::refused(const eprosima::fastrtps::rtps::GUID_t& writer, const std::string& topic,
                          std::uint64_t size) {
    const auto now = std::chrono::steady_clock::now();
    if (last_refusal_line_ != std::chrono::steady_clock::time_point{} &&
        now - last_refusal_line_ < kRefusalWindow) {
        ++refusals_since_line_;
        return;
    }
    std::string line = "dropped a message of " + std::to_string(size) + " bytes on " +
                       dump::escape_text(topic) + " from " + participant_of(writer.guidPrefix) +
                       ": larger than the limit of " + std::to_string(limits.max_message_bytes) +
                       " bytes";
    if (refusals_since_line_ > 0) {
        line += " (" + std::to_string(refusals_since_line_) +
                " more dropped for their size since the last such line)";
    }
    last_refusal_line_ = now;
    refusals_since_line_ = 0;
    delivery.log(line);
}

std::string Participant::participant_of(
    const eprosima::fastrtps::rtps::GuidPrefix_t& prefix) const {
    const auto found = peers.find(eprosima::fastrtps::rtps::GUID_t(
        prefix, eprosima::fastrtps::rtps::c_EntityId_RTPSParticipant));
    return found == peers.end() ? std::string("an unknown participant")
                                : "participant " + dump::escape_text(found->second);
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
    delivery.post([this, owner, topic] {
        delivery.log("a subscriber on " + topic + " of " + participant_of(owner.guidPrefix) +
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
    delivery.post([this, guid, name, present, line] {
        if (present) {
            peers.emplace(guid, name);
        } else {
            peers.erase(guid);
        }
        delivery.log(line);
        // A copy, so that the handler outlives the participant if it is still running when
        // the participant gives up on it.
        if (const auto handler = peer_handler) {
            (*handler)(name, present);
        }
    });
}

}  // namespace korvan
