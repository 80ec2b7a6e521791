// One participant on the bus: it joins when made and leaves when destroyed, and in between it
// makes the topics, publishers and subscriptions, publishes and waits on what it published.
// Korvan is its face; what its calls promise is said there. A call's failure is one line in the
// log sink, there before the KorvanError that says it reaches the caller.
//
// Locking: `mutex_` guards the entities (topics, publishers, subscriptions) and the count of
// calls using the publishers, which leaving waits for. It is held only to look up or add an
// entity or to change the count, never while a call waits, so a handler that publishes never
// waits for a caller. The waits for peers sleep on `changes_`, which every match, discovery and
// the stop wake. What the delivery thread alone touches (the peers, the peer handler, the refusal
// lines) takes no lock; the rest is set while joining and does not change.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <korvan/BusGraph.hpp>
#include <korvan/Cancellation.hpp>
#include <korvan/Types.hpp>

#include "Changes.hpp"
#include "Delivery.hpp"
#include "Discovery.hpp"
#include "FastDds.hpp"
#include "FieldEqualsFilter.hpp"
#include "LineLimiter.hpp"
#include "ReassemblyGuard.hpp"
#include "RemoteReaders.hpp"
#include "Routes.hpp"
#include "Security.hpp"
#include "Subscription.hpp"
#include "Writer.hpp"

namespace korvan {

class Participant : private dds::DiscoveryListener {
  public:
    // Its waits give up once `stop` is requested.
    Participant(std::uint32_t domain, std::uint16_t lease_ms, const std::string& name, LogSink sink,
                BusView view, const KorvanLimits& limits, Cancellation stop, Presence presence);
    // Waits for the calls using the publishers, leaves the bus, then lets the delivery thread
    // finish what is queued, within about a second.
    ~Participant() override;

    Participant(const Participant&) = delete;
    Participant& operator=(const Participant&) = delete;

    void create_publisher(const std::string& topic, FirstMessage first);
    void create_subscription(const std::string& topic, TracedMessageHandler handler,
                             const std::string& filter, const std::vector<std::string>& params,
                             HandlerPromise promise);
    void create_observer(const std::string& topic, TracedMessageHandler handler,
                         MissedHandler missed);

    void publish(const std::string& topic, const std::string& source, const std::string& dest,
                 const std::string& type, const void* data, std::uint64_t size,
                 const std::string& extra1, const std::string& extra2);

    bool wait_for_subscribers(const std::string& topic, std::size_t count,
                              std::chrono::milliseconds timeout);
    bool wait_for_addressee(const std::string& topic, const std::string& dest,
                            std::chrono::milliseconds timeout);
    bool wait_for_delivery(const std::string& topic, std::chrono::milliseconds timeout);
    Acknowledgement wait_for_delivery(const std::string& topic, const std::string& dest,
                                      std::chrono::milliseconds timeout);

    BusGraph graph();
    void watch_peers(PeerHandler handler);
    Health health();

    // A failure of the call `what` ("create a publisher", ...) when it comes from a handler that
    // promised never to block: it could wait there for the very thread it holds.
    void refuse_from_promised_handler(const std::string& what);

  private:
    class Publishing;

    void join(std::uint32_t domain, std::uint16_t lease_ms, const std::string& name, BusView view,
              Presence presence);
    // Deletes every entity and the participant itself; no Fast DDS thread calls in afterwards.
    void release();
    void linger_for_acknowledgements();

    template <typename Call>
    auto said_on_failure(Call&& call) -> decltype(call());
    [[noreturn]] void fail(const std::string& what);
    // Logs a line about a failure or a fault, and keeps it as the last problem said.
    void log_problem(const std::string& line);

    // The next two are called with `mutex_` held.
    eprosima::fastdds::dds::Topic* topic_named(const std::string& name);
    eprosima::fastdds::dds::TopicDescription* filtered(eprosima::fastdds::dds::Topic* topic,
                                                       const std::string& filter,
                                                       const std::vector<std::string>& params);
    void subscribe(const std::string& topic, TracedMessageHandler handler,
                   const std::string& filter, const std::vector<std::string>& params,
                   MissedHandler missed, HandlerPromise promise = HandlerPromise::none);
    // A publish from a handler that promised never to block, made later on the delivery thread.
    void publish_later(const std::string& topic, const std::string& source, const std::string& dest,
                       const std::string& type, const void* data, std::uint64_t size,
                       const std::string& extra1, const std::string& extra2);
    // The publisher on `topic`, never null; a failure of the call `what` ("publish", ...) if none
    // was made.
    Writer& writer_for(const std::string& topic, const std::string& what);
    Routes& routes_for(const std::string& topic, const std::string& what);
    // The topic's writer in dest's partition, with `mutex_` not held; null if Fast DDS made none.
    std::unique_ptr<Writer> make_direct_writer(const std::string& topic, const std::string& dest);
    std::unique_ptr<Writer> new_writer(const std::string& topic);
    // The subscriber in `partitions`, made the first time; called with `mutex_` held.
    eprosima::fastdds::dds::Subscriber* subscriber_in(const std::vector<std::string>& partitions);
    bool wait_for_acknowledgements(Writer& writer, std::chrono::milliseconds timeout);
    Acknowledgement wait_for_delivery_through(Writer& writer, const std::string& dest,
                                              std::chrono::milliseconds timeout);
    Acknowledgement wait_for_every_acknowledgement(Writer& writer, const std::string& dest,
                                                   std::chrono::milliseconds timeout);

    // A publish, or a wait for acknowledgements, holds the publishers in use; leaving waits for
    // it. `what` names the call for the line that refuses it once the participant is leaving.
    void begin_publish(const std::string& what);
    void end_publish();
    bool leaving();

    // Runs before each attempt of a write that may wait for acknowledgements: on the delivery
    // thread, the participant's own readers must go on taking meanwhile.
    void before_waiting();

    void subscription_seen(const dds::EndpointSeen& seen) override;
    void participant_seen(const dds::ParticipantSeen& seen) override;
    void authentication_ended(const dds::rtps::GUID_t& peer, bool authorized,
                              const std::optional<dds::ParticipantSeen>& announced) override;
    // On an authenticated bus a participant is a peer only once it is authorized: its
    // announcement alone vouches for nobody.
    void secure_participant_seen(const dds::ParticipantSeen& seen);
    // Logs what admission says of a secure participant, and makes an admitted one a peer.
    void admitted(security::Admission::Outcome outcome, const dds::rtps::GUID_t& guid);
    void publication_seen(const dds::EndpointSeen& seen) override;

    // The list of peers changes before the line is logged, so whoever reads the line can rely on
    // the list.
    void peer_changed(const dds::rtps::GUID_t& guid, const std::string& name, bool present,
                      const std::string& line, bool query = false);
    // On the delivery thread: whether a query's line is held back. A query is said to have come
    // once it uses a topic, when it can send or receive, and to have gone only if it was said to
    // have come.
    bool holds_back(const dds::rtps::GUID_t& guid, bool present, bool query,
                    const std::string& line);
    // An endpoint of a participant appeared; a query's held-back line is said now.
    void endpoint_of(const dds::rtps::GuidPrefix_t& participant);

    // Another participant bears this one's name: whoever sends to the name reaches both, and a
    // send that one of them acknowledged says nothing of the other. Said once per such peer, by
    // each of the two.
    void namesake_found(const dds::rtps::GUID_t& guid);

    // On the delivery thread, so that the sender can be named from the peers it knows. A size
    // of 0 is a message that does not decode.
    void refused(const dds::rtps::GUID_t& writer, const std::string& topic, std::uint64_t size);
    // On a receiving thread: a message the transports' guard refused before reassembly.
    void refused_before_reassembly(const dds::rtps::GUID_t& writer, std::uint64_t size);
    // On the discovery thread, once `writer` is known: what the guard refused of it before.
    void tell_refusals_held_for(const dds::rtps::GUID_t& writer);
    void undecodable(const dds::rtps::GUID_t& writer, const std::string& topic);
    std::string participant_of(const dds::rtps::GuidPrefix_t& prefix) const;

    // Declared first, so it goes last: Fast DDS's threads and the log bridge queue into it until
    // the participant is gone.
    Delivery delivery_;
    const KorvanLimits limits_;
    // How long a first message to a destination waits for the destination's subscription.
    const std::chrono::milliseconds lease_;
    // What the publishers' waits watch: matches, discoveries and the stop.
    Changes changes_;
    const Cancellation stop_;
    const Cancellation::Watch stop_watch_;
    // Made before the participant, whose listener feeds it from then on.
    std::unique_ptr<Discovery> discovery_;
    RemoteReaders remote_readers_;
    int log_listener_ = -1;
    // The transports' guards tell it of the messages they refused before reassembly; they may
    // outlive this object, which disconnects before the participant goes.
    std::shared_ptr<transports::OversizeReports> oversize_reports_ =
        std::make_shared<transports::OversizeReports>();
    // The guard tells each refused sample once, and a writer's first samples may come before its
    // announcement is read: those of writers not yet discovered wait here, a bounded few, so that
    // a forged writer that is never announced is never named.
    std::mutex held_refusals_mutex_;
    std::deque<std::pair<dds::rtps::GUID_t, std::uint64_t>> held_refusals_;
    std::shared_ptr<transports::DroppedDatagrams> dropped_datagrams_ =
        std::make_shared<transports::DroppedDatagrams>();
    // How long the receiving threads have been inside Fast DDS, for health(); shared likewise.
    std::shared_ptr<transports::ReceivingThreads> receiving_ =
        std::make_shared<transports::ReceivingThreads>();
    // Decides which participant announcements Fast DDS reads; shared like the two above.
    std::shared_ptr<transports::DiscoveryGate> discovery_gate_;
    eprosima::fastdds::dds::TypeSupport type_;
    FieldEqualsFilterFactory filter_factory_;
    eprosima::fastdds::dds::DomainParticipant* participant_ = nullptr;
    eprosima::fastdds::dds::Publisher* publisher_ = nullptr;
    eprosima::fastdds::dds::Subscriber* subscriber_ = nullptr;
    // Set when the participant is authenticated, so that every peer has a certificate.
    bool secure_ = false;
    security::Admission admission_;
    std::unique_ptr<security::SourceBinding> binding_;

    std::mutex mutex_;
    std::map<std::string, eprosima::fastdds::dds::Topic*> topics_;
    std::map<std::string, std::unique_ptr<Writer>> writers_;
    std::map<std::string, std::unique_ptr<Routes>> routes_;
    // The publishers of the writers in a destination's partition, one each.
    std::vector<eprosima::fastdds::dds::Publisher*> direct_publishers_;
    std::map<std::vector<std::string>, eprosima::fastdds::dds::Subscriber*>
        partitioned_subscribers_;
    std::vector<std::unique_ptr<Subscription>> subscriptions_;
    int publishing_ = 0;
    bool leaving_ = false;
    std::condition_variable publishing_done_;

    // What health() reports; the event probe goes before the participant.
    std::unique_ptr<dds::EventProbe> event_probe_;
    std::atomic<std::uint64_t> event_ticks_{0};
    std::atomic<std::uint64_t> delivery_probes_{0};
    std::atomic<bool> delivery_probe_queued_{false};
    std::atomic<std::uint64_t> dropped_{0};
    std::atomic<std::uint64_t> readers_let_go_{0};
    std::mutex problem_mutex_;
    std::string last_problem_;

    std::string name_;

    // The delivery thread's alone.
    std::map<dds::rtps::GUID_t, std::string> peers_;
    // The queries whose coming has not been said, with the line that would say it.
    std::map<dds::rtps::GuidPrefix_t, std::string> quiet_queries_;
    std::shared_ptr<PeerHandler> peer_handler_;
    LineLimiter refusal_lines_;
    // One line per writer whose messages do not decode, its repeats counted.
    LineLimiter undecodable_lines_;

    // On the delivery thread: a bounded number of lines a window for peers that come and go.
    void log_peer_line(const std::string& line);
    std::chrono::steady_clock::time_point peer_window_start_{};
    std::size_t peer_lines_in_window_ = 0;
    std::uint64_t peer_lines_unshown_ = 0;
};

}  // namespace korvan
