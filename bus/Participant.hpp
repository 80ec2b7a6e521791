// One participant on the bus with its publisher, subscriber and the entities made on them, and
// the listener that follows the participants and readers it discovers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/domain/DomainParticipantListener.hpp>
#include <fastdds/dds/publisher/Publisher.hpp>
#include <fastdds/dds/subscriber/Subscriber.hpp>
#include <fastdds/dds/topic/Topic.hpp>
#include <fastdds/dds/topic/TypeSupport.hpp>

#include <korvan/Types.hpp>

#include "Delivery.hpp"
#include "Discovery.hpp"
#include "FieldEqualsFilter.hpp"
#include "ReassemblyGuard.hpp"
#include "Security.hpp"
#include "Subscription.hpp"
#include "Writer.hpp"

namespace korvan {

struct Participant : public eprosima::fastdds::dds::DomainParticipantListener {
    Participant(std::uint32_t domain, std::uint16_t lease_ms, const std::string& name, LogSink sink,
                BusView view, const KorvanLimits& limits);
    // Leaves the bus, then lets the delivery thread finish what is queued, within about a second.
    ~Participant() override;

    [[noreturn]] void fail(const std::string& what);

    // The next three are called with `entities` held.
    eprosima::fastdds::dds::Topic* topic_named(const std::string& name);
    eprosima::fastdds::dds::TopicDescription* filtered(eprosima::fastdds::dds::Topic* topic,
                                                       const std::string& filter,
                                                       const std::vector<std::string>& params);

    Writer* writer_on(const std::string& topic);

    void subscribe(const std::string& topic, MessageHandler handler, const std::string& filter,
                   const std::vector<std::string>& params, MissedHandler missed);

    // A publish, or a wait for acknowledgements, holds the writers in use; leaving waits for it.
    // `what` names the call for the line that refuses it once the participant is leaving.
    void begin_publish(const std::string& what);
    void end_publish();
    bool leaving();

    // Runs before each attempt of a write that may wait for acknowledgements: on the delivery
    // thread, the participant's own readers must go on taking meanwhile.
    void before_waiting();

    void on_subscriber_discovery(eprosima::fastdds::dds::DomainParticipant*,
                                 eprosima::fastrtps::rtps::ReaderDiscoveryInfo&& info) override;
    void on_participant_discovery(
        eprosima::fastdds::dds::DomainParticipant*,
        eprosima::fastrtps::rtps::ParticipantDiscoveryInfo&& info) override;
    void onParticipantAuthentication(
        eprosima::fastdds::dds::DomainParticipant*,
        eprosima::fastrtps::rtps::ParticipantAuthenticationInfo&& info) override;
    // On an authenticated bus a participant is a peer only once it is authorized: its
    // announcement alone vouches for nobody.
    void secure_participant_discovery(
        const eprosima::fastrtps::rtps::ParticipantDiscoveryInfo& info);
    void on_publisher_discovery(eprosima::fastdds::dds::DomainParticipant*,
                                eprosima::fastrtps::rtps::WriterDiscoveryInfo&& info) override;

    // The list of peers changes before the line is logged, so whoever reads the line can rely on
    // the list.
    void peer_changed(const eprosima::fastrtps::rtps::GUID_t& guid, const std::string& name,
                      bool present, const std::string& line);

    // Declared first, so it goes last: Fast DDS's threads and the log bridge queue into it until
    // the participant is gone.
    Delivery delivery;
    const KorvanLimits limits;
    // How long a first message to a destination waits for the destination's subscription.
    const std::chrono::milliseconds lease;
    // Made before the participant, whose listener feeds it from then on.
    std::unique_ptr<Discovery> discovery;
    int log_listener = -1;
    // The transports' guards tell it of the messages they refused before reassembly; they may
    // outlive this object, which disconnects before the participant goes.
    std::shared_ptr<transports::OversizeReports> oversize_reports =
        std::make_shared<transports::OversizeReports>();
    eprosima::fastdds::dds::TypeSupport type;
    FieldEqualsFilterFactory filter_factory;
    eprosima::fastdds::dds::DomainParticipant* participant = nullptr;
    eprosima::fastdds::dds::Publisher* publisher = nullptr;
    eprosima::fastdds::dds::Subscriber* subscriber = nullptr;

    // Guards the maps below: creation runs on the caller's thread, publish also on handlers'.
    std::mutex entities;
    std::map<std::string, eprosima::fastdds::dds::Topic*> topics;
    std::map<std::string, std::unique_ptr<Writer>> writers;
    std::vector<std::unique_ptr<Subscription>> subscriptions;

    // Touched only on the delivery thread.
    std::map<eprosima::fastrtps::rtps::GUID_t, std::string> peers;
    std::shared_ptr<PeerHandler> peer_handler;

    // Set when the participant is authenticated, so that every peer has a certificate.
    bool secure = false;
    security::Admission admission;
    std::unique_ptr<security::SourceBinding> binding;

  private:
    void join(std::uint32_t domain, std::uint16_t lease_ms, const std::string& name, BusView view);

    // Deletes every entity and the participant itself; no Fast DDS thread calls in afterwards.
    void release();
    void linger_for_acknowledgements();

    // On the delivery thread, so that the sender can be named from the peers it knows.
    void refused(const eprosima::fastrtps::rtps::GUID_t& writer, const std::string& topic,
                 std::uint64_t size);
    std::string participant_of(const eprosima::fastrtps::rtps::GuidPrefix_t& prefix) const;

    std::mutex publishing_mutex_;
    std::condition_variable publishing_done_;
    int publishing_ = 0;
    bool leaving_ = false;

    // The refusal lines, one per window; touched only on the delivery thread.
    std::chrono::steady_clock::time_point last_refusal_line_{};
    std::uint64_t refusals_since_line_ = 0;
};

}  // namespace korvan
