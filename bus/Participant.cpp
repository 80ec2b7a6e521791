#include "Participant.hpp"

#include <algorithm>
#include <sstream>
#include <thread>

#include "BusMessageType.hpp"
#include "CertificateSubject.hpp"
#include "Dump.hpp"
#include "LogBridge.hpp"
#include "Partitions.hpp"
#include "Profiles.hpp"
#include "Qos.hpp"
#include "Refusals.hpp"
#include "Transports.hpp"

namespace korvan {

namespace fdds = eprosima::fastdds::dds;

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
// A bus where participants come and go by the hundred a minute is under a flood of forged
// discovery, and a line for each would fill the log; past this many, they are counted. (Not
// LineLimiter, which folds a line that repeats: a peer that comes back must be told.)
constexpr std::chrono::seconds kPeerLineWindow{60};
constexpr std::size_t kPeerLinesPerWindow = 100;
// How long a failing call waits for its line to reach the sink.
constexpr std::chrono::seconds kFailurePatience{1};
constexpr std::chrono::seconds kReplayPatience{5};
// How often Fast DDS's event thread runs the probe that health() reports.
constexpr std::chrono::milliseconds kEventProbePeriod{250};

std::chrono::milliseconds left_until(std::chrono::steady_clock::time_point deadline) {
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now()));
}

}  // namespace

Participant::Participant(std::uint32_t domain, std::uint16_t lease_ms, const std::string& name,
                         LogSink sink, BusView view, const KorvanLimits& limits, Cancellation stop,
                         Presence presence)
    : delivery_(std::move(sink), limits.queue_messages, limits.queue_bytes),
      limits_(limits),
      lease_(lease_ms > 0 ? std::chrono::milliseconds(lease_ms) : kDefaultAddresseeWait),
      stop_(std::move(stop)),
      stop_watch_(stop_.watch([this] { changes_.notify(); })),
      type_(new LimitedBusMessageType(limits.max_message_bytes)),
      refusal_lines_(LineLimiter::Limits{kRefusalWindow, 1}) {
    try {
        join(domain, lease_ms, name, view, presence);
    } catch (...) {
        // A constructor that throws runs no destructor: the bus and the log bridge must let go
        // of this object here, and the lines said so far reach the sink before the throw.
        release();
        delivery_.stop(kLeavePatience);
        throw;
    }
}

void Participant::join(std::uint32_t domain, std::uint16_t lease_ms, const std::string& name,
                       BusView view, Presence presence) {
    log_listener_ = register_log_listener([this](const std::string& line) {
        for (auto& shown : admission_.relay(line, std::chrono::steady_clock::now())) {
            if (shown.rfind("Fast DDS error", 0) == 0) {
                log_problem(shown);
            } else {
                delivery_.log(std::move(shown));
            }
        }
    });
    register_bus_message_type_object();
    auto& factory = *fdds::DomainParticipantFactory::get_instance();
    name_ = name;
    const std::string joining =
        "cannot join domain " + std::to_string(domain) + " as " + dump::escape_text(name);
    fdds::DomainParticipantQos qos;
    try {
        profiles::load(factory);
        qos = qos::participant_qos(factory, lease_ms, name);
        if (presence == Presence::query) {
            announce_query(qos);
        }
        const std::string note = transports::drop_shared_memory_without_room(qos);
        if (!note.empty()) {
            delivery_.log(note);
        }
        rtps::DiscoveryAdmission::Limits admission_limits;
        admission_limits.participants = transports::bound_remote_participants(qos);
        discovery_gate_ = std::make_shared<transports::DiscoveryGate>(admission_limits);
        transports::guard_reassembly(qos,
                                     static_cast<std::uint32_t>(std::min<std::uint64_t>(
                                         limits_.max_message_bytes, UINT32_MAX)),
                                     oversize_reports_, dropped_datagrams_, discovery_gate_,
                                     receiving_);
        dds::send_shared_memory_whole(qos);
        // A secured participant's announcement, with its tokens, is larger than a frame, and a
        // peer's discovery gate reads only whole announcements, never one in fragments.
        if (!security::enabled(qos)) {
            transports::fit_datagrams_to_links(qos);
        }
    } catch (const std::runtime_error& error) {
        fail(joining + ": " + error.what());
    }
    security::withhold_physical_data(qos);
    const security::CheckedSettings settings = security::check_settings(qos, domain);
    for (const auto& note : settings.notes) {
        delivery_.log(note);
    }
    if (settings.problem) {
        fail(joining + ": " + *settings.problem);
    }
    secure_ = security::enabled(qos);
    admission_.expect(settings.own_subject, settings.protection);
    discovery_ = std::make_unique<Discovery>(ask_for_view(qos, view));
    if (!ports_fit(qos, domain)) {
        fail(joining +
             ": its port numbers would pass 65535 (with Fast DDS's default "
             "ports, domains go up to 232)");
    }
    if (const std::string held = refusals::held_discovery_port(qos, domain); !held.empty()) {
        fail(joining + ": " + held);
    }
    const auto errors = collect_log_errors([&] {
        participant_ = factory.create_participant(static_cast<fdds::DomainId_t>(domain), qos, this,
                                                  fdds::StatusMask::none());
    });
    if (participant_ == nullptr) {
        fail(joining + ": Fast DDS refused the participant: " + refusals::refusal_cause(errors));
    }
    for (const auto& error : errors) {
        delivery_.log(error);
    }
    if (secure_) {
        binding_ = std::make_unique<security::SourceBinding>(
            admission_.certificates, participant_->guid().guidPrefix,
            security::common_name(settings.own_subject));
    }
    discovery_->set_own(participant_->guid().guidPrefix);
    dropped_datagrams_->connect([this](const std::string& line) { log_problem(line); });
    discovery_gate_->connect(participant_->guid().guidPrefix,
                             [this](const std::string& line) { delivery_.log(line); });
    oversize_reports_->connect([this](const dds::rtps::GUID_t& writer, std::uint64_t size) {
        refused_before_reassembly(writer, size);
    });
    if (participant_->register_content_filter_factory(FieldEqualsFilterFactory::kClassName,
                                                      &filter_factory_) != dds::kOk ||
        type_.register_type(participant_) != dds::kOk) {
        fail("cannot register the message type on domain " + std::to_string(domain));
    }
    publisher_ = participant_->create_publisher(participant_->get_default_publisher_qos());
    subscriber_ = participant_->create_subscriber(participant_->get_default_subscriber_qos());
    if (publisher_ == nullptr || subscriber_ == nullptr) {
        fail("cannot create the publisher and subscriber on domain " + std::to_string(domain));
    }
    // Short of descriptors, Fast DDS 2.9 makes a participant that is seen on the bus but cannot
    // receive, so it is refused here rather than joined deaf.
    const std::string shortage = refusals::descriptor_shortage();
    if (!shortage.empty()) {
        fail(joining + ": " + shortage);
    }
    event_probe_ = std::make_unique<dds::EventProbe>(
        *participant_, [this] { ++event_ticks_; }, kEventProbePeriod);
    delivery_.log("joined domain " + std::to_string(domain) + " as " + dump::escape_text(name));
}

Participant::~Participant() {
    {
        std::unique_lock<std::mutex> lock(mutex_);
        leaving_ = true;
        // A publish notices within Fast DDS's blocking time for one write.
        publishing_done_.wait(lock, [this] { return publishing_ == 0; });
    }
    delivery_.close_intake();
    release();
    delivery_.stop(kLeavePatience);
}

void Participant::release() {
    oversize_reports_->disconnect();
    dropped_datagrams_->disconnect();
    if (discovery_gate_) {
        discovery_gate_->disconnect();
    }
    event_probe_.reset();
    if (participant_ != nullptr) {
        linger_for_acknowledgements();
        participant_->set_listener(nullptr);
        // Writers go first: a reader deleted while still matched with a writer of its own
        // participant makes Fast DDS warn "Automatically unmatching on ~WriterProxy".
        if (publisher_ != nullptr) {
            publisher_->delete_contained_entities();
        }
        for (fdds::Publisher* publisher : direct_publishers_) {
            publisher->delete_contained_entities();
        }
        participant_->delete_contained_entities();
        fdds::DomainParticipantFactory::get_instance()->delete_participant(participant_);
        participant_ = nullptr;
    }
    if (log_listener_ >= 0) {
        unregister_log_listener(log_listener_);
        log_listener_ = -1;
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
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& subscription : subscriptions_) {
            last = std::max(last, subscription->last_sample());
        }
    }
    const auto until = last + kHeartbeatsToWait;
    if (until > std::chrono::steady_clock::now()) {
        std::this_thread::sleep_until(until);
    }
}

void Participant::fail(const std::string& what) {
    log_problem(what);
    throw KorvanError(what);
}

void Participant::log_problem(const std::string& line) {
    {
        std::lock_guard<std::mutex> lock(problem_mutex_);
        last_problem_ = line;
    }
    delivery_.log(line);
}

Health Participant::health() {
    if (!delivery_probe_queued_.exchange(true)) {
        delivery_.post([this] {
            ++delivery_probes_;
            delivery_probe_queued_ = false;
        });
    }
    Health health;
    health.delivery_probes = delivery_probes_;
    health.event_ticks = event_ticks_;
    const auto now = std::chrono::steady_clock::now();
    auto longest = receiving_->longest_inside(now);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& subscription : subscriptions_) {
            longest = std::max(longest, subscription->running_here(now));
        }
    }
    health.longest_receive = std::chrono::duration_cast<std::chrono::milliseconds>(longest);
    health.peers = graph().participants.size();
    health.dropped = dropped_;
    health.readers_let_go = readers_let_go_;
    std::lock_guard<std::mutex> lock(problem_mutex_);
    health.last_problem = last_problem_;
    return health;
}

void Participant::begin_publish(const std::string& what) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!leaving_) {
            ++publishing_;
            return;
        }
    }
    fail(what + ": the participant is leaving the bus");
}

void Participant::end_publish() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (--publishing_ == 0) {
        publishing_done_.notify_all();
    }
}

bool Participant::leaving() {
    std::lock_guard<std::mutex> lock(mutex_);
    return leaving_;
}

void Participant::before_waiting() {
    if (delivery_.on_delivery_thread()) {
        delivery_.resume_waiting();
    }
}

template <typename Call>
auto Participant::said_on_failure(Call&& call) -> decltype(call()) {
    try {
        return call();
    } catch (const KorvanError&) {
        // Outside every lock the call took, since a handler may need them to finish.
        delivery_.flush(kFailurePatience);
        throw;
    }
}

// Holds the participant's publishers in use for one call.
class Participant::Publishing {
  public:
    Publishing(Participant& participant, const std::string& what) : participant_(participant) {
        participant_.begin_publish(what);
    }
    ~Publishing() { participant_.end_publish(); }

    Publishing(const Publishing&) = delete;
    Publishing& operator=(const Publishing&) = delete;

  private:
    Participant& participant_;
};

void Participant::create_publisher(const std::string& topic, FirstMessage first) {
    said_on_failure([&] {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (writers_.count(topic) > 0) {
                return;
            }
            auto entry = new_writer(topic);
            entry->first_message = first;
            entry->writer =
                publisher_->create_datawriter(topic_named(topic), qos::writer_qos(*publisher_),
                                              entry.get(), fdds::StatusMask::publication_matched());
            if (entry->writer == nullptr) {
                fail("cannot create a publisher on " + topic +
                     (secure_ ? " (does the permissions' grant allow it to publish there?)" : ""));
            }
            entry->adopt();
            // A secured bus's permissions name the partitions a grant allows, and those written
            // before this layer had any allow the default one alone.
            Routes::MakeWriter make;
            if (!secure_) {
                make = [this, topic](const std::string& dest) {
                    return make_direct_writer(topic, dest);
                };
            }
            routes_.emplace(topic, std::make_unique<Routes>(*entry, *discovery_, std::move(make)));
            writers_.emplace(topic, std::move(entry));
        }
        delivery_.log("publisher ready on " + topic);
    });
}

std::unique_ptr<Writer> Participant::new_writer(const std::string& topic) {
    return std::make_unique<Writer>(
        participant_->guid().guidPrefix, secure_, *discovery_, changes_, remote_readers_,
        [this, topic](const dds::rtps::GUID_t& reader, const std::string& why) {
            ++readers_let_go_;
            delivery_.post([this, topic, reader, why] {
                log_problem("stopped sending " + dump::escape_text(topic) + " to a subscriber of " +
                            participant_of(reader.guidPrefix) + ": " + why);
            });
        });
}

std::unique_ptr<Writer> Participant::make_direct_writer(const std::string& topic,
                                                        const std::string& dest) {
    std::lock_guard<std::mutex> lock(mutex_);
    fdds::PublisherQos qos = participant_->get_default_publisher_qos();
    qos.partition().clear();
    qos.partition().push_back(partitions::of(dest).c_str());
    fdds::Publisher* const publisher = participant_->create_publisher(qos);
    auto entry = new_writer(topic);
    if (publisher != nullptr) {
        direct_publishers_.push_back(publisher);
        entry->writer =
            publisher->create_datawriter(topic_named(topic), qos::writer_qos(*publisher),
                                         entry.get(), fdds::StatusMask::publication_matched());
    }
    if (entry->writer == nullptr) {
        log_problem("cannot create a publisher on " + dump::escape_text(topic) + " in partition " +
                    dump::escape_text(partitions::of(dest)) + ": messages to " +
                    dump::escape_text(dest) + " reach every subscriber of the topic, as before");
        return nullptr;
    }
    entry->adopt();
    return entry;
}

void Participant::create_subscription(const std::string& topic, TracedMessageHandler handler,
                                      const std::string& filter,
                                      const std::vector<std::string>& params,
                                      HandlerPromise promise) {
    said_on_failure([&] {
        subscribe(topic, std::move(handler), filter, params, {}, promise);
        delivery_.log("subscription on " + topic + " with filter " +
                      (filter.empty() ? std::string("(none)") : filter));
    });
}

void Participant::create_observer(const std::string& topic, TracedMessageHandler handler,
                                  MissedHandler missed) {
    said_on_failure([&] {
        if (!missed) {
            missed = [](std::uint64_t) {};
        }
        subscribe(topic, std::move(handler), "", {}, std::move(missed));
        delivery_.log("observer on " + topic);
    });
}

void Participant::publish(const std::string& topic, const std::string& source,
                          const std::string& dest, const std::string& type, const void* data,
                          std::uint64_t size, const std::string& extra1,
                          const std::string& extra2) {
    if (Delivery::running_here()) {
        publish_later(topic, source, dest, type, data, size, extra1, extra2);
        return;
    }
    said_on_failure([&] {
        const Publishing in_use(*this, "cannot publish on " + topic);
        Writer& writer = writer_for(topic, "publish");
        if (data == nullptr && size > 0) {
            fail("cannot publish on " + topic + ": no data for " + std::to_string(size) + " bytes");
        }
        wire::MessageView message{source,
                                  dest,
                                  type,
                                  extra1,
                                  extra2,
                                  static_cast<const std::uint8_t*>(data),
                                  static_cast<std::size_t>(size)};
        if (size > wire::kMaxEncodedSize || wire::encoded_size(message) > wire::kMaxEncodedSize) {
            fail("cannot publish on " + topic + ": " + std::to_string(size) +
                 " bytes are more than one message can carry");
        }
        std::call_once(writer.settled, [&writer] { writer.wait_for_discovery_to_settle(); });
        if (writer.first_message == FirstMessage::waits_for_addressee &&
            writer.audience.first_message_to(dest)) {
            writer.wait_for_addressee(dest, writer.left_of(lease_), stop_);
        }
        Writer& route =
            routes_for(topic, "publish").for_message_to(dest, [this] { before_waiting(); });
        route.audience.publishing();
        const dds::ReturnCode result = route.write(
            message, [this] { return leaving(); }, [this] { before_waiting(); });
        delivery_.published();
        if (leaving() && result != dds::kOk) {
            fail("publish on " + topic + " abandoned: the participant is leaving the bus");
        }
        if (result != dds::kOk) {
            fail("publish on " + topic + " failed: " + return_code_text(result));
        }
    });
}

// The payload is copied, since the caller's bytes go when the handler returns. The message
// counts against the queue's bounds like a received one, so a handler that answers every message
// slows its readers as a handler on the delivery thread would. A failure is logged by publish.
void Participant::publish_later(const std::string& topic, const std::string& source,
                                const std::string& dest, const std::string& type, const void* data,
                                std::uint64_t size, const std::string& extra1,
                                const std::string& extra2) {
    if (data == nullptr && size > 0) {
        fail("cannot publish on " + topic + ": no data for " + std::to_string(size) + " bytes");
    }
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    std::vector<std::uint8_t> payload(bytes, bytes + size);
    const std::size_t footprint = payload.size() + topic.size() + source.size() + dest.size() +
                                  type.size() + extra1.size() + extra2.size();
    delivery_.push(
        [this, topic, source, dest, type, payload = std::move(payload), extra1, extra2] {
            try {
                publish(topic, source, dest, type, payload.data(), payload.size(), extra1, extra2);
            } catch (const KorvanError&) {
            }
        },
        footprint);
}

void Participant::refuse_from_promised_handler(const std::string& what) {
    if (Delivery::running_here()) {
        fail("cannot " + what +
             " from a handler that promised never to block: it may call nothing of the bus "
             "but publish");
    }
}

bool Participant::wait_for_subscribers(const std::string& topic, std::size_t count,
                                       std::chrono::milliseconds timeout) {
    return said_on_failure([&] {
        return writer_for(topic, "wait for subscribers")
            .wait_for_subscribers(count, timeout, stop_);
    });
}

bool Participant::wait_for_addressee(const std::string& topic, const std::string& dest,
                                     std::chrono::milliseconds timeout) {
    return said_on_failure([&] {
        return writer_for(topic, "wait for subscribers").wait_for_addressee(dest, timeout, stop_);
    });
}

bool Participant::wait_for_delivery(const std::string& topic, std::chrono::milliseconds timeout) {
    return said_on_failure([&] {
        const Publishing in_use(*this, "cannot wait for delivery on " + topic);
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (Writer* writer : routes_for(topic, "wait for delivery").all()) {
            if (!wait_for_acknowledgements(*writer, left_until(deadline))) {
                return false;
            }
        }
        return true;
    });
}

// dest has what it was sent once each writer that carried messages to it says so.
Acknowledgement Participant::wait_for_delivery(const std::string& topic, const std::string& dest,
                                               std::chrono::milliseconds timeout) {
    return said_on_failure([&] {
        const Publishing in_use(*this, "cannot wait for delivery on " + topic);
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (Writer* writer : routes_for(topic, "wait for delivery").carried_to(dest)) {
            const Acknowledgement result =
                wait_for_delivery_through(*writer, dest, left_until(deadline));
            if (result != Acknowledgement::acknowledged) {
                return result;
            }
        }
        return Acknowledgement::acknowledged;
    });
}

Acknowledgement Participant::wait_for_delivery_through(Writer& writer, const std::string& dest,
                                                       std::chrono::milliseconds timeout) {
    if (!writer.follows_each_reader()) {
        return wait_for_every_acknowledgement(writer, dest, timeout);
    }
    return writer.wait_for_delivery_to(
        dest, timeout, [this] { return leaving() || stop_.requested(); },
        [this] { before_waiting(); });
}

// Where no single reader's acknowledgements can be followed, dest has everything once every
// matched reader acknowledged and dest's subscription was matched all along: a reader that went
// meanwhile is no longer among those Fast DDS waited for.
Acknowledgement Participant::wait_for_every_acknowledgement(Writer& writer, const std::string& dest,
                                                            std::chrono::milliseconds timeout) {
    if (!writer.audience.reached_from_start(dest)) {
        return Acknowledgement::no_addressee;
    }
    if (!wait_for_acknowledgements(writer, timeout)) {
        return Acknowledgement::timed_out;
    }
    return writer.audience.reached_from_start(dest) ? Acknowledgement::acknowledged
                                                    : Acknowledgement::no_addressee;
}

// In slices, so that the participant's own readers go on taking when this runs in a handler, and
// so that neither leaving nor a stop waits for the whole timeout.
bool Participant::wait_for_acknowledgements(Writer& writer, std::chrono::milliseconds timeout) {
    constexpr std::chrono::milliseconds kSlice{20};
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        before_waiting();
        writer.let_go_of_stalled();
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        const auto ms = std::clamp<std::chrono::milliseconds::rep>(std::min(left, kSlice).count(),
                                                                   0, kSlice.count());
        const dds::Duration patience(0, static_cast<uint32_t>(ms) * 1'000'000u);
        if (writer.writer->wait_for_acknowledgments(patience) == dds::kOk) {
            return true;
        }
        if (ms == 0 || leaving() || stop_.requested()) {
            return false;
        }
    }
}

BusGraph Participant::graph() {
    BusGraph graph = discovery_->snapshot();
    if (secure_) {
        admission_.keep_admitted(graph);
    }
    return graph;
}

void Participant::watch_peers(PeerHandler handler) {
    delivery_.post([this, handler = std::make_shared<PeerHandler>(std::move(handler))] {
        peer_handler_ = handler;
        for (const auto& [guid, name] : peers_) {
            (*handler)(name, true);
        }
    });
    // The peers already known are handed over before this returns, as callers expect of it.
    delivery_.flush(kReplayPatience);
}

void Participant::subscribe(const std::string& topic, TracedMessageHandler handler,
                            const std::string& filter, const std::vector<std::string>& params,
                            MissedHandler missed, HandlerPromise promise) {
    std::lock_guard<std::mutex> lock(mutex_);
    fdds::TopicDescription* source = filtered(topic_named(topic), filter, params);
    auto subscription = std::make_unique<Subscription>(
        delivery_, topic, std::move(handler), binding_.get(),
        [this](const dds::rtps::GUID_t& writer, const std::string& on, std::uint64_t size) {
            delivery_.post([this, writer, on, size] { refused(writer, on, size); });
        },
        std::move(missed), promise);
    fdds::DataReaderQos qos = qos::reader_qos(*subscriber_);
    // Each sample's buffer is freed once taken: kept for reuse, the one of a single large message
    // would stay for good.
    qos.endpoint().history_memory_policy = dds::rtps::DYNAMIC_RESERVE_MEMORY_MODE;
    // An observer takes whatever comes and drops what its queue has no room for, and a history
    // that keeps only the last samples acknowledges the rest even when its process falls
    // behind: no writer ever waits for it. Reliable still, so that it misses nothing it can keep
    // up with, from the first message on.
    if (subscription->observer()) {
        qos.history().kind = fdds::KEEP_LAST_HISTORY_QOS;
        qos.history().depth = kObserverDepth;
    }
    // A secured bus's grants allow the default partition alone (see create_publisher).
    fdds::Subscriber* const subscriber =
        secure_ ? subscriber_
                : subscriber_in(partitions::of_subscription(
                      subscription->observer() ? std::nullopt : addressee_of(filter, params)));
    fdds::DataReader* const reader = subscriber->create_datareader(
        source, qos, subscription.get(), fdds::StatusMask::data_available());
    if (reader == nullptr) {
        fail("cannot create a subscription on " + topic +
             (secure_ ? " (does the permissions' grant allow it to subscribe there?)" : ""));
    }
    subscription->attach(reader);
    subscriptions_.push_back(std::move(subscription));
}

void Participant::refused(const dds::rtps::GUID_t& writer, const std::string& topic,
                          std::uint64_t size) {
    if (size == 0) {
        undecodable(writer, topic);
        return;
    }
    // One kind of line for every sender and size: a window shows the first drop, then how many
    // followed.
    const std::string kind = "dropped a message larger than the limit of " +
                             std::to_string(limits_.max_message_bytes) + " bytes";
    ++dropped_;
    for (const std::string& line : refusal_lines_.admit(kind, std::chrono::steady_clock::now())) {
        log_problem(line != kind
                        ? line
                        : "dropped a message of " + std::to_string(size) + " bytes on " +
                              dump::escape_text(topic) + " from " +
                              participant_of(writer.guidPrefix) + ": larger than the limit of " +
                              std::to_string(limits_.max_message_bytes) + " bytes");
    }
}

// A line for each writer: what does not decode is a broken or hostile writer's, not noise.
void Participant::undecodable(const dds::rtps::GUID_t& writer, const std::string& topic) {
    std::ostringstream guid;
    guid << writer;
    const std::string line = "dropped a message on " + dump::escape_text(topic) + " from " +
                             participant_of(writer.guidPrefix) + " (writer " + guid.str() +
                             "): it does not decode as a bus message";
    ++dropped_;
    for (const std::string& shown :
         undecodable_lines_.admit(line, std::chrono::steady_clock::now())) {
        log_problem(shown);
    }
}

std::string Participant::participant_of(const dds::rtps::GuidPrefix_t& prefix) const {
    const auto found =
        peers_.find(dds::rtps::GUID_t(prefix, dds::rtps::c_EntityId_RTPSParticipant));
    return found == peers_.end() ? std::string("an unknown participant")
                                 : "participant " + dump::escape_text(found->second);
}

Routes& Participant::routes_for(const std::string& topic, const std::string& what) {
    writer_for(topic, what);
    std::lock_guard<std::mutex> lock(mutex_);
    // Made with the writer, and never removed before the participant goes.
    return *routes_.at(topic);
}

fdds::Subscriber* Participant::subscriber_in(const std::vector<std::string>& partitions) {
    auto found = partitioned_subscribers_.find(partitions);
    if (found != partitioned_subscribers_.end()) {
        return found->second;
    }
    fdds::SubscriberQos qos = participant_->get_default_subscriber_qos();
    qos.partition().clear();
    for (const auto& partition : partitions) {
        qos.partition().push_back(partition.c_str());
    }
    fdds::Subscriber* const subscriber = participant_->create_subscriber(qos);
    if (subscriber == nullptr) {
        fail("cannot create a subscriber in partition " + partitions.back());
    }
    partitioned_subscribers_.emplace(partitions, subscriber);
    return subscriber;
}

fdds::Topic* Participant::topic_named(const std::string& name) {
    auto found = topics_.find(name);
    if (found != topics_.end()) {
        return found->second;
    }
    fdds::Topic* topic = participant_->create_topic(name, BusMessageType::kTypeName,
                                                    participant_->get_default_topic_qos());
    if (topic == nullptr) {
        fail("cannot create topic " + name);
    }
    topics_.emplace(name, topic);
    return topic;
}

Writer& Participant::writer_for(const std::string& topic, const std::string& what) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto found = writers_.find(topic);
        // Never removed before the participant goes, so it outlives the lock.
        if (found != writers_.end()) {
            return *found->second;
        }
    }
    fail("cannot " + what + " on " + topic + ": no publisher was created for it");
}

fdds::TopicDescription* Participant::filtered(fdds::Topic* topic, const std::string& filter,
                                              const std::vector<std::string>& params) {
    if (filter.empty()) {
        return topic;
    }
    const char* filter_class =
        parse_field_equals(filter) ? FieldEqualsFilterFactory::kClassName : fdds::sqlfilter_name;
    const std::string name =
        topic->get_name() + "/filtered/" + std::to_string(subscriptions_.size());
    fdds::ContentFilteredTopic* cft =
        participant_->create_contentfilteredtopic(name, topic, filter, params, filter_class);
    if (cft == nullptr) {
        fail("cannot subscribe to " + topic->get_name() + ": Fast DDS rejected the filter " +
             filter);
    }
    return cft;
}

// Fast DDS 2.9 matches a reader that accepts only XCDR2 although it cannot read this bus's XCDR1
// samples, and such a reader never acknowledges; the writers send it nothing (StallGuard), and
// this names it once, when it appears.
void Participant::subscription_seen(const dds::EndpointSeen& seen) {
    discovery_->subscription_changed(seen);
    remote_readers_.changed(seen);
    changes_.notify();
    if (seen.status == dds::Seen::discovered) {
        endpoint_of(seen.guid.guidPrefix);
    }
    const auto& accepted = seen.representations;
    if (seen.status != dds::Seen::discovered || reads_this_bus(accepted)) {
        return;
    }
    const dds::rtps::GUID_t owner(seen.guid.guidPrefix, dds::rtps::c_EntityId_RTPSParticipant);
    const std::string topic = dump::escape_text(seen.topic);
    const std::string asked = representations_text(accepted);
    delivery_.post([this, owner, topic, asked] {
        log_problem("a subscriber on " + topic + " of " + participant_of(owner.guidPrefix) +
                    " accepts only " + asked +
                    " and cannot read this bus (XCDR1); nothing is sent to it");
    });
}

void Participant::participant_seen(const dds::ParticipantSeen& seen) {
    discovery_->participant_changed(seen);
    changes_.notify();
    if (secure_) {
        secure_participant_seen(seen);
        return;
    }
    const std::string shown = dump::escape_text(seen.name);
    const bool query = claims_query(seen.properties);
    switch (seen.status) {
        case dds::Seen::discovered:
            peer_changed(seen.guid, seen.name, true, "discovered participant " + shown, query);
            break;
        case dds::Seen::removed:
            peer_changed(seen.guid, seen.name, false, "participant " + shown + " left", query);
            break;
        case dds::Seen::dropped:
            peer_changed(seen.guid, seen.name, false,
                         "lost participant " + shown + " (lease expired)", query);
            break;
        default:
            break;
    }
}

void Participant::secure_participant_seen(const dds::ParticipantSeen& seen) {
    switch (seen.status) {
        case dds::Seen::discovered:
        case dds::Seen::changed:
            admitted(
                admission_.discovered(seen.guid, seen.name, seen.certificate_subject,
                                      {seen.security_attributes, seen.plugin_security_attributes},
                                      std::chrono::steady_clock::now()),
                seen.guid);
            break;
        case dds::Seen::removed:
        case dds::Seen::dropped:
            if (admission_.gone(seen.guid)) {
                peer_changed(
                    seen.guid, seen.name, false,
                    seen.status == dds::Seen::removed
                        ? "participant " + dump::escape_text(seen.name) + " left"
                        : "lost participant " + dump::escape_text(seen.name) + " (lease expired)");
            }
            break;
        default:
            break;
    }
}

void Participant::authentication_ended(const dds::rtps::GUID_t& peer, bool authorized,
                                       const std::optional<dds::ParticipantSeen>& announced) {
    const auto now = std::chrono::steady_clock::now();
    // Fast DDS 3 refuses a peer before discovery names it: its announcement does instead.
    if (!authorized && announced) {
        admitted(admission_.discovered(
                     peer, announced->name, announced->certificate_subject,
                     {announced->security_attributes, announced->plugin_security_attributes}, now),
                 peer);
    }
    admitted(authorized ? admission_.authorized(peer, now) : admission_.unauthorized(peer, now),
             peer);
}

void Participant::admitted(security::Admission::Outcome outcome, const dds::rtps::GUID_t& guid) {
    for (auto& line : outcome.lines) {
        delivery_.log(std::move(line));
    }
    if (outcome.admitted) {
        peer_changed(guid, outcome.admitted->name, true, outcome.admitted->line);
    }
}

void Participant::publication_seen(const dds::EndpointSeen& seen) {
    discovery_->publication_changed(seen);
    if (seen.status == dds::Seen::discovered) {
        tell_refusals_held_for(seen.guid);
        endpoint_of(seen.guid.guidPrefix);
    }
}

void Participant::refused_before_reassembly(const dds::rtps::GUID_t& writer, std::uint64_t size) {
    constexpr std::size_t kHeldRefusals = 16;
    // Under the lock, so that a writer discovered meanwhile either names the topic here or finds
    // the report held.
    std::lock_guard<std::mutex> lock(held_refusals_mutex_);
    if (const auto topic = discovery_->topic_of(writer)) {
        delivery_.post([this, writer, size, on = *topic] { refused(writer, on, size); });
        return;
    }
    if (held_refusals_.size() == kHeldRefusals) {
        held_refusals_.pop_front();
    }
    held_refusals_.emplace_back(writer, size);
}

void Participant::tell_refusals_held_for(const dds::rtps::GUID_t& writer) {
    const auto topic = discovery_->topic_of(writer);
    if (!topic) {
        return;
    }
    std::lock_guard<std::mutex> lock(held_refusals_mutex_);
    for (auto held = held_refusals_.begin(); held != held_refusals_.end();) {
        if (held->first != writer) {
            ++held;
            continue;
        }
        delivery_.post(
            [this, writer, size = held->second, on = *topic] { refused(writer, on, size); });
        held = held_refusals_.erase(held);
    }
}

void Participant::peer_changed(const dds::rtps::GUID_t& guid, const std::string& name, bool present,
                               const std::string& line, bool query) {
    delivery_.post([this, guid, name, present, line, query] {
        bool new_peer = false;
        if (present) {
            new_peer = peers_.emplace(guid, name).second;
        } else {
            peers_.erase(guid);
        }
        if (!holds_back(guid, present, query, line)) {
            log_peer_line(line);
        }
        if (new_peer && name == name_) {
            namesake_found(guid);
        }
        // A copy, so that the handler outlives the participant if it is still running when
        // the participant gives up on it.
        if (const auto handler = peer_handler_) {
            (*handler)(name, present);
        }
    });
}

bool Participant::holds_back(const dds::rtps::GUID_t& guid, bool present, bool query,
                             const std::string& line) {
    if (present) {
        if (query) {
            quiet_queries_.emplace(guid.guidPrefix, line);
        }
        return query;
    }
    return quiet_queries_.erase(guid.guidPrefix) > 0;
}

void Participant::endpoint_of(const dds::rtps::GuidPrefix_t& participant) {
    delivery_.post([this, participant] {
        const auto found = quiet_queries_.find(participant);
        if (found != quiet_queries_.end()) {
            const std::string line = found->second;
            quiet_queries_.erase(found);
            log_peer_line(line);
        }
    });
}

void Participant::log_peer_line(const std::string& line) {
    const auto now = std::chrono::steady_clock::now();
    if (peer_window_start_ == std::chrono::steady_clock::time_point{} ||
        now - peer_window_start_ >= kPeerLineWindow) {
        if (peer_lines_unshown_ > 0) {
            const auto seconds =
                std::chrono::duration_cast<std::chrono::seconds>(now - peer_window_start_);
            delivery_.log("... " + std::to_string(peer_lines_unshown_) +
                          " more participants discovered or gone in the last " +
                          std::to_string(seconds.count()) + " s, not shown");
        }
        peer_window_start_ = now;
        peer_lines_in_window_ = 0;
        peer_lines_unshown_ = 0;
    }
    if (peer_lines_in_window_ < kPeerLinesPerWindow) {
        ++peer_lines_in_window_;
        delivery_.log(line);
    } else {
        ++peer_lines_unshown_;
    }
}

void Participant::namesake_found(const dds::rtps::GUID_t& guid) {
    std::ostringstream text;
    text << guid;
    std::string where;
    for (const BusParticipant& peer : discovery_->snapshot().participants) {
        if (peer.guid == text.str() && !peer.host.empty()) {
            where = " on host " + dump::escape_text(peer.host) +
                    (peer.process.empty() ? "" : ", process " + dump::escape_text(peer.process));
        }
    }
    log_problem("another participant is named " + dump::escape_text(name_) + where + " (" +
                text.str() + "): messages to " + dump::escape_text(name_) +
                " reach both, and either one's acknowledgement counts as the addressee's");
}

}  // namespace korvan
