/*
 * Puts one Korvan interface over Fast DDS 2.x and 3.x, with KORVAN_FASTDDS_3 choosing the branch
 * at build time. Discovery callbacks translate the library's data into ParticipantSeen and
 * EndpointSeen and pass them to the listener's own hooks. With 3.x the certificate subject comes
 * by another path: notice_announcement parses raw datagrams into a locked table, which the
 * participant and authentication callbacks read by GUID prefix. ReliableWriter finds an RTPS
 * writer by GUID and asks its reader proxies what has been acknowledged. The transport layers
 * change outgoing datagrams before the lower sender gets them.
 */
#include "FastDds.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <mutex>
#include <sstream>
#include <typeinfo>

#include "Announcements.hpp"

#ifdef KORVAN_FASTDDS_3
#include <fastdds/rtps/writer/RTPSWriter.hpp>

#include "BusMessageTypeObjectSupport.hpp"

// What libfastdds 3.1 exports without installing a header for it, declared as it defines it (its
// src/cpp/rtps and src/cpp/fastdds): of the classes, only the functions called here, and no
// object of one is made here but the timer, whose layout is the library's.
namespace eprosima::fastdds::rtps {
bool load_environment_server_info(LocatorList& servers_list);

// These declarations bind to the library by mangled name, so parameter types and constness must
// match its definitions or linking fails. On platforms with the Itanium C++ ABI the return type of
// a plain function is not part of that name, so a wrong one would link and misbehave at run time.
class BaseWriter {
  public:
    SequenceNumber_t get_seq_num_min();
    SequenceNumber_t get_seq_num_max();
};

class ReaderProxy {
  public:
    bool has_changes() const;
    bool change_is_acked(const SequenceNumber_t& seq_num) const;
};

class StatefulWriter {
  public:
    bool matched_reader_lookup(GUID_t& readerGuid, ReaderProxy** RP);
};

class RTPSDomainImpl {
  public:
    static BaseWriter* find_local_writer(const GUID_t& writer_guid);
};

// Left incomplete, since they are handled here only by reference and by pointer.
class ResourceEvent;
class TimedEventImpl;

// EventProbe allocates this type with the size given here, and the library's constructor then
// fills it in. The virtual destructor and the two private fields must therefore keep their order
// and types, although nothing here reads the fields.
class TimedEvent {
  public:
    TimedEvent(ResourceEvent& service, std::function<bool()> callback, double milliseconds);
    virtual ~TimedEvent();
    void restart_timer();

  private:
    ResourceEvent& service_;
    TimedEventImpl* impl_;
};
}  // namespace eprosima::fastdds::rtps

namespace eprosima::fastdds::dds {
class DomainParticipantImpl {
  public:
    rtps::ResourceEvent& get_resource_event() const;
};
}  // namespace eprosima::fastdds::dds
#else
#include <fastdds/rtps/builtin/data/ParticipantProxyData.h>
#include <fastdds/rtps/resources/TimedEvent.h>
#include <fastdds/rtps/writer/ReaderProxy.h>
#include <fastdds/rtps/writer/StatefulWriter.h>

#include "BusMessageTypeObject.h"

// Fast DDS 2.9.1 gives no way from a DataWriter to the RTPS writer behind it; its domain finds a
// local writer by GUID, a static function that libfastrtps exports although its header is not
// installed. Declared here exactly as the library defines it.
namespace eprosima::fastrtps::rtps {
class RTPSDomainImpl {
  public:
    static RTPSWriter* find_local_writer(const GUID_t& writer_guid);
};
}  // namespace eprosima::fastrtps::rtps
#endif

namespace korvan::dds {
namespace {

#ifdef KORVAN_FASTDDS_3
using Prefix = std::array<std::uint8_t, 12>;

// Gives the prefix the same form as AnnouncedIdentity::participant, so that a lookup by a
// callback's GUID finds what was remembered from the datagram.
Prefix prefix_of(const rtps::GuidPrefix_t& prefix) {
    Prefix bytes;
    std::memcpy(bytes.data(), prefix.value, bytes.size());
    return bytes;
}

// What participants' announcements said of themselves, by participant, for Fast DDS 3, which
// reads their identity tokens but tells no listener. The first announcement of a participant is
// the one kept, as Fast DDS keeps the identity it first saw, until the participant is gone; a
// flood of forged participants overwrites the oldest entries and holds no more memory.
class Announced {
  public:
    void remember(const korvan::rtps::AnnouncedIdentity& identity) {
        // Receiving threads write the table while discovery callbacks read and erase, so each
        // method takes the lock for its whole length.
        std::lock_guard<std::mutex> lock(mutex_);
        if (identities_.count(identity.participant) > 0) {
            return;
        }
        // Until kKept slots are filled the list only grows; after that it is a ring in which next_
        // marks the slot to overwrite. The 4097th entry replaces slot 0 and moves next_ to 1, and
        // after slot 4095 it wraps to 0. Each identity in the map has a slot here, which is what
        // bounds the map to kKept entries as well.
        if (order_.size() < kKept) {
            order_.push_back(identity.participant);
        } else {
            // The identity must go before its slot is overwritten, because the slot holds the only
            // key by which the ring can find it. Erasing a prefix that forget has already removed
            // does nothing.
            identities_.erase(order_[next_]);
            order_[next_] = identity.participant;
            next_ = (next_ + 1) % kKept;
        }
        identities_.emplace(identity.participant, identity);
    }
    std::optional<korvan::rtps::AnnouncedIdentity> of(const Prefix& participant) {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto found = identities_.find(participant);
        if (found == identities_.end()) {
            return std::nullopt;
        }
        // Returns a copy, since another thread may erase the entry as soon as the lock is
        // released.
        return found->second;
    }
    void forget(const Prefix& participant) {
        std::lock_guard<std::mutex> lock(mutex_);
        identities_.erase(participant);
    }

  private:
    static constexpr std::size_t kKept = 4096;
    std::mutex mutex_;
    std::map<Prefix, korvan::rtps::AnnouncedIdentity> identities_;
    std::vector<Prefix> order_;
    std::size_t next_ = 0;
};

// Never destroyed: Fast DDS's receiving threads may still run while statics are torn down.
Announced& announced() {
    // The initialization of a function's static is thread-safe, so the first callers may come from
    // several threads at once and still share one table.
    static auto* identities = new Announced();
    return *identities;
}
#endif

// A template because the two library branches keep these enumerators in different enum types under
// the same names. Only participants have a dropped state, for a lease that ran out, as opposed to
// removed, for one that said it leaves.
template <typename Status>
Seen participant_status(Status status) {
    switch (status) {
        case Status::DISCOVERED_PARTICIPANT:
            return Seen::discovered;
        case Status::CHANGED_QOS_PARTICIPANT:
            return Seen::changed;
        case Status::REMOVED_PARTICIPANT:
            return Seen::removed;
        case Status::DROPPED_PARTICIPANT:
            return Seen::dropped;
        // Whatever the library reports beyond these states, such as a participant it ignores,
        // still reaches the listener, marked as ignored.
        default:
            return Seen::ignored;
    }
}

template <typename Status>
Seen reader_status(Status status) {
    switch (status) {
        case Status::DISCOVERED_READER:
            return Seen::discovered;
        case Status::CHANGED_QOS_READER:
            return Seen::changed;
        case Status::REMOVED_READER:
            return Seen::removed;
        default:
            return Seen::ignored;
    }
}

template <typename Status>
Seen writer_status(Status status) {
    switch (status) {
        case Status::DISCOVERED_WRITER:
            return Seen::discovered;
        case Status::CHANGED_QOS_WRITER:
            return Seen::changed;
        case Status::REMOVED_WRITER:
            return Seen::removed;
        default:
            return Seen::ignored;
    }
}

// Works on either branch's property sequence, as it needs only iteration and the first() and
// second() accessors. The strings are copied, so the result outlives the callback's data.
template <typename Properties>
std::vector<std::pair<std::string, std::string>> properties_of(const Properties& properties) {
    std::vector<std::pair<std::string, std::string>> all;
    for (const auto& property : properties) {
        all.emplace_back(property.first(), property.second());
    }
    return all;
}

void copy_filter(const rtps::ContentFilterProperty& filter, EndpointSeen& seen) {
    // An empty expression means the reader filters nothing, so the class name and parameters are
    // left empty too, and a receiver can test the expression alone.
    if (filter.filter_expression.empty()) {
        return;
    }
    seen.filter_class = filter.filter_class_name.to_string();
    seen.filter_expression = filter.filter_expression;
    for (const auto& parameter : filter.expression_parameters) {
        seen.filter_parameters.push_back(parameter.to_string());
    }
}

// A line names a few; a subscription may announce many.
std::vector<std::string> locator_texts(const rtps::RemoteLocatorList& locators) {
    constexpr std::size_t kNamed = 4;
    std::vector<std::string> texts;
    // Unicast locators come first, so multicast ones get only the places left. With three unicast
    // and two multicast locators the result is the three and the first multicast one.
    for (const auto* list : {&locators.unicast, &locators.multicast}) {
        for (const auto& locator : *list) {
            // Checked before formatting, so a long list costs no more than kNamed conversions.
            if (texts.size() == kNamed) {
                return texts;
            }
            std::ostringstream text;
            text << locator;
            texts.push_back(text.str());
        }
    }
    return texts;
}

void copy_qos(const fdds::ReliabilityQosPolicy& reliability,
              const fdds::DurabilityQosPolicy& durability, EndpointSeen& seen) {
    // Any kind other than reliable is reported as best effort, just as an unlisted durability
    // below is reported as volatile, so both fields are set whatever the remote side announced.
    seen.reliability = reliability.kind == fdds::RELIABLE_RELIABILITY_QOS
                           ? Reliability::reliable
                           : Reliability::best_effort;
    switch (durability.kind) {
        case fdds::TRANSIENT_LOCAL_DURABILITY_QOS:
            seen.durability = Durability::transient_local;
            break;
        case fdds::TRANSIENT_DURABILITY_QOS:
            seen.durability = Durability::transient;
            break;
        case fdds::PERSISTENT_DURABILITY_QOS:
            seen.durability = Durability::persistent;
            break;
        default:
            seen.durability = Durability::volatile_;
    }
}

}  // namespace

bool servers_from_environment(ServerList& servers) {
    return rtps::load_environment_server_info(servers);
}

InterfaceChoice interfaces_of(const rtps::SocketTransportDescriptor& udp) {
    InterfaceChoice choice;
    // The older whitelist is a plain list of strings and is read in both branches. 3.x adds lists
    // whose entries carry a name, and these are appended, so allowed may name an interface twice
    // if a profile uses both forms. With 2.x blocked stays empty.
    choice.allowed = udp.interfaceWhiteList;
#ifdef KORVAN_FASTDDS_3
    for (const auto& allowed : udp.interface_allowlist) {
        choice.allowed.push_back(allowed.name);
    }
    for (const auto& blocked : udp.interface_blocklist) {
        choice.blocked.push_back(blocked.name);
    }
#endif
    return choice;
}

#ifdef KORVAN_FASTDDS_3
void register_bus_message_description() {
    // Only an output the generated function requires; the registration with Fast DDS is the effect
    // wanted here, and the identifiers are dropped.
    fdds::xtypes::TypeIdentifierPair identifiers;
    korvan::register_BusMessage_type_identifier(identifiers);
}

// This setter and the four after it appear once in each branch because the library renamed the
// fields between 2.x and 3.x. They only change the QoS object, so they must run before the writer
// or reader is created from it. The spelling "supression" is the library's own.
void set_heartbeat_period(fdds::DataWriterQos& qos, const Duration& period) {
    qos.reliable_writer_qos().times.heartbeat_period = period;
}
void set_nack_response_delay(fdds::DataWriterQos& qos, const Duration& delay) {
    qos.reliable_writer_qos().times.nack_response_delay = delay;
}
void set_nack_suppression(fdds::DataWriterQos& qos, const Duration& duration) {
    qos.reliable_writer_qos().times.nack_supression_duration = duration;
}
void set_heartbeat_response_delay(fdds::DataReaderQos& qos, const Duration& delay) {
    qos.reliable_reader_qos().times.heartbeat_response_delay = delay;
}
void set_initial_acknack_delay(fdds::DataReaderQos& qos, const Duration& delay) {
    qos.reliable_reader_qos().times.initial_acknack_delay = delay;
}
#else
void register_bus_message_description() {
    ::registerBusMessageTypes();
}

void set_heartbeat_period(fdds::DataWriterQos& qos, const Duration& period) {
    qos.reliable_writer_qos().times.heartbeatPeriod = period;
}
void set_nack_response_delay(fdds::DataWriterQos& qos, const Duration& delay) {
    qos.reliable_writer_qos().times.nackResponseDelay = delay;
}
void set_nack_suppression(fdds::DataWriterQos& qos, const Duration& duration) {
    qos.reliable_writer_qos().times.nackSupressionDuration = duration;
}
void set_heartbeat_response_delay(fdds::DataReaderQos& qos, const Duration& delay) {
    qos.reliable_reader_qos().times.heartbeatResponseDelay = delay;
}
void set_initial_acknack_delay(fdds::DataReaderQos& qos, const Duration& delay) {
    qos.reliable_reader_qos().times.initialAcknackDelay = delay;
}
#endif

// Names both spellings whichever branch is built, so a caller that checks these variables covers
// the older and the newer name alike. The same holds for the file names below.
const std::vector<std::string>& profile_variables() {
    static const std::vector<std::string> names{"FASTRTPS_DEFAULT_PROFILES_FILE",
                                                "FASTDDS_DEFAULT_PROFILES_FILE"};
    return names;
}

const std::vector<std::string>& default_profile_files() {
    static const std::vector<std::string> names{"DEFAULT_FASTRTPS_PROFILES.xml",
                                                "DEFAULT_FASTDDS_PROFILES.xml"};
    return names;
}

const char* const kSkipDefaultProfilesVariable = "SKIP_DEFAULT_XML_FILE";

SelfEncodedType::SelfEncodedType(const char* name, std::uint32_t max_encoded_size) {
#ifdef KORVAN_FASTDDS_3
    // With no type identifiers of its own, 3.x announces no type information for it.
    set_name(name);
    // The library sizes payloads by this bound, so it must cover the largest encoded sample, not a
    // typical one.
    max_serialized_type_size = max_encoded_size;
    // Without a key, all samples of a topic belong to one instance, and history limits set per
    // instance apply to the whole topic.
    is_compute_key_provided = false;
#else
    setName(name);
    m_typeSize = max_encoded_size;
    m_isGetKeyDefined = false;
    // With both switched off, 2.x does not fill in type information or a type object for this
    // type, which matches what the 3.x branch gets by registering no identifiers.
    auto_fill_type_information(false);
    auto_fill_type_object(false);
#endif
}

#ifdef KORVAN_FASTDDS_3
// The unnamed flag at the end lets a listener tell Fast DDS 3 to ignore what it found. None of
// these callbacks touches it, so discovery takes its usual course.
void DiscoveryListener::on_participant_discovery(fdds::DomainParticipant*,
                                                 rtps::ParticipantDiscoveryStatus status,
                                                 const fdds::ParticipantBuiltinTopicData& info,
                                                 bool&) {
    ParticipantSeen seen{participant_status(status),
                         info.guid,
                         info.participant_name.to_string(),
                         properties_of(info.properties),
                         {}};
    const Prefix prefix = prefix_of(info.guid.guidPrefix);
    // Looked up before the entry is forgotten below, so that the report of a participant's leaving
    // still carries its certificate subject. The subject stays unset when no announcement of this
    // prefix was remembered.
    if (const auto identity = announced().of(prefix)) {
        seen.certificate_subject = identity->certificate_subject;
    }
    // Dropping the entry lets a participant that returns under the same prefix be remembered
    // afresh, since remember keeps the first identity it is given.
    if (seen.status == Seen::removed || seen.status == Seen::dropped) {
        announced().forget(prefix);
    }
    participant_seen(seen);
}

void DiscoveryListener::on_data_reader_discovery(fdds::DomainParticipant*,
                                                 rtps::ReaderDiscoveryStatus status,
                                                 const fdds::SubscriptionBuiltinTopicData& info,
                                                 bool&) {
    // The last field points at the callback's own argument instead of a copy, so subscription_seen
    // must not keep it after it returns. Writers are reported with a null pointer and no locators.
    EndpointSeen seen{reader_status(status),
                      info.guid,
                      info.topic_name.to_string(),
                      info.type_name.to_string(),
                      {},
                      {},
                      {},
                      info.representation.m_value,
                      locator_texts(info.remote_locators),
                      &info};
    copy_filter(info.content_filter, seen);
    copy_qos(info.reliability, info.durability, seen);
    // Set after construction, like the filter and QoS fields, because their places in the
    // initializer are left empty.
    seen.partitions = info.partition.getNames();
    subscription_seen(seen);
}

void DiscoveryListener::on_data_writer_discovery(fdds::DomainParticipant*,
                                                 rtps::WriterDiscoveryStatus status,
                                                 const fdds::PublicationBuiltinTopicData& info,
                                                 bool&) {
    EndpointSeen seen{writer_status(status),
                      info.guid,
                      info.topic_name.to_string(),
                      info.type_name.to_string(),
                      {},
                      {},
                      {},
                      info.representation.m_value,
                      {},
                      nullptr};
    copy_qos(info.reliability, info.durability, seen);
    publication_seen(seen);
}

void ReceivingLayer::notice_announcement(const rtps::octet* buffer, std::uint32_t size) {
    // A datagram that yields no identity is skipped. This is the only place that fills the table,
    // so the certificate subjects reported with 3.x depend on datagrams passing through a
    // ReceivingLayer.
    if (const auto identity = korvan::rtps::announced_identity(buffer, size)) {
        announced().remember(*identity);
    }
}
#else
void DiscoveryListener::on_participant_discovery(fdds::DomainParticipant*,
                                                 rtps::ParticipantDiscoveryInfo&& info) {
    const auto& data = info.info;
    ParticipantSeen seen{participant_status(info.status),
                         data.m_guid,
                         data.m_participantName.to_string(),
                         properties_of(data.m_properties),
                         {}};
    // 2.x hands the identity token over with the participant's data, so no table is needed. The
    // property dds.cert.sn holds the certificate's subject name; without it the field stays unset.
    for (const auto& entry : data.identity_token_.properties()) {
        if (entry.name() == "dds.cert.sn") {
            seen.certificate_subject = entry.value();
        }
    }
    seen.security_attributes = data.security_attributes_;
    seen.plugin_security_attributes = data.plugin_security_attributes_;
    participant_seen(seen);
}

void DiscoveryListener::on_subscriber_discovery(fdds::DomainParticipant*,
                                                rtps::ReaderDiscoveryInfo&& info) {
    // A reference into what Fast DDS passed, and seen keeps its address, so the report is good
    // only for the length of this callback.
    const auto& data = info.info;
    EndpointSeen seen{reader_status(info.status),
                      data.guid(),
                      data.topicName().to_string(),
                      data.typeName().to_string(),
                      {},
                      {},
                      {},
                      data.m_qos.representation.m_value,
                      locator_texts(data.remote_locators()),
                      &data};
    copy_filter(data.content_filter(), seen);
    copy_qos(data.m_qos.m_reliability, data.m_qos.m_durability, seen);
    seen.partitions = data.m_qos.m_partition.getNames();
    subscription_seen(seen);
}

void DiscoveryListener::on_publisher_discovery(fdds::DomainParticipant*,
                                               rtps::WriterDiscoveryInfo&& info) {
    const auto& data = info.info;
    EndpointSeen seen{writer_status(info.status),
                      data.guid(),
                      data.topicName().to_string(),
                      data.typeName().to_string(),
                      {},
                      {},
                      {},
                      data.m_qos.representation.m_value,
                      {},
                      nullptr};
    copy_qos(data.m_qos.m_reliability, data.m_qos.m_durability, seen);
    publication_seen(seen);
}

// Nothing to note with 2.x, whose discovery callback reads the token itself.
void ReceivingLayer::notice_announcement(const rtps::octet*, std::uint32_t) {}
#endif

void DiscoveryListener::onParticipantAuthentication(fdds::DomainParticipant*,
                                                    rtps::ParticipantAuthenticationInfo&& info) {
    // Any status but AUTHORIZED_PARTICIPANT counts as a failure.
    const bool authorized =
        info.status == rtps::ParticipantAuthenticationInfo::AUTHORIZED_PARTICIPANT;
    std::optional<ParticipantSeen> what_it_announced;
#ifdef KORVAN_FASTDDS_3
    // With 3.x a refused participant's name and subject are taken from its remembered
    // announcement, so that the refusal can say who it was. The property list stays empty, and the
    // whole value is empty when nothing was remembered. An authorized participant is passed on
    // without it, as is every one with 2.x.
    if (!authorized) {
        if (const auto identity = announced().of(prefix_of(info.guid.guidPrefix))) {
            what_it_announced = ParticipantSeen{
                Seen::discovered, info.guid, identity->name, {}, identity->certificate_subject};
        }
    }
#endif
    authentication_ended(info.guid, authorized, what_it_announced);
}

#ifdef KORVAN_FASTDDS_3
namespace {

// A BaseWriter's first base is its RTPSWriter, and a StatefulWriter's only base its BaseWriter:
// the three are at one address.
rtps::BaseWriter& base_of(rtps::RTPSWriter* writer) {
    // The declarations above show no relation between these classes, so static_cast cannot convert
    // between them. The cast is right only while the base classes share one address, as described
    // above.
    return *reinterpret_cast<rtps::BaseWriter*>(writer);
}

rtps::StatefulWriter& stateful_of(rtps::RTPSWriter* writer) {
    return *reinterpret_cast<rtps::StatefulWriter*>(writer);
}

// The only reliable writer of 3.1, named as its type information names it.
constexpr const char* kStatefulWriterType = "N8eprosima7fastdds4rtps14StatefulWriterE";

// The last sequence number in the writer's history, 0 for none; with its lock held.
std::uint64_t last_held(rtps::RTPSWriter* writer) {
    // An empty history yields the unknown sequence number, which becomes 0 here; real ones start
    // at 1.
    const rtps::SequenceNumber_t last = base_of(writer).get_seq_num_max();
    return last == rtps::c_SequenceNumber_Unknown ? 0 : last.to64long();
}

// The history's maximum falls back when messages are removed, so the highest number met by any
// call so far is kept. If one call saw 5 and the history has since been emptied, last_held gives 0
// and this still gives 5. The writer's lock must be held, as it guards the stored maximum too.
std::uint64_t highest(std::uint64_t& highest_held, rtps::RTPSWriter* writer) {
    highest_held = std::max(highest_held, last_held(writer));
    return highest_held;
}

// A DomainParticipant's implementation, which its header names as a protected member.
struct ParticipantInternals : fdds::DomainParticipant {
    static fdds::DomainParticipantImpl& of(fdds::DomainParticipant& participant) {
        // Protected access is granted because the member pointer is named through the derived
        // class. Its type is still a pointer to a member of DomainParticipant, so it applies to
        // any participant, and no object is cast to ParticipantInternals.
        return *(participant.*(&ParticipantInternals::impl_));
    }
};

rtps::ResourceEvent& event_thread_of(fdds::DomainParticipant& participant) {
    return ParticipantInternals::of(participant).get_resource_event();
}

}  // namespace

std::optional<ReliableWriter> ReliableWriter::found(const rtps::GUID_t& guid) {
    auto* local =
        reinterpret_cast<rtps::RTPSWriter*>(rtps::RTPSDomainImpl::find_local_writer(guid));
    // StatefulWriter is declared here without its bases, so the run-time type name does the work
    // of a dynamic_cast. The null test must come first, because typeid on a dereferenced null
    // pointer throws. Passing this check is what permits the casts made by the other methods.
    if (local == nullptr || std::strcmp(typeid(*local).name(), kStatefulWriterType) != 0) {
        return std::nullopt;
    }
    return ReliableWriter(*local);
}

std::optional<ReliableWriter> ReliableWriter::behind(const fdds::DataWriter& writer) {
    return found(writer.guid());
}

std::uint64_t ReliableWriter::last_written() const {
    // The lock covers both the history and highest_held_, which this const method may raise.
    const std::lock_guard lock(writer_->getMutex());
    return highest(highest_held_, writer_);
}

// A reader's book holds only what it has not acknowledged of what is in the history: it has
// every message before the history's first, and then each one until the first it lacks.
std::optional<ReliableWriter::Standing> ReliableWriter::standing_of(
    const rtps::GUID_t& reader) const {
    const std::lock_guard lock(writer_->getMutex());
    // The lookup takes a non-const reference, so it gets a copy of the caller's GUID.
    rtps::GUID_t guid = reader;
    rtps::ReaderProxy* proxy = nullptr;
    // An unmatched reader has no standing at all, which differs from a matched one that has
    // acknowledged nothing.
    if (!stateful_of(writer_).matched_reader_lookup(guid, &proxy) || proxy == nullptr) {
        return std::nullopt;
    }
    const std::uint64_t last = highest(highest_held_, writer_);
    // Nothing is outstanding, so the reader counts as having everything up to the last message,
    // including those already gone from the history.
    if (!proxy->has_changes()) {
        return Standing{last, false};
    }
    const rtps::SequenceNumber_t first = base_of(writer_).get_seq_num_min();
    // With an empty history next starts past last, the loop below does not run, and the result is
    // last with nothing lacking.
    std::uint64_t next = first == rtps::c_SequenceNumber_Unknown ? last + 1 : first.to64long();
    // Stops at the first message not acknowledged, even if later ones are. With 4 to 9 in the
    // history, 4 and 5 acknowledged and 6 not, next ends at 6 and the result is 5 with more
    // lacking. If all are acknowledged, next ends at 10 and the result is 9 with none lacking.
    while (next <= last && proxy->change_is_acked(rtps::SequenceNumber_t(next))) {
        ++next;
    }
    return Standing{next - 1, next <= last};
}

// Runs tick on the participant's event thread, the one that also serves Fast DDS's own timers, so
// a slow tick delays those as well. The timer refers to the participant's event service, so the
// probe must be destroyed before the participant.
EventProbe::EventProbe(fdds::DomainParticipant& participant, std::function<void()> tick,
                       std::chrono::milliseconds period)
    : event_(std::make_unique<rtps::TimedEvent>(
          event_thread_of(participant),
          [tick = std::move(tick)] {
              tick();
              // True tells the library to arm the timer again for another period; false would end
              // the probe after one tick.
              return true;
          },
          static_cast<double>(period.count()))) {
    // A new TimedEvent is idle until it is started, so without this the first tick would not come.
    event_->restart_timer();
}
#else
namespace {

rtps::StatefulWriter& stateful_of(rtps::RTPSWriter* writer) {
    return static_cast<rtps::StatefulWriter&>(*writer);
}

std::uint64_t last_written_by(rtps::RTPSWriter* writer) {
    // The writer numbers messages from 1, so before the first one this gives 0. Unlike the 3.x
    // branch it needs no stored maximum, because the next number does not fall when messages leave
    // the history.
    return stateful_of(writer).next_sequence_number().to64long() - 1;
}

}  // namespace

std::optional<ReliableWriter> ReliableWriter::found(const rtps::GUID_t& guid) {
    auto* local = rtps::RTPSDomainImpl::find_local_writer(guid);
    // The installed 2.x headers define StatefulWriter in full, so a dynamic_cast can tell a
    // reliable writer from others. It gives null for a null pointer too, which covers a GUID with
    // no local writer.
    if (dynamic_cast<rtps::StatefulWriter*>(local) == nullptr) {
        return std::nullopt;
    }
    return ReliableWriter(*local);
}

std::optional<ReliableWriter> ReliableWriter::behind(const fdds::DataWriter& writer) {
    return found(writer.guid());
}

std::uint64_t ReliableWriter::last_written() const {
    return last_written_by(writer_);
}

std::optional<ReliableWriter::Standing> ReliableWriter::standing_of(
    const rtps::GUID_t& reader) const {
    const std::lock_guard lock(writer_->getMutex());
    rtps::GUID_t guid = reader;
    rtps::ReaderProxy* proxy = nullptr;
    if (!stateful_of(writer_).matched_reader_lookup(guid, &proxy) || proxy == nullptr) {
        return std::nullopt;
    }
    // The low mark is the number up to which the reader has acknowledged everything. With a low
    // mark of 5 and 10 as the next number to be written, the last written is 9 and the result is 5
    // with more lacking.
    const std::uint64_t acknowledged = proxy->changes_low_mark().to64long();
    return Standing{acknowledged, acknowledged < last_written_by(writer_)};
}

EventProbe::EventProbe(fdds::DomainParticipant& participant, std::function<void()> tick,
                       std::chrono::milliseconds period)
    : event_(std::make_unique<rtps::TimedEvent>(
          participant.get_resource_event(),
          [tick = std::move(tick)] {
              tick();
              return true;
          },
          static_cast<double>(period.count()))) {
    event_->restart_timer();
}
#endif

#ifdef KORVAN_FASTDDS_3
bool RewritingLayer::send(rtps::SenderResource* low_sender,
                          const std::vector<rtps::NetworkBuffer>& buffers, std::uint32_t size,
                          rtps::LocatorsIterator* begin, rtps::LocatorsIterator* end,
                          const std::chrono::steady_clock::time_point& timeout) {
    // 3.x hands a datagram over in pieces. They are joined into one copy, so that rewrite sees it
    // whole and can change it without touching buffers that belong to Fast DDS.
    std::vector<rtps::octet> whole;
    whole.reserve(size);
    for (const auto& buffer : buffers) {
        const auto* bytes = static_cast<const rtps::octet*>(buffer.buffer);
        whole.insert(whole.end(), bytes, bytes + buffer.size);
    }
    return forward(low_sender, std::move(whole), begin, end, timeout);
}

bool RewritingLayer::forward(rtps::SenderResource* low_sender, std::vector<rtps::octet> datagram,
                             rtps::LocatorsIterator* begin, rtps::LocatorsIterator* end,
                             const std::chrono::steady_clock::time_point& timeout) {
    rewrite(datagram);
    // Taken after rewrite, which gets the vector itself and may change its length. The single
    // NetworkBuffer below points into datagram, which lives until the send returns.
    const auto size = static_cast<std::uint32_t>(datagram.size());
    const std::vector<rtps::NetworkBuffer> buffers{rtps::NetworkBuffer(datagram.data(), size)};
    return low_sender->send(buffers, size, begin, end, timeout);
}
#else
bool RewritingLayer::send(rtps::SenderResource* low_sender, const rtps::octet* buffer,
                          std::uint32_t size, rtps::LocatorsIterator* begin,
                          rtps::LocatorsIterator* end,
                          const std::chrono::steady_clock::time_point& timeout) {
    // The caller's bytes are const, so rewrite works on a copy.
    return forward(low_sender, std::vector<rtps::octet>(buffer, buffer + size), begin, end,
                   timeout);
}

bool RewritingLayer::forward(rtps::SenderResource* low_sender, std::vector<rtps::octet> datagram,
                             rtps::LocatorsIterator* begin, rtps::LocatorsIterator* end,
                             const std::chrono::steady_clock::time_point& timeout) {
    rewrite(datagram);
    return low_sender->send(datagram.data(), static_cast<std::uint32_t>(datagram.size()), begin,
                            end, timeout);
}
#endif

// Answers less than standing_of but walks no history. False also covers a reader that is not
// matched, so it does not by itself prove that the reader has everything.
bool ReliableWriter::lacks_any(const rtps::GUID_t& reader) const {
    const std::lock_guard lock(writer_->getMutex());
    rtps::GUID_t guid = reader;
    rtps::ReaderProxy* proxy = nullptr;
    return stateful_of(writer_).matched_reader_lookup(guid, &proxy) && proxy != nullptr &&
           proxy->has_changes();
}

// Finds the built-in writer through which this writer's participant announces its DataWriters. It
// shares the participant's GUID prefix and has a fixed entity id.
std::optional<ReliableWriter> ReliableWriter::announcing(const fdds::DataWriter& writer) {
    return found(rtps::GUID_t(writer.guid().guidPrefix, rtps::c_EntityId_SEDPPubWriter));
}

// Gives the built-in reader, in the remote reader's participant, that receives those
// announcements. Passed to standing_of or lacks_any of the writer from announcing, it shows
// whether that participant has acknowledged them.
rtps::GUID_t ReliableWriter::announcement_reader_of(const rtps::GUID_t& reader) {
    return rtps::GUID_t(reader.guidPrefix, rtps::c_EntityId_SEDPPubReader);
}

// Removing the match discards the reader's proxy, so standing_of and lacks_any no longer find the
// reader until match adds it again.
bool ReliableWriter::unmatch(const rtps::GUID_t& reader) {
    return writer_->matched_reader_remove(reader);
}

bool ReliableWriter::match(const ReaderData& reader) {
    return writer_->matched_reader_add(reader);
}

// Defined here, where TimedEvent is a complete type, as deleting the event requires.
EventProbe::~EventProbe() = default;

#ifdef KORVAN_FASTDDS_3
namespace {

// The submessage id Fast DDS gives its statistics submessage, a vendor-specific one.
constexpr rtps::octet kStatisticsSubmessage = 0x80;
constexpr std::uint32_t kSubmessageHeader = 4;

// Whether `buffer` is one statistics submessage alone, as Fast DDS gathers it last.
bool is_statistics_submessage(const rtps::NetworkBuffer& buffer) {
    // Too short for a header, so the four bytes read below would not all be there.
    if (buffer.size < kSubmessageHeader) {
        return false;
    }
    const auto* bytes = static_cast<const rtps::octet*>(buffer.buffer);
    // The lowest flag bit of an RTPS submessage gives the byte order of its length field.
    const bool little_endian = (bytes[1] & 0x01) != 0;
    const std::uint32_t length =
        little_endian ? bytes[2] | (bytes[3] << 8) : (bytes[2] << 8) | bytes[3];
    // The length excludes the header, so 44 in the length field matches a buffer of 48 bytes.
    // Requiring an exact match keeps a buffer that holds anything further from being taken for a
    // lone statistics submessage.
    return bytes[0] == kStatisticsSubmessage && kSubmessageHeader + length == buffer.size;
}

class WholeSharedMemoryMessages : public rtps::ChainingTransport {
  public:
    using rtps::ChainingTransport::ChainingTransport;

    rtps::TransportDescriptorInterface* get_configuration() override {
        // Passed down because the chaining descriptor this layer is made from lives only inside
        // create_transport; callers thus see the shared-memory transport's own configuration.
        return low_level_transport_->get_configuration();
    }

    bool configureInitialPeerLocator(rtps::Locator_t& locator, const rtps::PortParameters& ports,
                                     std::uint32_t domain,
                                     rtps::LocatorList_t& list) const override {
        return low_level_transport_->configureInitialPeerLocator(locator, ports, domain, list);
    }

    bool send(rtps::SenderResource* low_sender, const std::vector<rtps::NetworkBuffer>& buffers,
              std::uint32_t size, rtps::LocatorsIterator* begin, rtps::LocatorsIterator* end,
              const std::chrono::steady_clock::time_point& timeout) override {
        // A message in a single buffer is sent on as it is, so there is always something left once
        // the last buffer is taken off.
        if (buffers.size() < 2 || !is_statistics_submessage(buffers.back())) {
            return low_sender->send(buffers, size, begin, end, timeout);
        }
        // Each sending thread calls in turn, so one list per thread is enough.
        thread_local std::vector<rtps::NetworkBuffer> without;
        // Copies only the pointers and sizes, not the message bytes, and reuses the list's memory
        // from earlier calls on the same thread.
        without.assign(buffers.begin(), std::prev(buffers.end()));
        // The total must shrink with the list: buffers of 20, 100 and 48 bytes, the last one
        // statistics, go out as two buffers and 120 bytes.
        return low_sender->send(without, size - buffers.back().size, begin, end, timeout);
    }

    void receive(rtps::TransportReceiverInterface* next, const rtps::octet* buffer,
                 std::uint32_t size, const rtps::Locator_t& local,
                 const rtps::Locator_t& remote) override {
        next->OnDataReceived(buffer, size, local, remote);
    }
};

// ChainingTransport takes its lower transport's descriptor in one of these; the layer itself is
// made by the descriptor below, so this one never makes a transport.
struct LowerSharedMemory : rtps::ChainingTransportDescriptor {
    using rtps::ChainingTransportDescriptor::ChainingTransportDescriptor;
    rtps::TransportInterface* create_transport() const override { return nullptr; }
};

// Of the shared-memory descriptor's own type, so that Fast DDS and Korvan, which look at a
// descriptor's type, see no difference.
class WholeSharedMemory : public rtps::SharedMemTransportDescriptor {
  public:
    explicit WholeSharedMemory(const rtps::SharedMemTransportDescriptor& wrapped)
        : rtps::SharedMemTransportDescriptor(wrapped) {}

    rtps::TransportInterface* create_transport() const override {
        // The cast copies only the SharedMemTransportDescriptor part, so the lower descriptor
        // creates the ordinary shared-memory transport. Handing down a WholeSharedMemory instead
        // would bring the call back here without end.
        const LowerSharedMemory lower(std::make_shared<rtps::SharedMemTransportDescriptor>(
            static_cast<const rtps::SharedMemTransportDescriptor&>(*this)));
        return new WholeSharedMemoryMessages(lower);
    }
};

}  // namespace

void send_shared_memory_whole(fdds::DomainParticipantQos& qos) {
    // Only shared memory that the profile names: Korvan's own default is UDP alone, and a profile
    // that keeps Fast DDS's built-in transports as well is left with them as they are.
    for (auto& descriptor : qos.transport().user_transports) {
        const auto shm = std::dynamic_pointer_cast<rtps::SharedMemTransportDescriptor>(descriptor);
        // Other transports give a null cast and are left alone, and a descriptor already replaced
        // is skipped, so a second call changes nothing. This must run before the participant is
        // created from the QoS, since that is when the descriptors make their transports.
        if (shm != nullptr && std::dynamic_pointer_cast<WholeSharedMemory>(shm) == nullptr) {
            // A new descriptor: the profile's own may be shared with Fast DDS's defaults.
            descriptor = std::make_shared<WholeSharedMemory>(*shm);
        }
    }
}
#else
// With 2.x the descriptors stay as they are, so callers need no branch of their own.
void send_shared_memory_whole(fdds::DomainParticipantQos&) {}
#endif

}  // namespace korvan::dds
