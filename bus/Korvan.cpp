#include "Korvan.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <thread>

#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/domain/DomainParticipantFactory.hpp>
#include <fastdds/dds/domain/DomainParticipantListener.hpp>
#include <fastdds/dds/publisher/DataWriter.hpp>
#include <fastdds/dds/publisher/DataWriterListener.hpp>
#include <fastdds/dds/publisher/Publisher.hpp>
#include <fastdds/dds/subscriber/DataReader.hpp>
#include <fastdds/dds/subscriber/DataReaderListener.hpp>
#include <fastdds/dds/subscriber/SampleInfo.hpp>
#include <fastdds/dds/subscriber/Subscriber.hpp>
#include <fastdds/dds/topic/ContentFilteredTopic.hpp>
#include <fastdds/dds/topic/Topic.hpp>

#include "BusMessageType.hpp"
#include "Dump.hpp"
#include "FieldEqualsFilter.hpp"
#include "LogBridge.hpp"
#include "Qos.hpp"
#include "WireFormat.hpp"

namespace fdds = eprosima::fastdds::dds;
using eprosima::fastrtps::types::ReturnCode_t;

namespace {

// Local discovery completes in tens of milliseconds; see wait_for_discovery_to_settle.
constexpr std::chrono::milliseconds kDiscoveryWindow{500};
constexpr std::chrono::milliseconds kDiscoveryQuiet{50};

// A full history makes Fast DDS 2.9's write wait for acknowledgements, but under a burst it can
// give up long before max_blocking_time; the sample was not taken then, so it is offered again
// until the whole wait is spent.
ReturnCode_t write_waiting_for_room(fdds::DataWriter& writer, korvan::wire::MessageView& message) {
    const auto deadline = std::chrono::steady_clock::now() + korvan::qos::kPublishPatience;
    for (;;) {
        const ReturnCode_t result =
            writer.write(&message, eprosima::fastrtps::rtps::c_InstanceHandle_Unknown);
        if (result != ReturnCode_t::RETCODE_TIMEOUT ||
            std::chrono::steady_clock::now() >= deadline) {
            return result;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

std::string return_code_text(const ReturnCode_t& code) {
    switch (code()) {
        case ReturnCode_t::RETCODE_OK:
            return "ok";
        case ReturnCode_t::RETCODE_TIMEOUT:
            return "timed out waiting for subscribers to catch up";
        case ReturnCode_t::RETCODE_OUT_OF_RESOURCES:
            return "out of resources";
        case ReturnCode_t::RETCODE_BAD_PARAMETER:
            return "bad parameter";
        case ReturnCode_t::RETCODE_NOT_ENABLED:
            return "not enabled";
        case ReturnCode_t::RETCODE_PRECONDITION_NOT_MET:
            return "precondition not met";
        case ReturnCode_t::RETCODE_ILLEGAL_OPERATION:
            return "illegal operation";
        default:
            return "error code " + std::to_string(code());
    }
}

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

// Serializes every call of a handler or of the log sink, whatever thread it comes from.
// Recursive, because a handler may publish, and a failed publish logs.
class Delivery {
  public:
    explicit Delivery(LogSink sink) : sink_(std::move(sink)) {}

    void log(const std::string& line) {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        if (sink_) {
            sink_(line);
        }
    }

    template <typename Call>
    void run(Call&& call) {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        call();
    }

  private:
    std::recursive_mutex mutex_;
    LogSink sink_;
};

// A publisher on one topic, counting the subscribers of other participants it has matched; its
// own participant's subscriptions match it too, and do not count. Its first message waits for
// discovery to settle, since a message sent before a subscriber has matched never reaches it: a
// service that sends at once on start would otherwise lose it to every peer already on the bus.
class Writer : public fdds::DataWriterListener {
  public:
    explicit Writer(const eprosima::fastrtps::rtps::GuidPrefix_t& own) : own_(own) {}

    void on_publication_matched(fdds::DataWriter*,
                                const fdds::PublicationMatchedStatus& status) override {
        const auto reader = eprosima::fastrtps::rtps::iHandle2GUID(status.last_subscription_handle);
        if (reader.guidPrefix != own_) {
            std::lock_guard<std::mutex> lock(mutex_);
            remote_ += status.current_count_change;
            last_change_ = std::chrono::steady_clock::now();
        }
    }

    std::size_t remote_subscribers() {
        std::lock_guard<std::mutex> lock(mutex_);
        return remote_ > 0 ? static_cast<std::size_t>(remote_) : 0;
    }

    // Returns once remote subscribers have matched and no more came for a while, or when the
    // discovery window since the writer's creation is over; at once for an older writer.
    void wait_for_discovery_to_settle() {
        const auto deadline = created_ + kDiscoveryWindow;
        for (auto now = std::chrono::steady_clock::now(); now < deadline;
             now = std::chrono::steady_clock::now()) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (remote_ > 0 && now - last_change_ >= kDiscoveryQuiet) {
                    return;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    fdds::DataWriter* writer = nullptr;
    std::once_flag settled;

  private:
    const eprosima::fastrtps::rtps::GuidPrefix_t own_;
    const std::chrono::steady_clock::time_point created_ = std::chrono::steady_clock::now();
    std::mutex mutex_;
    int remote_ = 0;
    std::chrono::steady_clock::time_point last_change_ = created_;
};

class Subscription : public fdds::DataReaderListener {
  public:
    Subscription(Delivery& delivery, MessageHandler handler)
        : delivery_(delivery), handler_(std::move(handler)) {}

    void on_data_available(fdds::DataReader* reader) override {
        fdds::SampleInfo info;
        while (reader->take_next_sample(&message_, &info) == ReturnCode_t::RETCODE_OK) {
            if (info.valid_data) {
                deliver();
            }
        }
    }

    fdds::DataReader* reader = nullptr;

  private:
    void deliver() {
        // The texts move into the handler; the next take refills them.
        delivery_.run([this] {
            handler_(std::move(message_.source), std::move(message_.dest), std::move(message_.type),
                     std::move(message_.extra1), std::move(message_.extra2), message_.data);
        });
    }

    Delivery& delivery_;
    MessageHandler handler_;
    korvan::wire::Message message_;
};

}  // namespace

struct Korvan::Impl : public fdds::DomainParticipantListener {
    Impl(std::uint32_t domain, std::uint16_t lease_ms, const std::string& name, LogSink sink)
        : delivery(std::move(sink)) {
        log_listener =
            korvan::register_log_listener([this](const std::string& line) { delivery.log(line); });
        korvan::register_bus_message_type_object();
        auto& factory = *fdds::DomainParticipantFactory::get_instance();
        const fdds::DomainParticipantQos qos =
            korvan::qos::participant_qos(factory, lease_ms, name);
        if (!ports_fit(qos, domain)) {
            fail_and_release("cannot join domain " + std::to_string(domain) + " as " +
                             dump::escape_text(name) +
                             ": its port numbers would pass 65535 (with Fast DDS's default "
                             "ports, domains go up to 232)");
        }
        participant = factory.create_participant(static_cast<fdds::DomainId_t>(domain), qos, this,
                                                 fdds::StatusMask::none());
        if (participant == nullptr) {
            fail_and_release("cannot join domain " + std::to_string(domain) + " as " +
                             dump::escape_text(name) + ": Fast DDS refused the participant");
        }
        if (participant->register_content_filter_factory(
                korvan::FieldEqualsFilterFactory::kClassName, &filter_factory) !=
                ReturnCode_t::RETCODE_OK ||
            type.register_type(participant) != ReturnCode_t::RETCODE_OK) {
            fail_and_release("cannot register the message type on domain " +
                             std::to_string(domain));
        }
        publisher = participant->create_publisher(participant->get_default_publisher_qos());
        subscriber = participant->create_subscriber(participant->get_default_subscriber_qos());
        if (publisher == nullptr || subscriber == nullptr) {
            fail_and_release("cannot create the publisher and subscriber on domain " +
                             std::to_string(domain));
        }
        delivery.log("joined domain " + std::to_string(domain) + " as " + dump::escape_text(name));
    }

    ~Impl() override { release(); }

    void release() {
        if (participant != nullptr) {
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
        korvan::unregister_log_listener(log_listener);
    }

    [[noreturn]] void fail(const std::string& what) {
        delivery.log(what);
        throw KorvanError(what);
    }

    // A constructor that throws runs no destructor, so it lets go of the bus itself.
    [[noreturn]] void fail_and_release(const std::string& what) {
        delivery.log(what);
        release();
        throw KorvanError(what);
    }

    fdds::Topic* topic_named(const std::string& name) {
        auto found = topics.find(name);
        if (found != topics.end()) {
            return found->second;
        }
        fdds::Topic* topic = participant->create_topic(name, korvan::BusMessageType::kTypeName,
                                                       participant->get_default_topic_qos());
        if (topic == nullptr) {
            fail("cannot create topic " + name);
        }
        topics.emplace(name, topic);
        return topic;
    }

    Writer* writer_on(const std::string& topic) {
        std::lock_guard<std::mutex> lock(entities);
        auto found = writers.find(topic);
        return found == writers.end() ? nullptr : found->second.get();
    }

    fdds::TopicDescription* filtered(fdds::Topic* topic, const std::string& filter,
                                     const std::vector<std::string>& params) {
        if (filter.empty()) {
            return topic;
        }
        const char* filter_class = korvan::parse_field_equals(filter)
                                       ? korvan::FieldEqualsFilterFactory::kClassName
                                       : fdds::sqlfilter_name;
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
    void on_subscriber_discovery(fdds::DomainParticipant*,
                                 eprosima::fastrtps::rtps::ReaderDiscoveryInfo&& info) override {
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

    void on_participant_discovery(
        fdds::DomainParticipant*,
        eprosima::fastrtps::rtps::ParticipantDiscoveryInfo&& info) override {
        using Status = eprosima::fastrtps::rtps::ParticipantDiscoveryInfo;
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

    // The list of peers changes before the line is logged, so whoever reads the line can rely on
    // the list.
    void peer_changed(const eprosima::fastrtps::rtps::GUID_t& guid, const std::string& name,
                      bool present, const std::string& line) {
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

    Delivery delivery;
    int log_listener = -1;
    fdds::TypeSupport type{new korvan::BusMessageType()};
    korvan::FieldEqualsFilterFactory filter_factory;
    fdds::DomainParticipant* participant = nullptr;
    fdds::Publisher* publisher = nullptr;
    fdds::Subscriber* subscriber = nullptr;

    // Guards the maps below: creation runs on the caller's thread, publish also on handlers'.
    std::mutex entities;
    std::map<std::string, fdds::Topic*> topics;
    std::map<std::string, std::unique_ptr<Writer>> writers;
    std::vector<std::unique_ptr<Subscription>> subscriptions;

    // Touched only inside delivery.run, which serializes them.
    std::map<eprosima::fastrtps::rtps::GUID_t, std::string> peers;
    PeerHandler peer_handler;
};

Korvan::Korvan(std::uint32_t domain, std::uint16_t lease_ms, std::string name, LogSink log)
    : impl_(std::make_unique<Impl>(domain, lease_ms, name, std::move(log))) {}

Korvan::~Korvan() = default;

void Korvan::create_pub(std::string topic) {
    {
        std::lock_guard<std::mutex> lock(impl_->entities);
        if (impl_->writers.count(topic) > 0) {
            return;
        }
        auto entry = std::make_unique<Writer>(impl_->participant->guid().guidPrefix);
        entry->writer = impl_->publisher->create_datawriter(
            impl_->topic_named(topic), korvan::qos::writer_qos(*impl_->publisher), entry.get(),
            fdds::StatusMask::publication_matched());
        if (entry->writer == nullptr) {
            impl_->fail("cannot create a publisher on " + topic);
        }
        impl_->writers.emplace(topic, std::move(entry));
    }
    impl_->delivery.log("publisher ready on " + topic);
}

void Korvan::create_sub(std::string topic, MessageHandler handler, std::string filter,
                        std::vector<std::string> params) {
    {
        std::lock_guard<std::mutex> lock(impl_->entities);
        fdds::TopicDescription* source = impl_->filtered(impl_->topic_named(topic), filter, params);
        auto subscription = std::make_unique<Subscription>(impl_->delivery, std::move(handler));
        subscription->reader = impl_->subscriber->create_datareader(
            source, korvan::qos::reader_qos(*impl_->subscriber), subscription.get(),
            fdds::StatusMask::data_available());
        if (subscription->reader == nullptr) {
            impl_->fail("cannot create a subscription on " + topic);
        }
        impl_->subscriptions.push_back(std::move(subscription));
    }
    impl_->delivery.log("subscription on " + topic + " with filter " +
                        (filter.empty() ? std::string("(none)") : filter));
}

void Korvan::publish(std::string topic, std::string source, std::string dest, std::string type,
                     const void* data, std::uint64_t size, std::string extra1, std::string extra2) {
    Writer* writer = impl_->writer_on(topic);
    if (writer == nullptr) {
        impl_->fail("cannot publish on " + topic + ": no publisher was created for it");
    }
    if (data == nullptr && size > 0) {
        impl_->fail("cannot publish on " + topic + ": no data for " + std::to_string(size) +
                    " bytes");
    }
    korvan::wire::MessageView message{source,
                                      dest,
                                      type,
                                      extra1,
                                      extra2,
                                      static_cast<const std::uint8_t*>(data),
                                      static_cast<std::size_t>(size)};
    if (size > UINT32_MAX || korvan::wire::encoded_size(message) > UINT32_MAX) {
        impl_->fail("cannot publish on " + topic + ": " + std::to_string(size) +
                    " bytes are more than one message can carry");
    }
    std::call_once(writer->settled, [writer] { writer->wait_for_discovery_to_settle(); });
    const ReturnCode_t result = write_waiting_for_room(*writer->writer, message);
    if (result != ReturnCode_t::RETCODE_OK) {
        impl_->fail("publish on " + topic + " failed: " + return_code_text(result));
    }
}

bool Korvan::wait_for_subscribers(const std::string& topic, std::size_t count,
                                  std::chrono::milliseconds timeout) {
    Writer* writer = impl_->writer_on(topic);
    if (writer == nullptr) {
        impl_->fail("cannot wait for subscribers on " + topic +
                    ": no publisher was created for it");
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (writer->remote_subscribers() >= count) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

bool Korvan::wait_for_delivery(const std::string& topic, std::chrono::milliseconds timeout) {
    Writer* writer = impl_->writer_on(topic);
    if (writer == nullptr) {
        impl_->fail("cannot wait for delivery on " + topic + ": no publisher was created for it");
    }
    const auto ms = std::clamp<std::chrono::milliseconds::rep>(timeout.count(), 0, INT32_MAX);
    const eprosima::fastrtps::Duration_t patience(static_cast<int32_t>(ms / 1000),
                                                  static_cast<uint32_t>(ms % 1000) * 1'000'000u);
    return writer->writer->wait_for_acknowledgments(patience) == ReturnCode_t::RETCODE_OK;
}

void Korvan::watch_peers(PeerHandler handler) {
    impl_->delivery.run([&] {
        impl_->peer_handler = std::move(handler);
        for (const auto& [guid, name] : impl_->peers) {
            impl_->peer_handler(name, true);
        }
    });
}
