// The one place that knows which generation of Fast DDS Korvan is built against: 2.x (Debian 12:
// libfastrtps 2.9, Fast CDR 1) or 3.x (Debian 13: libfastdds 3.1, Fast CDR 2). They differ in
// header paths, in namespaces (2.x keeps the RTPS layer's names in eprosima::fastrtps::rtps, and
// some of them in eprosima::fastdds::rtps), in the return codes, in the type-support, discovery
// and transport interfaces, in a few QoS member names and in the names of the profile files.
// Everything else in bus/ includes this header for Fast DDS and is written once against what it
// declares; the bytes on the wire are the same on both.
#pragma once

#if __has_include(<fastdds/config.hpp>)
#define KORVAN_FASTDDS_3 1
#endif

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <korvan/BusGraph.hpp>

#include <fastdds/dds/core/LoanableSequence.hpp>
#include <fastdds/dds/core/policy/ParameterTypes.hpp>
#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/domain/DomainParticipantFactory.hpp>
#include <fastdds/dds/domain/DomainParticipantListener.hpp>
#include <fastdds/dds/domain/qos/DomainParticipantQos.hpp>
#include <fastdds/dds/log/Log.hpp>
#include <fastdds/dds/publisher/DataWriter.hpp>
#include <fastdds/dds/publisher/DataWriterListener.hpp>
#include <fastdds/dds/publisher/Publisher.hpp>
#include <fastdds/dds/publisher/qos/DataWriterQos.hpp>
#include <fastdds/dds/subscriber/DataReader.hpp>
#include <fastdds/dds/subscriber/DataReaderListener.hpp>
#include <fastdds/dds/subscriber/SampleInfo.hpp>
#include <fastdds/dds/subscriber/Subscriber.hpp>
#include <fastdds/dds/subscriber/qos/DataReaderQos.hpp>
#include <fastdds/dds/topic/ContentFilteredTopic.hpp>
#include <fastdds/dds/topic/IContentFilterFactory.hpp>
#include <fastdds/dds/topic/Topic.hpp>
#include <fastdds/dds/topic/TopicDataType.hpp>
#include <fastdds/dds/topic/TypeSupport.hpp>
#ifdef KORVAN_FASTDDS_3
#include <fastdds/rtps/attributes/RTPSParticipantAttributes.hpp>
#include <fastdds/rtps/builtin/data/SubscriptionBuiltinTopicData.hpp>
#include <fastdds/rtps/common/Guid.hpp>
#include <fastdds/rtps/participant/ParticipantDiscoveryInfo.hpp>
#include <fastdds/rtps/reader/ReaderDiscoveryStatus.hpp>
#include <fastdds/rtps/transport/ChainingTransport.hpp>
#include <fastdds/rtps/transport/ChainingTransportDescriptor.hpp>
#include <fastdds/rtps/transport/UDPv4TransportDescriptor.hpp>
#include <fastdds/rtps/transport/UDPv6TransportDescriptor.hpp>
#include <fastdds/rtps/transport/shared_mem/SharedMemTransportDescriptor.hpp>
#include <fastdds/rtps/writer/WriterDiscoveryStatus.hpp>
#else
#include <fastdds/rtps/attributes/ServerAttributes.h>
#include <fastdds/rtps/common/Guid.h>
#include <fastdds/rtps/participant/ParticipantDiscoveryInfo.h>
#include <fastdds/rtps/reader/ReaderDiscoveryInfo.h>
#include <fastdds/rtps/transport/ChainingTransport.h>
#include <fastdds/rtps/transport/ChainingTransportDescriptor.h>
#include <fastdds/rtps/transport/UDPv4TransportDescriptor.h>
#include <fastdds/rtps/transport/UDPv6TransportDescriptor.h>
#include <fastdds/rtps/transport/shared_mem/SharedMemTransportDescriptor.h>
#include <fastdds/rtps/writer/WriterDiscoveryInfo.h>
#endif

#ifdef KORVAN_FASTDDS_3
namespace eprosima::fastdds::rtps {
class RTPSWriter;
class TimedEvent;
}  // namespace eprosima::fastdds::rtps
#else
namespace eprosima::fastrtps::rtps {
class RTPSWriter;
class TimedEvent;
}  // namespace eprosima::fastrtps::rtps
#endif

namespace korvan::dds {

namespace fdds = eprosima::fastdds::dds;

// The RTPS layer's names: GUIDs, locators, payloads, transports.
#ifdef KORVAN_FASTDDS_3
namespace rtps = eprosima::fastdds::rtps;
#else
namespace rtps {
using namespace eprosima::fastrtps::rtps;
using namespace eprosima::fastdds::rtps;
}  // namespace rtps
#endif

// Return codes: a class in 2.x, a plain integer in 3.x; compared with these.
#ifdef KORVAN_FASTDDS_3
using ReturnCode = fdds::ReturnCode_t;
inline constexpr ReturnCode kOk = fdds::RETCODE_OK;
inline constexpr ReturnCode kTimeout = fdds::RETCODE_TIMEOUT;
inline constexpr ReturnCode kBadParameter = fdds::RETCODE_BAD_PARAMETER;
inline constexpr ReturnCode kOutOfResources = fdds::RETCODE_OUT_OF_RESOURCES;
inline constexpr ReturnCode kNotEnabled = fdds::RETCODE_NOT_ENABLED;
inline constexpr ReturnCode kPreconditionNotMet = fdds::RETCODE_PRECONDITION_NOT_MET;
inline constexpr ReturnCode kIllegalOperation = fdds::RETCODE_ILLEGAL_OPERATION;
inline long code_of(ReturnCode code) {
    return code;
}
#else
using ReturnCode = eprosima::fastrtps::types::ReturnCode_t;
inline const ReturnCode kOk{ReturnCode::RETCODE_OK};
inline const ReturnCode kTimeout{ReturnCode::RETCODE_TIMEOUT};
inline const ReturnCode kBadParameter{ReturnCode::RETCODE_BAD_PARAMETER};
inline const ReturnCode kOutOfResources{ReturnCode::RETCODE_OUT_OF_RESOURCES};
inline const ReturnCode kNotEnabled{ReturnCode::RETCODE_NOT_ENABLED};
inline const ReturnCode kPreconditionNotMet{ReturnCode::RETCODE_PRECONDITION_NOT_MET};
inline const ReturnCode kIllegalOperation{ReturnCode::RETCODE_ILLEGAL_OPERATION};
inline long code_of(const ReturnCode& code) {
    return static_cast<long>(code());
}
#endif

// Whether a write failed for want of room in a full history: Fast DDS 2 says TIMEOUT once it has
// waited for room, Fast DDS 3 says OUT_OF_RESOURCES at once when that history holds every sample
// buffer its writer may have.
inline bool history_full(const ReturnCode& code) {
    return code == kTimeout || code == kOutOfResources;
}

#ifdef KORVAN_FASTDDS_3
using Duration = fdds::Duration_t;
using DiscoveryProtocol = rtps::DiscoveryProtocol;
using ServerList = rtps::LocatorList;
// All that discovery tells of a subscription, enough for a writer to match it again itself.
using ReaderData = rtps::SubscriptionBuiltinTopicData;
#else
using Duration = eprosima::fastrtps::Duration_t;
using DiscoveryProtocol = rtps::DiscoveryProtocol_t;
using ServerList = rtps::RemoteServerList_t;
using ReaderData = rtps::ReaderProxyData;
#endif

// The Discovery Servers ROS_DISCOVERY_SERVER names; false when it names none or cannot be read.
bool servers_from_environment(ServerList& servers);

// The interfaces a UDP transport may use, each named by its address or by its device name: 2.x
// has a whitelist of addresses alone; 3.x takes device names there too, and adds an allowlist
// and a blocklist.
struct InterfaceChoice {
    std::vector<std::string> allowed;  // empty: every interface
    std::vector<std::string> blocked;
};
InterfaceChoice interfaces_of(const rtps::SocketTransportDescriptor& udp);

// The reliability timings, whose members 3.x renamed.
void set_heartbeat_period(fdds::DataWriterQos& qos, const Duration& period);
void set_nack_response_delay(fdds::DataWriterQos& qos, const Duration& delay);
void set_nack_suppression(fdds::DataWriterQos& qos, const Duration& duration);
void set_heartbeat_response_delay(fdds::DataReaderQos& qos, const Duration& delay);
void set_initial_acknack_delay(fdds::DataReaderQos& qos, const Duration& delay);

// Where profiles come from. Korvan documents Fast DDS 2's names (FASTRTPS_DEFAULT_PROFILES_FILE,
// DEFAULT_FASTRTPS_PROFILES.xml), which 3.x renamed to FASTDDS_...; both names are read on both,
// so that an operator's settings keep working across an upgrade. The first of each is Korvan's.
const std::vector<std::string>& profile_variables();
const std::vector<std::string>& default_profile_files();
extern const char* const kSkipDefaultProfilesVariable;

// Makes the description fastddsgen generated from BusMessage.idl (2.3 or 4.0, each with its own
// names) known in this process.
void register_bus_message_description();

// Type support for a type that encodes itself (plain CDR, no key) and announces no type
// information, which Cyclone DDS 0.10 rejects from Fast DDS 2.9 and which 3.x would add to
// every endpoint's discovery data.
class SelfEncodedType : public fdds::TopicDataType {
  public:
    SelfEncodedType(const char* name, std::uint32_t max_encoded_size);

    virtual bool encode(const void* data, rtps::SerializedPayload_t& payload) = 0;
    virtual bool decode(const rtps::SerializedPayload_t& payload, void* data) = 0;
    virtual std::uint32_t encoded_size(const void* data) = 0;
    virtual void* new_sample() = 0;
    virtual void delete_sample(void* sample) = 0;

#ifdef KORVAN_FASTDDS_3
    bool serialize(const void* data, rtps::SerializedPayload_t& payload,
                   fdds::DataRepresentationId_t) override {
        return encode(data, payload);
    }
    bool deserialize(rtps::SerializedPayload_t& payload, void* data) override {
        return decode(payload, data);
    }
    std::uint32_t calculate_serialized_size(const void* data,
                                            fdds::DataRepresentationId_t) override {
        return encoded_size(data);
    }
    void* create_data() override {
        return new_sample();
    }
    void delete_data(void* data) override {
        delete_sample(data);
    }
    bool compute_key(rtps::SerializedPayload_t&, rtps::InstanceHandle_t&, bool) override {
        return false;
    }
    bool compute_key(const void* const, rtps::InstanceHandle_t&, bool) override {
        return false;
    }
#else
    bool serialize(void* data, rtps::SerializedPayload_t* payload) override {
        return encode(data, *payload);
    }
    bool deserialize(rtps::SerializedPayload_t* payload, void* data) override {
        return decode(*payload, data);
    }
    std::function<uint32_t()> getSerializedSizeProvider(void* data) override {
        return [this, data] { return encoded_size(data); };
    }
    void* createData() override {
        return new_sample();
    }
    void deleteData(void* data) override {
        delete_sample(data);
    }
    bool getKey(void*, rtps::InstanceHandle_t*, bool) override {
        return false;
    }
#endif
};

// What discovery reports, the same from either generation.
enum class Seen { discovered, changed, removed, dropped, ignored };

struct ParticipantSeen {
    Seen status;
    rtps::GUID_t guid;
    std::string name;
    // The properties it announces (Fast DDS's fastdds.physical_data.* among them).
    std::vector<std::pair<std::string, std::string>> properties;
    // The subject of the certificate its identity token names (dds.cert.sn); empty without one.
    std::string certificate_subject;
    // The security attributes it announces, as masks (Fast DDS 2.9 only; 0, which says
    // nothing, on 3.x, whose listener is not told them).
    std::uint32_t security_attributes = 0;
    std::uint32_t plugin_security_attributes = 0;
};

struct EndpointSeen {
    Seen status;
    rtps::GUID_t guid;
    std::string topic;
    std::string type;
    // The content filter a subscription announces; an empty expression for none.
    std::string filter_class;
    std::string filter_expression;
    std::vector<std::string> filter_parameters;
    // The data representations a subscription accepts; empty when it names none.
    std::vector<fdds::DataRepresentationId_t> representations;
    // Where it said it is reached, as a line names them ("UDPv4:[10.0.0.2]:7413"), a few at most.
    std::vector<std::string> locators;
    // A subscription's, for a writer that matches it again itself (StallGuard); valid during the
    // call only, and null for a publication.
    const ReaderData* reader_data = nullptr;
    Reliability reliability = Reliability::best_effort;
    Durability durability = Durability::volatile_;
    // The partitions a subscription is in; empty for the default one alone.
    std::vector<std::string> partitions = {};
};

// A participant listener that hears discovery and authentication in the terms above.
class DiscoveryListener : public fdds::DomainParticipantListener {
  public:
    virtual void participant_seen(const ParticipantSeen& seen) = 0;
    virtual void subscription_seen(const EndpointSeen& seen) = 0;
    virtual void publication_seen(const EndpointSeen& seen) = 0;
    // The handshake with a peer ended, authorized or not. Fast DDS 3 tells nothing of a peer
    // before its handshake, nor of one it refused: `announced` is then what the peer's own
    // announcement said (its name and certificate subject), and empty when discovery told it.
    virtual void authentication_ended(const rtps::GUID_t& peer, bool authorized,
                                      const std::optional<ParticipantSeen>& announced) = 0;

#ifdef KORVAN_FASTDDS_3
    void on_participant_discovery(fdds::DomainParticipant*, rtps::ParticipantDiscoveryStatus status,
                                  const fdds::ParticipantBuiltinTopicData& info,
                                  bool& should_be_ignored) override;
    void on_data_reader_discovery(fdds::DomainParticipant*, rtps::ReaderDiscoveryStatus status,
                                  const fdds::SubscriptionBuiltinTopicData& info,
                                  bool& should_be_ignored) override;
    void on_data_writer_discovery(fdds::DomainParticipant*, rtps::WriterDiscoveryStatus status,
                                  const fdds::PublicationBuiltinTopicData& info,
                                  bool& should_be_ignored) override;
#else
    void on_participant_discovery(fdds::DomainParticipant*,
                                  rtps::ParticipantDiscoveryInfo&& info) override;
    void on_subscriber_discovery(fdds::DomainParticipant*,
                                 rtps::ReaderDiscoveryInfo&& info) override;
    void on_publisher_discovery(fdds::DomainParticipant*,
                                rtps::WriterDiscoveryInfo&& info) override;
#endif
    void onParticipantAuthentication(fdds::DomainParticipant*,
                                     rtps::ParticipantAuthenticationInfo&& info) override;
};

// A transport layered over another that looks at what arrives before Fast DDS's receiver
// does (receive, as ChainingTransport declares it); what is sent passes as it is.
class ReceivingLayer : public rtps::ChainingTransport {
  public:
    using rtps::ChainingTransport::ChainingTransport;

    rtps::TransportDescriptorInterface* get_configuration() override {
        return low_level_transport_->get_configuration();
    }

    bool configureInitialPeerLocator(rtps::Locator_t& locator, const rtps::PortParameters& ports,
                                     std::uint32_t domain,
                                     rtps::LocatorList_t& list) const override {
        return low_level_transport_->configureInitialPeerLocator(locator, ports, domain, list);
    }

#ifdef KORVAN_FASTDDS_3
    bool send(rtps::SenderResource* low_sender, const std::vector<rtps::NetworkBuffer>& buffers,
              std::uint32_t size, rtps::LocatorsIterator* begin, rtps::LocatorsIterator* end,
              const std::chrono::steady_clock::time_point& timeout) override {
        return low_sender->send(buffers, size, begin, end, timeout);
    }
#else
    bool send(rtps::SenderResource* low_sender, const rtps::octet* buffer, std::uint32_t size,
              rtps::LocatorsIterator* begin, rtps::LocatorsIterator* end,
              const std::chrono::steady_clock::time_point& timeout) override {
        return low_sender->send(buffer, size, begin, end, timeout);
    }
#endif

  protected:
    // Called with each datagram before it is handed on: Fast DDS 3 no longer tells a listener
    // what a peer's identity token says, so the announcements that carry it are read here.
    void notice_announcement(const rtps::octet* buffer, std::uint32_t size);
};

// A transport layered over another that may rewrite each datagram on its way out, handed to it
// whole however the generation gathers it; what arrives passes as it is.
class RewritingLayer : public rtps::ChainingTransport {
  public:
    using rtps::ChainingTransport::ChainingTransport;

    rtps::TransportDescriptorInterface* get_configuration() override {
        return low_level_transport_->get_configuration();
    }

#ifdef KORVAN_FASTDDS_3
    bool send(rtps::SenderResource* low_sender, const std::vector<rtps::NetworkBuffer>& buffers,
              std::uint32_t size, rtps::LocatorsIterator* begin, rtps::LocatorsIterator* end,
              const std::chrono::steady_clock::time_point& timeout) override;
#else
    bool send(rtps::SenderResource* low_sender, const rtps::octet* buffer, std::uint32_t size,
              rtps::LocatorsIterator* begin, rtps::LocatorsIterator* end,
              const std::chrono::steady_clock::time_point& timeout) override;
#endif

    void receive(rtps::TransportReceiverInterface* next, const rtps::octet* buffer,
                 std::uint32_t size, const rtps::Locator_t& local,
                 const rtps::Locator_t& remote) override {
        next->OnDataReceived(buffer, size, local, remote);
    }

  protected:
    virtual void rewrite(std::vector<rtps::octet>& datagram) = 0;

  private:
    bool forward(rtps::SenderResource* low_sender, std::vector<rtps::octet> datagram,
                 rtps::LocatorsIterator* begin, rtps::LocatorsIterator* end,
                 const std::chrono::steady_clock::time_point& timeout);
};

// Has the participant's shared-memory transports send each message whole. Fast DDS 3 built with
// statistics, as Debian's is, ends every message with a statistics submessage, which its
// shared-memory transport leaves out but still counts: it reserves the message's full size in the
// segment and copies all but that submessage, so the receiver reads the last 60 bytes of whatever
// a recycled buffer held before as submessages. Once the segment has wrapped, those are pieces of
// older messages: "SubMsg of invalid length", old acknowledgements and heartbeats taken as new,
// and, since Fast DDS asserts a peer's liveliness only after a message it could parse to its
// end, leases that expire between live participants. Here the statistics submessage is left out
// before shared memory sees it, so the size it reserves is the size it copies. Nothing changes
// on Fast DDS 2, which copies what it counts.
void send_shared_memory_whole(fdds::DomainParticipantQos& qos);

// The reliable RTPS writer behind a DataWriter, and what it keeps of each reader it matched. The
// DDS layer tells only whether every reader acknowledged, and cannot unmatch one; the RTPS writer
// keeps each reader's acknowledgements and can drop one and take it again. Neither generation
// installs the headers for it: 2.x installs the writer's but gives no way to it from a DataWriter,
// 3.x neither, so each is reached through what its libfastdds exports (FastDds.cpp).
class ReliableWriter {
  public:
    // Where one reader stands: everything up to `acknowledged` it has, counted in the writer's
    // sequence numbers (the first message is 1); `behind` when it lacks a message the writer
    // still holds.
    struct Standing {
        std::uint64_t acknowledged = 0;
        bool behind = false;
    };

    // Nullopt when `writer` has no reliable RTPS writer behind it.
    static std::optional<ReliableWriter> behind(const fdds::DataWriter& writer);

    // The writer of the announcements of `writer`'s participant's publications, whose readers
    // are the other participants' discovery: a participant lacks one of them until it has learnt
    // of every writer announced (announcement_reader_of names its reader). Nullopt without one.
    static std::optional<ReliableWriter> announcing(const fdds::DataWriter& writer);
    static rtps::GUID_t announcement_reader_of(const rtps::GUID_t& reader);

    // The sequence number of the last message written, 0 before the first. On 3.x, where the
    // writer tells only what its history holds, the last one held or seen held: a message it no
    // longer holds was acknowledged by every reader matched then, and one written since it was
    // last asked and gone already was too.
    std::uint64_t last_written() const;

    // Nullopt when `reader` is not matched.
    std::optional<Standing> standing_of(const rtps::GUID_t& reader) const;

    // Whether `reader` is matched and has yet to acknowledge something the writer holds.
    bool lacks_any(const rtps::GUID_t& reader) const;

    // Fast DDS raises no publication-matched event for either: the caller counts the reader.
    bool unmatch(const rtps::GUID_t& reader);
    bool match(const ReaderData& reader);

  private:
    explicit ReliableWriter(rtps::RTPSWriter& writer) : writer_(&writer) {}
    static std::optional<ReliableWriter> found(const rtps::GUID_t& guid);

    rtps::RTPSWriter* writer_;
#ifdef KORVAN_FASTDDS_3
    // The highest sequence number seen in the history, with the writer's lock held.
    mutable std::uint64_t highest_held_ = 0;
#endif
};

// Runs `tick` on the participant's event thread, the one Fast DDS's timers (heartbeats, lease
// checks, announcements) run on, every `period`, until destroyed: the proof that the thread moves.
class EventProbe {
  public:
    EventProbe(fdds::DomainParticipant& participant, std::function<void()> tick,
               std::chrono::milliseconds period);
    ~EventProbe();

    EventProbe(const EventProbe&) = delete;
    EventProbe& operator=(const EventProbe&) = delete;

  private:
    std::unique_ptr<rtps::TimedEvent> event_;
};

}  // namespace korvan::dds
